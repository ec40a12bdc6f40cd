// Digging JSON values and judge results out of model replies.
#include <algorithm>
#include <iterator>
#include <memory>

#include "internal/base/strings.h"
#include "internal/llm/internal.h"

namespace tessivane::llm {

namespace {
using detail::TrimSpace;
using nlohmann::json;

std::string stripJSONFences(std::string_view s) {
  s = TrimSpace(s);
  if (s.starts_with("```json")) s.remove_prefix(7);
  if (s.starts_with("```")) s.remove_prefix(3);
  if (s.ends_with("```")) s.remove_suffix(3);
  return std::string(TrimSpace(s));
}

std::string prepareReply(std::string_view reply) {
  auto [thinking, answer] = SplitThinking(reply);
  return stripJSONFences(answer);
}

// The balanced value starting at the first bracket at or after `start`: {text, openPos}; openPos
// -1 when there is no bracket, text empty when the value never closes.
std::pair<std::string_view, long> balancedJSONFrom(std::string_view text, long start) {
  if (start < 0) start = 0;
  size_t open = text.find_first_of("{[", static_cast<size_t>(start));
  if (open == std::string_view::npos) return {{}, -1};
  char o = text[open];
  char c = o == '{' ? '}' : ']';
  int depth = 0;
  bool inStr = false;
  for (size_t i = open; i < text.size(); ++i) {
    char ch = text[i];
    if (inStr) {
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        inStr = false;
      continue;
    }
    if (ch == '"')
      inStr = true;
    else if (ch == o)
      ++depth;
    else if (ch == c && --depth == 0)
      return {text.substr(open, i - open + 1), static_cast<long>(open)};
  }
  return {{}, static_cast<long>(open)};
}

// The balanced value of every bracket of a text, as balancedJSONFrom would find it from there.
// A scan from a bracket starts outside any string, so scans from different brackets can
// disagree about which characters are inside strings; brackets whose scans agree at a point
// agree from then on, and are kept together in a lane (at most three lanes differ at any point:
// outside a string, inside one, just after a backslash inside one). Within a lane, brackets of
// one kind are matched with a stack; lanes that come to agree are merged level by level.
struct bracketMatches {
  std::vector<size_t> pos;  // the brackets' positions, in order
  std::vector<long> close;  // the matching closing position, -1 when it never closes
  std::vector<int> lane;    // the lane each bracket joined

  explicit bracketMatches(std::string_view t);
  size_t ordinalAt(size_t p) const {
    return static_cast<size_t>(std::lower_bound(pos.begin(), pos.end(), p) - pos.begin());
  }
};

bracketMatches::bracketMatches(std::string_view t) {
  enum state { kOut, kIn, kEsc };
  struct level {
    size_t head, tail;  // a list of bracket ordinals, linked through `next`
  };
  struct laneState {
    int id;
    state st;
    std::vector<level> stack[2];  // "{" and "["
    bool wasOut = false;          // before the current character
  };
  std::vector<size_t> next;
  std::vector<laneState> lanes;
  int ids = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const int kind = (c == '{' || c == '}') ? 0 : (c == '[' || c == ']') ? 1 : -1;
    if (kind >= 0) {
      laneState* out = nullptr;
      for (auto& l : lanes)
        if (l.st == kOut) out = &l;
      if (c == '{' || c == '[') {
        if (!out) {
          lanes.push_back(laneState{ids++, kOut, {}, false});
          out = &lanes.back();
        }
        const size_t k = pos.size();
        pos.push_back(i);
        close.push_back(-1);
        lane.push_back(out->id);
        next.push_back(SIZE_MAX);
        out->stack[kind].push_back(level{k, k});
      } else if (out && !out->stack[kind].empty()) {
        level lv = out->stack[kind].back();
        out->stack[kind].pop_back();
        for (size_t k = lv.head; k != SIZE_MAX; k = next[k]) close[k] = static_cast<long>(i);
      }
    }
    for (auto& l : lanes) {
      l.wasOut = l.st == kOut;
      if (l.st == kEsc)
        l.st = kIn;
      else if (l.st == kIn)
        l.st = c == '\\' ? kEsc : c == '"' ? kOut : kIn;
      else if (c == '"')
        l.st = kIn;
    }
    // Lanes that agree now agree from here on: merge them, the deeper stack taking the other's
    // levels from the top. Lanes with nothing open carry nothing and are dropped.
    for (size_t a = 0; a < lanes.size(); ++a) {
      for (size_t b = a + 1; b < lanes.size();) {
        if (lanes[b].st != lanes[a].st) {
          ++b;
          continue;
        }
        // A lane that was outside a string has just read a backslash there, which no parse
        // gets past: the merged lane goes on under the other one's name.
        if (lanes[a].wasOut && !lanes[b].wasOut) std::swap(lanes[a].id, lanes[b].id);
        for (int k = 0; k < 2; ++k) {
          auto& keep = lanes[a].stack[k];
          auto& gone = lanes[b].stack[k];
          if (keep.size() < gone.size()) std::swap(keep, gone);
          for (size_t d = 0; d < gone.size(); ++d) {
            level& into = keep[keep.size() - 1 - d];
            const level& from = gone[gone.size() - 1 - d];
            next[into.tail] = from.head;
            into.tail = from.tail;
          }
        }
        lanes.erase(lanes.begin() + static_cast<long>(b));
      }
    }
    std::erase_if(lanes,
                  [](const laneState& l) { return l.stack[0].empty() && l.stack[1].empty(); });
  }
}

// The repaired text from an unclosed bracket to the end of the reply (RepairJSON of that rest),
// produced as it is read, so a parse that fails early reads only what it needed.
class repairedRest {
 public:
  repairedRest(std::string_view t, size_t start) : t_(t), i_(start), start_(start) { fill(); }

