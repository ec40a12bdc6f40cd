#include "internal/verify/placeholder/placeholder.h"

#include <array>
#include <optional>
#include <set>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace tessivane::verify::placeholder {
namespace {

using Node = astmirror::Node;

constexpr size_t kEvidenceLimit = 200;

const std::vector<std::string>& strongTerms() {
  static const std::vector<std::string> t = {
      "notimplemented",       "notyetimplemented",     "unimplemented",       "tobeimplemented",
      "yettobeimplemented",   "implementme",           "implementthis",       "mustbeimplemented",
      "shouldbeimplemented",  "mustoverride",          "noimplementation",    "notsupportedyet",
      "unsupportedoperation", "notsupportedexception", "methodnotimplemented"};
  return t;
}

const std::vector<std::string>& strongPatterns() {
  static const std::vector<std::string> t = {"todo!(", "unimplemented!(", "unreachable!(\"todo"};
  return t;
}

const std::vector<std::vector<std::string>>& weakPhrases() {
  static const std::vector<std::vector<std::string>> t = [] {
    std::vector<std::vector<std::string>> out;
    for (std::string_view p :
         {"todo", "fix me", "placeholder", "stub", "wip", "for now", "not done", "coming soon",
          "unfinished", "fill in", "fill this", "scaffold", "temporary"}) {
      std::vector<std::string> words;
      for (auto w : base::Fields(p)) words.emplace_back(w);
      out.push_back(std::move(words));
    }
    return out;
  }();
  return t;
}

const std::set<std::string, std::less<>>& zeroish() {
  static const std::set<std::string, std::less<>> s = {
      "",   "nil", "null", "undefined", "none", "0",   "0.0",      "false",  "\"\"",
      "''", "``",  "[]",   "{}",        "()",   "...", "ellipsis", "void 0", "nothing"};
  return s;
}

bool isProseType(std::string_view t) {
  return t == "string" || t == "comment" || t == "line_comment" || t == "block_comment" ||
         t == "string_literal" || t == "template_string" || t == "raw_string_literal" ||
         t == "interpreted_string_literal";
}

bool isCommentType(std::string_view t) {
  return t == "comment" || t == "line_comment" || t == "block_comment";
}

std::string_view textOf(const Node* n, std::string_view src) {
  if (n == nullptr || n->Start > src.size()) return {};
  uint32_t end = std::min<uint32_t>(n->End, static_cast<uint32_t>(src.size()));
  if (end < n->Start) return {};
  return src.substr(n->Start, end - n->Start);
}

struct marker {
  std::string text;
  const Node* node = nullptr;
  bool prose = false;
};

bool isWordRune(char32_t r) {
  return base::IsLetter(r) || base::IsDigit(r);
}

bool hump(char32_t prev, char32_t cur, std::string_view rest) {
  if (!base::IsUpper(cur)) return false;
  if (base::IsLower(prev) || base::IsDigit(prev)) return true;
  if (base::IsUpper(prev) && !rest.empty()) return base::IsLower(base::DecodeRune(rest).first);
  return false;
}

// The lower-cased word characters of a text, one byte each (0 for a character outside ASCII
// letters and digits), and for every position whether a word boundary lies before it.
std::pair<std::string, std::vector<bool>> squashAligned(std::string_view s) {
  std::string out;
  std::vector<bool> bounds = {true};
  char32_t prev = 0;
  bool prevWord = false;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (n == 0) n = 1;
    i += n;
    if (!isWordRune(r)) {
      bounds.back() = true;
      prevWord = false;
      continue;
    }
    if (prevWord && hump(prev, r, s.substr(i))) bounds.back() = true;
    char32_t lower = base::ToLowerRune(r);
    bool ascii = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    out.push_back(ascii ? static_cast<char>(lower) : '\0');
    bounds.push_back(false);
    prev = r;
    prevWord = true;
  }
  bounds.back() = true;
  return {out, bounds};
}

bool termAligned(const std::string& squashed, const std::vector<bool>& bounds,
                 const std::string& term) {
  size_t p = squashed.find(term);
  while (p != std::string::npos) {
    if (bounds[p] && bounds[p + term.size()]) return true;
    p = squashed.find(term, p + 1);
  }
  return false;
}

std::string squash(std::string_view s) {
  std::string out;
  for (char c : base::ToLower(s))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out;
}

std::vector<std::string> proseWords(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(base::ToLower(cur));
    cur.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (n == 0) n = 1;
    std::string_view raw = s.substr(i, n);
    i += n;
    if (isWordRune(r)) {
      cur += raw;
    } else if (r != '_' && r != '-') {
      flush();
    }
  }
  flush();
  return out;
}

bool hasPhrase(const std::vector<std::string>& words, const std::vector<std::string>& phrase) {
  if (phrase.empty()) return false;
  std::string joined;
  for (const auto& w : phrase) joined += w;
  for (const auto& w : words)
    if (w == joined) return true;
  for (size_t i = 0; i + phrase.size() <= words.size(); ++i) {
    bool all = true;
    for (size_t j = 0; j < phrase.size() && all; ++j) all = words[i + j] == phrase[j];
    if (all) return true;
  }
  return false;
}

const marker* matchStrong(const std::vector<marker>& markers) {
  for (const auto& m : markers) {
    auto [sq, bounds] = squashAligned(m.text);
    for (const auto& term : strongTerms())
      if (termAligned(sq, bounds, term)) return &m;
  }
  for (const auto& m : markers) {
    std::string lower = base::ToLower(m.text);
    for (const auto& p : strongPatterns())
      if (lower.find(p) != std::string::npos) return &m;
  }
  return nullptr;
}

const marker* matchWeak(const std::vector<marker>& markers) {
  for (const auto& m : markers) {
    if (!m.prose) continue;
    auto words = proseWords(m.text);
    for (const auto& phrase : weakPhrases())
      if (hasPhrase(words, phrase)) return &m;
  }
  return nullptr;
}