  bool done() const { return !has_; }
  char current() const { return cur_; }
  void advance() {
    ++yielded_;
    fill();
  }
  // The position in the reply of the `n`th character produced (the reply's length for the
  // characters appended after it).
  size_t replyPos(size_t n) const {
    if (n >= textYielded_) return t_.size();
    size_t dropped = static_cast<size_t>(std::upper_bound(dropsAt_.begin(), dropsAt_.end(), n) -
                                         dropsAt_.begin());
    return start_ + n + dropped;
  }
  // Positions of the brackets still open at the end of the reply, outermost first.
  const std::vector<size_t>& open() const { return open_; }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void fill() {
    if (suffixing_) {
      has_ = suffixAt_ < suffix_.size();
      if (has_) cur_ = suffix_[suffixAt_++];
      return;
    }
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (inStr_) {
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == '"')
          inStr_ = false;
      } else if (c == ',') {
        size_t j = i_ + 1;
        while (j < t_.size() && blank(t_[j])) ++j;
        // A comma before a closer goes, and so does a last comma when something is still open.
        if ((j < t_.size() && (t_[j] == '}' || t_[j] == ']')) ||
            (j == t_.size() && !open_.empty())) {
          dropsAt_.push_back(yielded_);
          ++i_;
          continue;
        }
      } else if (c == '"') {
        inStr_ = true;
      } else if (c == '{' || c == '[') {
        open_.push_back(i_);
      } else if ((c == '}' || c == ']') && !open_.empty()) {
        open_.pop_back();
      }
      cur_ = c;
      has_ = true;
      ++i_;
      textYielded_ = yielded_ + 1;
      return;
    }
    suffixing_ = true;
    if (inStr_) suffix_ += '"';
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) suffix_ += t_[*it] == '{' ? '}' : ']';
    fill();
  }

  std::string_view t_;
  size_t i_, start_;
  bool inStr_ = false, escaped_ = false;
  std::vector<size_t> open_;
  std::vector<size_t> dropsAt_;  // characters produced before each dropped comma
  size_t yielded_ = 0, textYielded_ = 0;
  bool has_ = false, suffixing_ = false;
  char cur_ = 0;
  std::string suffix_;
  size_t suffixAt_ = 0;
};

// An input iterator over a repairedRest, for the parser.
class repairedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  repairedIterator() = default;
  explicit repairedIterator(repairedRest* r) : r_(r) {}
  char operator*() const { return r_->current(); }
  repairedIterator& operator++() {
    r_->advance();
    return *this;
  }
  bool operator==(const repairedIterator& o) const { return atEnd() == o.atEnd(); }
  bool operator!=(const repairedIterator& o) const { return !(*this == o); }

 private:
  bool atEnd() const { return !r_ || r_->done(); }
  repairedRest* r_ = nullptr;
};