std::string collapse(std::string_view s) {
  std::string out;
  for (auto f : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

Finding finding(const Class& cls, std::string_view signal, std::string_view text, const Node* node,
                std::string_view src) {
  std::string_view t = base::TrimSpace(text);
  int line = 0;
  if (node != nullptr && node->Start <= src.size()) {
    line = 1;
    for (size_t i = 0; i < node->Start; ++i)
      if (src[i] == '\n') ++line;
  }
  if (t.empty() && node != nullptr) t = base::TrimSpace(textOf(node, src));
  std::string evidence = collapse(t);
  if (evidence.size() > kEvidenceLimit) {
    evidence = std::string(base::TrimRight(std::string_view(evidence).substr(0, kEvidenceLimit),
                                           " \t\r\n\v\f")) +
               "\u2026";
  }
  if (evidence.empty()) return {};
  return Finding{cls, std::string(signal), evidence, line};
}

void collectProse(const Node* root, std::string_view src, std::vector<marker>& out) {
  std::vector<const Node*> stack = {root};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (isProseType(n->Type)) {
      out.push_back({std::string(textOf(n, src)), n, true});
      continue;
    }
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
  }
}

std::vector<marker> collectMarkers(std::string_view lang, std::string_view src, const Node* fn,
                                   const Node* body, std::string_view doc) {
  std::vector<marker> out;
  std::string_view d = base::TrimSpace(doc);
  if (!d.empty()) out.push_back({std::string(d), fn, true});
  if (fn->Parent != nullptr && fn->Parent->Type == "decorated_definition") {
    for (const auto& c : fn->Parent->Children) {
      if (c->Type != "decorator") continue;
      out.push_back({std::string(textOf(c.get(), src)), c.get(), false});
      collectProse(c.get(), src, out);
    }
  }
  if (body == nullptr) return out;
  if (lang != "go" && lang != "js" && lang != "py") {
    out.push_back({std::string(textOf(body, src)), body, false});
    return out;
  }
  std::vector<const Node*> stack = {body};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    const std::string& k = n->Type;
    if (isProseType(k)) {
      out.push_back({std::string(textOf(n, src)), n, true});
      continue;
    }
    if (k == "raise_statement" || k == "throw_statement" || k == "return_statement") {
      out.push_back({std::string(textOf(n, src)), n, false});
    } else if (k == "call_expression") {
      if (const Node* f = n->ChildByField("function"))
        out.push_back({std::string(textOf(f, src)), n, false});
    } else if (k == "new_expression") {
      if (const Node* c = n->ChildByField("constructor"))
        out.push_back({std::string(textOf(c, src)), n, false});
    }
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

bool zeroishNode(std::string_view src, const Node* n) {
  if (n == nullptr) return true;
  std::string_view t = base::TrimSpace(textOf(n, src));
  if (zeroish().contains(base::ToLower(t))) return true;
  return t.size() >= 2 && t.ends_with("{}") && t.find('\n') == std::string_view::npos &&
         t.size() < 120;
}

bool isMarkerExpr(std::string_view src, const Node* n) {
  std::vector<marker> one = {{std::string(textOf(n, src)), n, false}};
  return matchStrong(one) != nullptr;
}

bool allBlank(std::string_view src, const Node* left) {
  if (left == nullptr) return false;
  int named = 0;
  for (const auto& c : left->Children) {
    if (!c->Named) continue;
    ++named;
    if (base::TrimSpace(textOf(c.get(), src)) != "_") return false;
  }
  return named > 0;
}

bool returnIsInert(std::string_view src, const Node* ret) {
  std::vector<const Node*> values;
  for (const auto& c : ret->Children) {
    if (!c->Named) continue;
    if (c->Type == "expression_list") {
      for (const auto& v : c->Children)
        if (v->Named) values.push_back(v.get());
    } else {
      values.push_back(c.get());
    }
  }
  for (const Node* v : values)
    if (!zeroishNode(src, v) && !isMarkerExpr(src, v)) return false;
  return true;
}

bool isAbort(std::string_view lang, std::string_view src, const Node* n) {
  if (n->Type == "raise_statement" || n->Type == "throw_statement") return true;
  if (lang != "go" && lang != "js") return false;
  if (n->Type == "expression_statement" && n->NamedChildCount() == 1) n = n->NamedChild(0);
  if (n->Type != "call_expression") return false;
  std::string_view callee = base::TrimSpace(textOf(n->ChildByField("function"), src));
  return callee == "panic" || callee == "fatalError" || callee == "process.exit";
}

bool inertStatement(std::string_view lang, std::string_view src, const Node* s) {
  const std::string& k = s->Type;
  if (isCommentType(k) || k == "empty_statement") return true;
  if (lang == "go" && k == "assignment_statement") return allBlank(src, s->ChildByField("left"));
  if (lang == "py") {
    if (k == "pass_statement") return true;
    if (k == "expression_statement") {
      if (s->NamedChildCount() != 1) return false;
      const std::string& t = s->NamedChild(0)->Type;
      return t == "string" || t == "ellipsis";
    }
  }
  if (k == "return_statement") return returnIsInert(src, s);
  return false;
}

bool hasDecoratorAbove(std::string_view src, size_t offset, std::string_view word) {
  if (offset > src.size()) return false;
  auto lines = base::Split(src.substr(0, offset), "\n");
  if (lines.size() < 2) return false;
  for (size_t i = lines.size() - 1; i-- > 0;) {
    std::string_view l = base::TrimSpace(lines[i]);
    if (l.empty()) continue;
    if (!l.starts_with("@")) return false;
    if (squash(l).find(word) != std::string::npos) return true;
  }
  return false;
}

bool isAbstract(std::string_view lang, std::string_view src, const Node* fn) {
  if (fn == nullptr) return false;
  if (fn->Parent != nullptr && fn->Parent->Type == "decorated_definition") {
    for (const auto& c : fn->Parent->Children)
      if (c->Type == "decorator" &&
          squash(textOf(c.get(), src)).find("abstractmethod") != std::string::npos)
        return true;
  }
  if (lang == "py") return hasDecoratorAbove(src, fn->Start, "abstractmethod");
  return false;
}

struct shape {
  bool inert = false, abort = false, abstract = false;
  std::string evidence;
  const Node* evidenceNode = nullptr;
};

shape classifyShape(std::string_view lang, std::string_view src, const Node* fn, const Node* body) {
  shape s;
  s.abstract = isAbstract(lang, src, fn);
  if (body == nullptr) return s;
  std::vector<const Node*> stmts;
  // Go's grammar wraps the statements of a block in one "statement_list".
  const Node* list = body;
  if (lang == "go") {
    for (const auto& c : body->Children)
      if (c->Type == "statement_list") list = c.get();
  }
  for (const auto& c : list->Children)
    if (c->Named && !isCommentType(c->Type)) stmts.push_back(c.get());
  if (lang == "js" && body->Type != "statement_block") {
    s.inert = zeroishNode(src, body);
    if (s.inert) {
      s.evidence = std::string(textOf(body, src));
      s.evidenceNode = body;
    }
    return s;
  }
  if (stmts.empty()) {
    s.inert = true;
    s.evidence = std::string(textOf(body, src));
    s.evidenceNode = body;
    return s;
  }
  const Node* last = stmts.back();
  bool lastAborts = isAbort(lang, src, last);
  size_t n = lastAborts ? stmts.size() - 1 : stmts.size();
  for (size_t i = 0; i < n; ++i)
    if (!inertStatement(lang, src, stmts[i])) return s;
  s.inert = true;
  s.abort = lastAborts;
  s.evidence = std::string(textOf(last, src));
  s.evidenceNode = last;
  return s;
}

bool genericBodyIsTiny(const Node* body) {
  if (body == nullptr) return false;
  int count = 0;
  for (const auto& c : body->Children)
    if (c->Named && c->Type.find("comment") == std::string::npos) ++count;
  return count <= 2;
}

}  // namespace

Finding Detect(std::string_view langIn, std::string_view src, const Node* fn,
               std::string_view doc) {
  if (fn == nullptr) return {};
  if (fn->Type == "decorated_definition") {
    for (const auto& c : fn->Children) {
      if (c->Type == "function_definition") {
        fn = c.get();
        break;
      }
    }
  }
  std::string lang(langIn);
  if (lang == "ts" || lang == "tsx" || lang == "vue-sfc") lang = "js";
  const Node* body = nullptr;
  for (const auto& c : fn->Children) {
    if (c->Field == "body") {
      body = c.get();
      break;
    }
  }
  std::vector<marker> markers = collectMarkers(lang, src, fn, body, doc);
  if (lang == "go" || lang == "js" || lang == "py") {
    shape s = classifyShape(lang, src, fn, body);
    if (!s.inert && !s.abort) return {};
    if (const marker* m = matchStrong(markers))
      return finding("declared", "marker_strong", m->text, m->node, src);
    if (const marker* m = matchWeak(markers))
      return finding("declared", "marker_weak", m->text, m->node, src);
    if (s.abstract)
      return finding("declared", "abstract_declaration", s.evidence, s.evidenceNode, src);
    if (s.abort) return finding("suspected", "sole_abort", s.evidence, s.evidenceNode, src);
    return finding("suspected", "inert_body", s.evidence, s.evidenceNode, src);
  }
  const marker* m = matchStrong(markers);
  if (m != nullptr && genericBodyIsTiny(body))
    return finding("declared", "marker_text_tiny_body", m->text, m->node, src);
  return {};
}

}  // namespace tessivane::verify::placeholder