// Builds the parsed value and keeps, for each container, its node when it ends: the last ones
// to end are those the repair closed, innermost first.
class spineBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit spineBuilder(nlohmann::json& root) : root_(root) {}
  std::vector<nlohmann::json*> ended;
  bool failed = false;
  size_t errorAt = 0;  // characters read when the parse failed

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(nlohmann::json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    stack_.push_back(put(nlohmann::json::object()));
    return true;
  }
  bool key(string_t& k) override {
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() override { return end(); }
  bool start_array(std::size_t) override {
    stack_.push_back(put(nlohmann::json::array()));
    return true;
  }
  bool end_array() override { return end(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    failed = true;
    errorAt = position;
    return false;
  }

 private:
  template <typename V>
  nlohmann::json* put(V&& v) {
    if (stack_.empty()) {
      root_ = nlohmann::json(std::forward<V>(v));
      return &root_;
    }
    if (stack_.back()->is_array()) {
      stack_.back()->emplace_back(std::forward<V>(v));
      return &stack_.back()->back();
    }
    *member_ = nlohmann::json(std::forward<V>(v));
    return member_;
  }
  bool end() {
    ended.push_back(stack_.back());
    stack_.pop_back();
    return true;
  }
  nlohmann::json& root_;
  std::vector<nlohmann::json*> stack_;
  nlohmann::json* member_ = nullptr;
};

// The parsed repaired rest of the reply after each unclosed bracket. One parse from a bracket
// answers for the unclosed brackets of its lane nested in it: when it succeeds, their values are
// its nodes that the repair closed; when it fails at some point, their parses fail at the same
// point (the same characters arrive in the same state) if they open before it.
class unclosedValues {
 public:
  unclosedValues(std::string_view t, const bracketMatches& m) : t_(t), m_(m) {}

  // The value of the repaired rest from unclosed bracket `ordinal`, or null when it is not JSON.
  const nlohmann::json* repairedValue(size_t ordinal) {
    const size_t at = m_.pos[ordinal];
    parse* p = nullptr;
    for (auto& c : cache_)
      if (c.lane == m_.lane[ordinal] && c.start < at) p = &c;
    if (p) {
      if (!p->ok && at < p->failsBefore) return nullptr;
      if (p->ok) {
        auto it = std::lower_bound(p->open.begin(), p->open.end(), at);
        if (it != p->open.end() && *it == at)
          return p->nodes[static_cast<size_t>(it - p->open.begin())];
      }
    }
    return fresh(ordinal).ok ? cacheFor(m_.lane[ordinal]).nodes.front() : nullptr;
  }

 private:
  struct parse {
    int lane = -1;
    size_t start = 0;
    bool ok = false;
    size_t failsBefore = 0;
    std::unique_ptr<nlohmann::json> root;
    std::vector<size_t> open;
    std::vector<nlohmann::json*> nodes;  // for `open`, outermost first
  };
  parse& cacheFor(int lane) {
    for (auto& c : cache_)
      if (c.lane == lane) return c;
    if (cache_.size() >= 4) cache_.erase(cache_.begin());
    cache_.emplace_back();
    cache_.back().lane = lane;
    return cache_.back();
  }
  const parse& fresh(size_t ordinal) {
    parse& p = cacheFor(m_.lane[ordinal]);
    p.start = m_.pos[ordinal];
    p.root = std::make_unique<nlohmann::json>();
    p.open.clear();
    p.nodes.clear();
    repairedRest rest(t_, p.start);
    spineBuilder b(*p.root);
    nlohmann::json::sax_parse(repairedIterator(&rest), repairedIterator(), &b,
                              nlohmann::json::input_format_t::json, true);
    p.ok = !b.failed && rest.open().size() <= b.ended.size() && !rest.open().empty();
    if (!p.ok) {
      // The offending token ends at the last character read; brackets before it see it too.
      p.failsBefore = rest.replyPos(b.errorAt > 0 ? b.errorAt - 1 : 0);
      p.root.reset();
      return p;
    }
    p.open = rest.open();
    for (size_t k = 0; k < p.open.size(); ++k) p.nodes.push_back(b.ended[b.ended.size() - 1 - k]);
    return p;
  }

  std::string_view t_;
  const bracketMatches& m_;
  std::vector<parse> cache_;
};

enum class decodeKind { ok, syntax, shape };
std::pair<decodeKind, std::optional<base::Error>> decodeText(std::string_view text,
                                                             const JSONDecodeFunc& decode) {
  auto j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return {decodeKind::syntax, base::Error("invalid JSON")};
  auto st = decode(j);
  if (st) return {decodeKind::ok, std::nullopt};
  return {decodeKind::shape, st.error()};
}

std::string removeTrailingCommas(std::string_view s) {
  std::string out;
  bool inStr = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (inStr) {
      out += ch;
      if (ch == '\\' && i + 1 < s.size())
        out += s[++i];
      else if (ch == '"')
        inStr = false;
      continue;
    }
    if (ch == '"') {
      inStr = true;
      out += ch;
      continue;
    }
    if (ch == ',') {
      size_t j = i + 1;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) continue;
    }
    out += ch;
  }
  return out;
}

std::string closeTruncatedJSON(std::string s) {
  std::vector<char> stack;
  bool inStr = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (inStr) {
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        inStr = false;
      continue;
    }
    if (ch == '"')
      inStr = true;
    else if (ch == '{')
      stack.push_back('}');
    else if (ch == '[')
      stack.push_back(']');
    else if ((ch == '}' || ch == ']') && !stack.empty())
      stack.pop_back();
  }
  if (inStr) {
    // Close the string, then whatever is still open around it.
    s += '"';
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) s += *it;
    return s;
  }
  if (stack.empty()) return s;
  size_t end = s.size();
  while (end > 0 &&
         (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n'))
    --end;
  if (end > 0 && s[end - 1] == ',') {
    --end;
    while (end > 0 &&
           (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n'))
      --end;
    s.resize(end);
  }
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) s += *it;
  return s;
}

// ---- judge XML ----

char lowerC(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
size_t findFold(std::string_view text, std::string_view needle, size_t from) {
  std::string n = detail::ToLower(needle);
  for (size_t i = from; i + n.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < n.size() && lowerC(text[i + k]) == n[k]) ++k;
    if (k == n.size()) return i;
  }
  return std::string_view::npos;
}
bool isWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct xmlElement {
  std::string_view raw, open, inner;
  std::string attr(std::string_view name) const;
};

std::string decodeXMLText(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() >= 12 && s.starts_with("<![CDATA[") && s.ends_with("]]>"))
    s = s.substr(9, s.size() - 12);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      static const std::pair<std::string_view, char> ents[] = {
          {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool hit = false;
      for (auto [e, c] : ents) {
        if (s.substr(i).starts_with(e)) {
          out += c;
          i += e.size();
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    out += s[i++];
  }
  return out;
}

std::string xmlElement::attr(std::string_view name) const {
  size_t p = findFold(open, std::string(name) + "=", 0);
  if (p == std::string_view::npos) return {};
  std::string_view v = open.substr(p + name.size() + 1);
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    auto e = v.find(v[0], 1);
    if (e == std::string_view::npos) return {};
    return decodeXMLText(v.substr(1, e - 1));
  }
  size_t e = 0;
  while (e < v.size() && !isWS(v[e]) && v[e] != '>') ++e;
  return decodeXMLText(v.substr(0, e));
}

std::vector<xmlElement> xmlElements(std::string_view text, std::string_view name) {
  std::vector<xmlElement> out;
  size_t pos = 0;
  std::string opener = "<" + std::string(name);
  std::string closer = "</" + std::string(name) + ">";
  for (;;) {
    size_t s = findFold(text, opener, pos);
    if (s == std::string_view::npos) break;
    size_t after = s + opener.size();
    if (after < text.size() && text[after] != '>' && text[after] != '/' && !isWS(text[after])) {
      pos = after;
      continue;
    }
    if (after >= text.size()) break;
    size_t gt = text.find('>', after);
    if (gt == std::string_view::npos) break;
    std::string_view open = text.substr(s, gt - s + 1);
    std::string_view openInner = TrimSpace(open.substr(0, open.size() - 1));
    if (openInner.ends_with("/")) {
      pos = gt + 1;
      continue;
    }
    size_t c = findFold(text, closer, gt + 1);
    if (c == std::string_view::npos) break;
    out.push_back({text.substr(s, c + closer.size() - s), open, text.substr(gt + 1, c - gt - 1)});
    pos = c + closer.size();
  }
  return out;
}

std::string xmlChildText(std::string_view text, std::string_view name) {
  auto els = xmlElements(text, name);
  if (els.empty()) return {};
  return std::string(TrimSpace(decodeXMLText(els[0].inner)));
}

std::optional<bool> parseJudgePass(std::string_view s) {
  std::string v = detail::ToLower(TrimSpace(s));
  if (v == "true" || v == "yes" || v == "1") return true;
  if (v == "false" || v == "no" || v == "0") return false;
  return std::nullopt;
}

std::string firstNonEmpty(std::initializer_list<std::string> xs) {
  for (const auto& x : xs)
    if (!TrimSpace(x).empty()) return std::string(TrimSpace(x));
  return {};
}

int atoiTrim(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return 0;
  int sign = 1;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    i = 1;
  }
  if (i >= s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    if (v > INT32_MAX) return 0;
  }
  return static_cast<int>(sign * v);
}

std::optional<JudgeResult> parseJudgeXMLItem(const xmlElement& el) {
  JudgeResult r;
  r.ID = firstNonEmpty({el.attr("id"), xmlChildText(el.inner, "id")});
  r.Analysis = firstNonEmpty({xmlChildText(el.inner, "facts"), xmlChildText(el.inner, "analysis")});
  r.Reason = firstNonEmpty({xmlChildText(el.inner, "why"), xmlChildText(el.inner, "reason")});
  auto pass = parseJudgePass(firstNonEmpty({el.attr("pass"), xmlChildText(el.inner, "pass")}));
  if (r.ID.empty() || !pass) return std::nullopt;
  r.Pass = *pass;
  if (auto sev = detail::ToLower(TrimSpace(el.attr("severity"))); !sev.empty()) r.Severity = sev;
  for (const auto& ev : xmlElements(el.inner, "evidence")) {
    JudgeEvidence e;
    std::string line = el.attr("line").empty() ? "" : "";
    std::string la = ev.attr("line");
    e.Line = atoiTrim(!la.empty() ? la : xmlChildText(ev.inner, "line"));
    std::string q = xmlChildText(ev.inner, "quote");
    if (q.empty()) q = std::string(TrimSpace(decodeXMLText(ev.inner)));
    e.Quote = q;
    if (e.Line > 0 || !e.Quote.empty()) r.Evidence.push_back(std::move(e));
  }
  return r;
}

std::string unclosedChildText(std::string_view body,
                              std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (auto t = xmlChildText(body, n); !t.empty()) return t;
  for (auto n : names) {
    std::string tag = "<" + std::string(n) + ">";
    size_t p = findFold(body, tag, 0);
    if (p == std::string_view::npos) continue;
    std::string_view rest = body.substr(p + tag.size());
    return std::string(TrimSpace(decodeXMLText(rest.substr(0, rest.find('<')))));
  }
  return {};
}

// The next occurrence (ignoring ASCII case) of a needle at or after positions that only move
// forward: an occurrence found stays the answer until the position passes it, so the text is
// read once however many times it is asked.
class forwardFoldFinder {
 public:
  forwardFoldFinder(std::string_view text, std::string_view needle)
      : text_(text), needle_(needle) {}
  size_t next(size_t pos) {
    if (searched_ && pos >= from_ && (found_ == std::string_view::npos || found_ >= pos))
      return found_;
    searched_ = true;
    from_ = pos;
    found_ = findFold(text_, needle_, pos);
    return found_;
  }

 private:
  std::string_view text_, needle_;
  bool searched_ = false;
  size_t from_ = 0, found_ = std::string_view::npos;
};

std::vector<JudgeResult> parseUnclosedJudgeItems(std::string_view text) {
  std::vector<JudgeResult> out;
  forwardFoldFinder items(text, "<item"), itemEnds(text, "</item>"),
      resultsEnds(text, "</results>");
  size_t pos = 0;
  for (;;) {
    size_t s = items.next(pos);
    if (s == std::string_view::npos) break;
    size_t gt = text.find('>', s);
    if (gt == std::string_view::npos) break;
    size_t bodyStart = gt + 1;
    size_t end = text.size();
    for (forwardFoldFinder* stop : {&itemEnds, &items, &resultsEnds}) {
      size_t e = stop->next(bodyStart);
      if (e != std::string_view::npos && e < end) end = e;
    }
    xmlElement tag{text.substr(s, gt - s + 1), text.substr(s, gt - s + 1), {}};
    std::string_view body = text.substr(bodyStart, end - bodyStart);
    pos = end;
    JudgeResult r;
    r.ID = std::string(TrimSpace(tag.attr("id")));
    auto pass = parseJudgePass(tag.attr("pass"));
    if (r.ID.empty() || !pass) {
      if (end == text.size()) break;
      continue;
    }
    r.Pass = *pass;
    r.Analysis = unclosedChildText(body, {"facts", "analysis"});
    r.Reason = unclosedChildText(body, {"why", "reason"});
    out.push_back(std::move(r));
    if (end == text.size()) break;
  }
  return out;
}

std::vector<JudgeResult> parseJudgeXML(std::string_view reply) {
  std::string t = stripJSONFences(reply);
  if (t.starts_with("```xml")) t = t.substr(6);
  t = std::string(TrimSpace(t));
  if (t.ends_with("```")) t.resize(t.size() - 3);
  t = std::string(TrimSpace(t));
  std::vector<JudgeResult> out;
  for (const auto& el : xmlElements(t, "item"))
    if (auto r = parseJudgeXMLItem(el)) out.push_back(std::move(*r));
  if (out.empty())
    for (const auto& el : xmlElements(t, "result"))
      if (auto r = parseJudgeXMLItem(el)) out.push_back(std::move(*r));
  if (out.empty()) out = parseUnclosedJudgeItems(t);
  return out;
}

// Case-insensitive member lookup (Go's decoder matches field names that way).
const json* member(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  if (auto it = o.find(std::string(key)); it != o.end()) return &*it;
  for (auto it = o.begin(); it != o.end(); ++it)
    if (detail::ToLower(it.key()) == key) return &*it;
  return nullptr;
}

base::Status decodeJudgeResults(const json& j, std::vector<JudgeResult>& out) {
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                      " into the judge results");
  out.clear();
  const json* results = member(j, "results");
  if (!results || results->is_null()) return base::Ok();
  if (!results->is_array())
    return base::Fail("json: cannot unmarshal " + std::string(results->type_name()) +
                      " into results");
  for (const auto& e : *results) {
    if (!e.is_object())
      return base::Fail("json: cannot unmarshal " + std::string(e.type_name()) +
                        " into a judge result");
    JudgeResult r;
    auto str = [&](const char* k, std::string& dst) -> base::Status {
      const json* v = member(e, k);
      if (!v || v->is_null()) return base::Ok();
      if (!v->is_string())
        return base::Fail(std::string("json: cannot unmarshal ") + v->type_name() + " into " + k);
      dst = v->get<std::string>();
      return base::Ok();
    };
    TRY_STATUS(str("id", r.ID));
    TRY_STATUS(str("analysis", r.Analysis));
    TRY_STATUS(str("reason", r.Reason));
    TRY_STATUS(str("facts", r.Facts));
    TRY_STATUS(str("why", r.Why));
    TRY_STATUS(str("severity", r.Severity));
    if (const json* p = member(e, "pass"); p && !p->is_null()) {
      if (!p->is_boolean())
        return base::Fail(std::string("json: cannot unmarshal ") + p->type_name() + " into pass");
      r.Pass = p->get<bool>();
    }
    if (const json* ev = member(e, "evidence"); ev && !ev->is_null()) {
      if (!ev->is_array()) return base::Fail("json: cannot unmarshal evidence");
      for (const auto& x : *ev) {
        if (!x.is_object()) return base::Fail("json: cannot unmarshal evidence entry");
        JudgeEvidence je;
        if (const json* l = member(x, "line"); l && l->is_number_integer())
          je.Line = static_cast<int>(l->get<int64_t>());
        else if (l && !l->is_null())
          return base::Fail("json: cannot unmarshal line");
        if (const json* q = member(x, "quote"); q && q->is_string())
          je.Quote = q->get<std::string>();
        r.Evidence.push_back(std::move(je));
      }
    }
    out.push_back(std::move(r));
  }
  return base::Ok();
}

}  // namespace

namespace detail {

std::optional<nlohmann::json> conformToShape(const nlohmann::json& value,
                                             const nlohmann::json& shape) {
  if (!value.is_object() || !shape.is_object()) return std::nullopt;
  std::optional<nlohmann::json> out;
  for (auto s = shape.begin(); s != shape.end(); ++s) {
    const std::string& key = s.key();
    auto exact = value.find(key);
    const nlohmann::json* src = exact != value.end() ? &*exact : nullptr;
    if (!src) {
      for (auto v = value.begin(); v != value.end(); ++v) {
        if (base::EqualFold(v.key(), key)) {
          src = &*v;
          break;
        }
      }
    }
    std::optional<nlohmann::json> child = src ? conformToShape(*src, s.value()) : std::nullopt;
    if (src && !child && exact != value.end()) continue;
    if (!out) out = value;
    (*out)[key] = child ? std::move(*child) : src ? *src : s.value();
  }
  return out;
}

bool addFoldedKey(nlohmann::json& value, const std::string& key) {
  bool added = false;
  std::vector<nlohmann::json*> stack{&value};
  while (!stack.empty()) {
    nlohmann::json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      if (!v->contains(key)) {
        for (auto it = v->begin(); it != v->end(); ++it) {
          if (!base::EqualFold(it.key(), key)) continue;
          nlohmann::json moved = std::move(it.value());
          v->erase(it);
          (*v)[key] = std::move(moved);
          added = true;
          break;
        }
      }
      for (auto& x : *v) stack.push_back(&x);
    } else if (v->is_array()) {
      for (auto& x : *v) stack.push_back(&x);
    }
  }
  return added;
}

std::optional<std::string> missingKeyOf(const nlohmann::json::exception& e) {
  if (e.id != 403) return std::nullopt;
  std::string_view what = e.what();
  auto start = what.find("key '");
  auto end = what.rfind("' not found");
  if (start == std::string_view::npos || end == std::string_view::npos || end < start + 5)
    return std::nullopt;
  return std::string(what.substr(start + 5, end - start - 5));
}

}  // namespace detail

const base::Error& ErrNoJSONValue() {
  static const base::Error e = base::Error::Sentinel("llm: no JSON value found in response");
  return e;
}

std::string RepairJSON(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.empty()) return t;
  return closeTruncatedJSON(removeTrailingCommas(t));
}

std::string ExtractJSONValue(std::string_view reply) {
  std::string t = prepareReply(reply);
  auto [v, pos] = balancedJSONFrom(t, 0);
  return std::string(v);
}

base::Status ExtractJSON(std::string_view reply, const JSONDecodeFunc& decode) {
  std::string t = prepareReply(reply);
  if (!t.empty()) {
    if (decodeText(t, decode).first == decodeKind::ok) return base::Ok();
    std::string repaired = RepairJSON(t);
    if (repaired != t && decodeText(repaired, decode).first == decodeKind::ok) return base::Ok();
  }
  // Every bracket's balanced value is found in one pass, and the repaired rest of the reply
  // after an unclosed bracket is parsed once for all the unclosed brackets nested in it, so a
  // reply of many unclosed brackets costs time in proportion to its length.
  const bracketMatches matches(t);
  unclosedValues unclosed(t, matches);
  std::optional<base::Error> shapeErr;
  size_t pos = 0;
  for (;;) {
    size_t open = t.find_first_of("{[", pos);
    if (open == std::string::npos) {
      if (shapeErr)
        return std::unexpected(base::Wrap(
            *shapeErr, "llm: response contained JSON, but it does not match the expected schema"));
      return std::unexpected(ErrNoJSONValue());
    }
    const size_t ordinal = matches.ordinalAt(open);
    if (const long close = matches.close[ordinal]; close >= 0) {
      std::string_view v = std::string_view(t).substr(open, static_cast<size_t>(close) - open + 1);
      auto [k, err] = decodeText(v, decode);
      if (k == decodeKind::ok) return base::Ok();
      if (k == decodeKind::shape && !shapeErr) shapeErr = err;
      std::string repaired = RepairJSON(v);
      if (repaired != v && decodeText(repaired, decode).first == decodeKind::ok) return base::Ok();
      pos = static_cast<size_t>(close) + 1;
      continue;
    }
    if (const nlohmann::json* value = unclosed.repairedValue(ordinal); value && decode(*value))
      return base::Ok();
    pos = open + 1;
  }
}

base::Result<std::vector<JudgeResult>> ExtractJudgeResults(std::string_view reply) {
  auto xml = parseJudgeXML(reply);
  if (!xml.empty()) return xml;
  std::vector<JudgeResult> results;
  auto st = ExtractJSON(
      reply, JSONDecodeFunc([&](const json& j) { return decodeJudgeResults(j, results); }));
  if (!st) return std::unexpected(st.error());
  if (results.empty()) return std::unexpected(ErrNoJSONValue());
  for (auto& r : results) {
    if (r.Analysis.empty()) r.Analysis = r.Facts;
    if (r.Reason.empty()) r.Reason = r.Why;
  }
  return results;
}

}  // namespace tessivane::llm
