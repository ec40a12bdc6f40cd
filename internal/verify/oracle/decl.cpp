#include <re2/re2.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/verify/member_type.h"
#include "internal/verify/oracle/prompt_parts.h"

namespace tessivane::verify::oracle {
namespace {

const RE2& declComment() {
  static const RE2 re(R"(^\s*(?://|/\*|\*|#|@|"""|'''|///|--))");
  return re;
}
const RE2& declElided() {
  static const RE2 re(R"(…|\{ …\s*\}|\{\s*\}\s*$)");
  return re;
}
const RE2& declCloser() {
  static const RE2 re(R"(^\s*[\)\}\]]+\s*(?:\{\s*\})?;?\s*$)");
  return re;
}
const RE2& declBlockStart() {
  static const RE2 re(R"(^(?:init|companion object|static)\s*\{)");
  return re;
}
const RE2& declVariant() {
  static const RE2 re(R"(^[A-Z][A-Za-z0-9_]*\s*$)");
  return re;
}
const RE2& declVariantEnd() {
  static const RE2 re(R"(\)\s*,?\s*$)");
  return re;
}
const RE2& declIdent() {
  static const RE2 re(R"(([A-Za-z_$][\w$]*))");
  return re;
}
const RE2& unknownToken() {
  static const RE2 re(R"(\s+[A-Za-z_]+=(?:unknown|\?|O\(\?\)|n/a)(?:\s|$))");
  return re;
}
const RE2& emptyToken() {
  static const RE2 re(R"(\s+[A-Za-z_]+=(?:\s|$))");
  return re;
}

const IdentSet& declStopWords() {
  static const IdentSet words = [] {
    IdentSet s;
    constexpr std::string_view text =
        "string int bool boolean number float double long short char void byte any unknown never "
        "null undefined readonly public private protected static final const let var val pub "
        "crate self this std typedef struct class enum interface type true false none some vec "
        "box arc rc option result map set list dict str size_t uint8_t uint16_t uint32_t "
        "uint64_t int8_t int16_t int32_t int64_t u8 u16 u32 u64 i8 i16 i32 i64 f32 f64 usize "
        "isize override optional nullable explicit virtual inline constexpr unsigned signed "
        "extern volatile classvar clone debug default derive error source from into as in of is "
        "to for if else return";
    for (std::string_view w : base::Fields(text)) s.emplace(w);
    return s;
  }();
  return words;
}

// Calls `fn` with every identifier of the text, lower-cased, that is long enough and no stop word.
template <typename Fn>
void forEachIdent(std::string_view text, Fn&& fn) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  while (RE2::FindAndConsume(&in, declIdent(), &m)) {
    std::string w = base::ToLower(std::string_view(m.data(), m.size()));
    if (w.size() > 2 && !declStopWords().contains(w)) {
      if (fn(w)) return;
    }
  }
}

size_t indentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

std::string_view leadingSpace(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t' || line[n] == '\n' ||
                             line[n] == '\r' || line[n] == '\v' || line[n] == '\f'))
    ++n;
  return line.substr(0, n);
}

bool matches(const RE2& re, std::string_view s) {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool tripleQuoteEnd(std::string_view t) {
  return base::HasSuffix(t, "\"\"\"") || base::HasSuffix(t, "'''");
}

// One pass of replacing every match: by a space when it ends with one, else by nothing.
std::string replaceTokens(std::string_view text, const RE2& re) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    if (!m.empty() && m[m.size() - 1] == ' ') out.push_back(' ');
    pos = start + m.size();
    if (m.empty()) {
      if (pos < text.size()) out.push_back(text[pos]);
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

IdentSet BodyIdents(std::string_view body) {
  IdentSet out;
  forEachIdent(body, [&](const std::string& w) {
    out.insert(w);
    return false;
  });
  return out;
}

bool declMentioned(std::string_view line, const IdentSet& idents) {
  bool found = false;
  forEachIdent(line, [&](const std::string& w) {
    found = idents.contains(w);
    return found;
  });
  return found;
}

bool declMethodStart(std::string_view t) {
  size_t paren = t.find('(');
  if (paren == std::string_view::npos) return matches(declBlockStart(), t);
  std::string before = base::ReplaceAll(t.substr(0, paren), "::", "");
  if (before.find(':') != std::string::npos || before.find('=') != std::string::npos) return false;
  std::string_view trimmed = base::TrimSpace(before);
  if (trimmed.empty()) return false;
  if (base::HasPrefix(trimmed, "@")) return false;
  if (matches(declVariant(), before) && matches(declVariantEnd(), t)) return false;
  return true;
}

std::vector<std::pair<size_t, size_t>> declUnits(const std::vector<std::string>& lines) {
  std::vector<std::pair<size_t, size_t>> units;
  for (size_t i = 0; i < lines.size();) {
    std::string_view right = base::TrimRight(lines[i], " \t\r\n\v\f");
    std::string_view left = base::TrimLeft(lines[i], " \t\r\n\v\f");
    bool opens = (base::HasSuffix(right, "{") || base::HasSuffix(right, "(")) &&
                 !base::HasPrefix(left, "}") && !base::HasPrefix(left, ")");
    if (!opens) {
      units.emplace_back(i, i);
      ++i;
      continue;
    }
    size_t ind = indentOf(lines[i]);
    size_t end = lines.size() - 1;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view l = base::TrimLeft(lines[j], " \t\r\n\v\f");
      if (indentOf(lines[j]) <= ind && (base::HasPrefix(l, "}") || base::HasPrefix(l, ")"))) {
        end = j;
        break;
      }
    }
    units.emplace_back(i, end);
    i = end + 1;
  }
  return units;
}

std::string capDeclaration(std::string_view decl, const IdentSet& idents) {
  std::string_view trimmed = base::TrimSpace(decl);
  std::vector<std::string_view> all = base::Split(trimmed, "\n");
  if (all.size() <= 1) return std::string(trimmed);
  std::string_view header = all[0];
  std::optional<std::string_view> closer;
  size_t memberEnd = all.size();
  if (matches(declCloser(), all.back())) {
    closer = all.back();
    memberEnd = all.size() - 1;
  }
  bool inDoc = false, inMethod = false;
  size_t methodIndent = 0;
  int seen = 0;
  std::vector<std::string> kept;
  for (size_t i = 1; i < memberEnd; ++i) {
    std::string_view line = all[i];
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) continue;
    ++seen;
    size_t ind = indentOf(line);
    if (inDoc) {
      if (t.size() >= 3 && tripleQuoteEnd(t)) inDoc = false;
      continue;
    }
    if (base::HasPrefix(t, "\"\"\"") || base::HasPrefix(t, "'''")) {
      if (!(t.size() >= 4 && tripleQuoteEnd(t))) inDoc = true;
      continue;
    }
    if (inMethod) {
      if (matches(declElided(), t) || base::HasSuffix(t, ";") ||
          (base::HasPrefix(t, "}") && ind <= methodIndent) ||
          (base::HasSuffix(t, "{ }") && ind <= methodIndent) ||
          (base::HasPrefix(t, ")") && !base::HasSuffix(t, "{")))
        inMethod = false;
      continue;
    }
    if (matches(declComment(), line)) continue;
    if (declMethodStart(t)) {
      methodIndent = ind;
      inMethod = !(matches(declElided(), t) || base::HasSuffix(t, ";") || base::HasSuffix(t, "{}"));
      continue;
    }
    kept.emplace_back(line);
  }
  std::vector<std::string> shown;
  if (kept.size() > 8) {
    for (auto [first, last] : declUnits(kept)) {
      bool mentioned = false;
      for (size_t k = first; k <= last && !mentioned; ++k)
        mentioned = declMentioned(kept[k], idents);
      if (!mentioned) continue;
      for (size_t k = first; k <= last; ++k) shown.push_back(kept[k]);
    }
  } else {
    shown = std::move(kept);
  }
  if (shown.size() > 24) shown.resize(24);
  std::string out(header);
  for (const std::string& l : shown) out += "\n" + l;
  if (seen > static_cast<int>(shown.size())) {
    std::string indent;
    if (!shown.empty()) {
      indent = leadingSpace(shown.front());
    } else if (closer) {
      indent = leadingSpace(*closer);
    }
    if (indent.empty()) indent = "    ";
    out += "\n" + indent + "(" + std::to_string(seen - static_cast<int>(shown.size())) +
           " more lines omitted)";
  }
  if (closer) out += "\n" + std::string(*closer);
  return out;
}

std::string renderTypeSpecs(const std::vector<TypeSpec>& decls, const IdentSet& idents) {
  if (decls.empty()) return "";
  std::vector<TypeSpec> sorted = decls;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TypeSpec& a, const TypeSpec& b) { return a.Name < b.Name; });
  std::string out = "\nTYPE SPECS (declarations of param/return types — on the spec)\n";
  for (const TypeSpec& d : sorted) {
    out += "- " + d.Name + " (" + d.Kind + ")\n";
    out += capDeclaration(d.Body, idents) + "\n";
  }
  return out;
}

std::string renderTypeSpecsBounded(const std::vector<TypeSpec>& decls, const IdentSet& idents,
                                   int64_t budget) {
  int64_t overhead = 65;
  for (const TypeSpec& d : decls)
    overhead += static_cast<int64_t>(d.Name.size() + d.Kind.size()) + 7;
  return renderTypeSpecs(BoundTypeSpecs(decls, budget - overhead), idents);
}

std::string stripUnknownTokens(std::string_view text) {
  std::string cur(text);
  for (;;) {
    std::string next = replaceTokens(replaceTokens(cur, unknownToken()), emptyToken());
    if (next == cur) break;
    cur = std::move(next);
  }
  return std::string(base::TrimRight(cur, " "));
}

const std::vector<LanguageSemantics>& languageSemantics() {
  static const std::vector<LanguageSemantics> table = {
      {"go",
       {"go"},
       {"passing: by value; slices, maps, channels, pointers and interfaces share what they refer "
        "to.",
        "arity: exactly the declared parameters; a variadic last parameter takes zero or more.",
        "mutation: writable=true for pointers, slices and maps (elements), writable=false for "
        "plain values; mutated= says whether the body writes through it.",
        "null: nil pointers, maps, slices, channels and interfaces; dereferencing nil panics, "
        "reading a nil map or slice does not.",
        "integers: fixed width, overflow wraps; integer division by zero panics.",
        "errors: returned as the last result value; panics are exceptional.",
        "concurrency: lightweight threads sharing memory; unsynchronised shared writes race."}},
      {"python",
       {"py", "python"},
       {"passing: object references passed by assignment; mutable arguments are shared.",
        "arity: positional, keyword, defaulted and variadic parameters.",
        "mutation: writable=true for mutable objects (lists, dicts, instances), writable=false for "
        "immutable ones; mutated= says whether the body changes it.",
        "null: None; attribute access on None raises AttributeError.",
        "integers: arbitrary precision, no overflow; division by zero raises ZeroDivisionError.",
        "errors: raised exceptions.",
        "concurrency: threads under a global interpreter lock, or an asyncio event loop."}},
      {"typescript",
       {"ts", "tsx", "js", "jsx", "vue-sfc", "svelte", "javascript", "typescript", "mjs", "cjs"},
       {"passing: primitives by value, objects and arrays by shared reference.",
        "arity: a call may pass fewer or more arguments; missing ones are undefined.",
        "mutation: writable=true for objects and arrays, writable=false for primitives; mutated= "
        "says whether the body changes it.",
        "null: null and undefined; property access on either throws TypeError.",
        "integers: IEEE doubles; no integer overflow trap; division by zero gives Infinity or "
        "NaN.",
        "errors: thrown exceptions and rejected promises.",
        "concurrency: a single-threaded event loop; state may change across every await."}},
      {"rust",
       {"rust", "rs"},
       {"passing: by move, shared borrow (&) or mutable borrow (&mut).",
        "arity: exactly the declared parameters.",
        "mutation: writable=true only for &mut and owned mut bindings, writable=false for shared "
        "borrows; mutated= says whether the body writes.",
        "null: no null; absence is Option and unwrap on None panics.",
        "integers: overflow panics in debug builds and wraps in release; division by zero "
        "panics.",
        "errors: Result values; panics are exceptional.",
        "concurrency: threads with ownership rules; shared state through Sync types."}},
      {"c",
       {"c"},
       {"passing: by value; pointers share what they point to.",
        "arity: exactly the declared parameters, or variadic with ...",
        "mutation: writable=true through non-const pointers, writable=false for values; mutated= "
        "says whether the body writes through it.",
        "null: NULL pointers; dereferencing one is undefined behaviour.",
        "integers: signed overflow is undefined, unsigned wraps; division by zero is undefined.",
        "errors: return codes and errno.",
        "concurrency: threads sharing memory; unsynchronised shared writes race."}},
      {"cpp",
       {"cpp", "c++", "cc", "cxx", "hpp"},
       {"passing: by value, by reference or by pointer.",
        "arity: declared parameters with defaults, or variadic templates.",
        "mutation: writable=true for non-const references and pointers, writable=false for "
        "values and const references; mutated= says whether the body writes.",
        "null: nullptr; dereferencing it is undefined behaviour.",
        "integers: signed overflow is undefined, unsigned wraps; division by zero is undefined.",
        "errors: exceptions, return codes or expected values.",
        "concurrency: threads sharing memory; unsynchronised shared writes race."}},
      {"java",
       {"java"},
       {"passing: primitives by value, objects by shared reference.",
        "arity: exactly the declared parameters, or varargs.",
        "mutation: writable=true for mutable objects, writable=false for primitives and "
        "immutable types; mutated= says whether the body changes it.",
        "null: null references; dereferencing one throws NullPointerException.",
        "integers: fixed width, overflow wraps; integer division by zero throws.",
        "errors: thrown exceptions, checked and unchecked.",
        "concurrency: threads sharing memory with synchronized and java.util.concurrent."}},
      {"kotlin",
       {"kotlin", "kt", "kts"},
       {"passing: primitives by value, objects by shared reference.",
        "arity: declared parameters with defaults and named arguments, or vararg.",
        "mutation: writable=true for mutable objects, writable=false for read-only views and "
        "values; mutated= says whether the body changes it.",
        "null: nullable types only; !! on null throws.",
        "integers: fixed width, overflow wraps; integer division by zero throws.",
        "errors: thrown exceptions, all unchecked.",
        "concurrency: threads and coroutines; state may change across suspension points."}},
      {"swift",
       {"swift"},
       {"passing: structs by value (copy), classes by shared reference, inout by reference.",
        "arity: declared parameters with defaults, or variadic.",
        "mutation: writable=true for inout and class instances, writable=false for value "
        "parameters; mutated= says whether the body changes it.",
        "null: optionals only; force-unwrapping nil traps.",
        "integers: overflow traps; division by zero traps.",
        "errors: thrown errors marked with try; traps are fatal.",
        "concurrency: threads, dispatch queues and async/await with actors."}},
      {"csharp",
       {"csharp", "cs", "c#"},
       {"passing: value types by copy, reference types by shared reference; ref and out by "
        "reference.",
        "arity: declared parameters with defaults, or params arrays.",
        "mutation: writable=true for reference types and ref parameters, writable=false for "
        "value types; mutated= says whether the body changes it.",
        "null: null references; dereferencing one throws NullReferenceException.",
        "integers: fixed width, overflow wraps unless checked; integer division by zero throws.",
        "errors: thrown exceptions.",
        "concurrency: threads and tasks with async/await; state may change across await."}},
      {"ruby",
       {"ruby", "rb"},
       {"passing: object references; mutable arguments are shared.",
        "arity: required, optional, splat and keyword parameters.",
        "mutation: writable=true for mutable objects, writable=false for frozen and immediate "
        "values; mutated= says whether the body changes it.",
        "null: nil; calling a missing method on nil raises NoMethodError.",
        "integers: arbitrary precision; division by zero raises ZeroDivisionError.",
        "errors: raised exceptions.", "concurrency: threads under a global lock, fibers."}},
      {"php",
       {"php"},
       {"passing: by value (arrays copied on write), objects by handle, & by reference.",
        "arity: declared parameters with defaults, or variadic; missing required ones throw.",
        "mutation: writable=true for objects and & parameters, writable=false for values and "
        "arrays; mutated= says whether the body changes it.",
        "null: null; method calls on null throw Error.",
        "integers: overflow turns into float; division by zero throws DivisionByZeroError.",
        "errors: thrown exceptions and warnings.",
        "concurrency: one request per process; no shared memory."}},
      {"bash",
       {"bash", "sh", "shell", "zsh"},
       {"passing: arguments are strings copied into positional parameters.",
        "arity: any number of arguments; missing ones expand to empty.",
        "mutation: writable=false for arguments; globals are shared unless local; mutated= says "
        "whether the body changes a global.",
        "null: unset variables expand to empty unless set -u.",
        "integers: fixed width arithmetic; division by zero is an error.",
        "errors: exit statuses; set -e stops on failure.",
        "concurrency: background processes sharing only files."}},
      {"lua",
       {"lua"},
       {"passing: values; tables and functions by shared reference.",
        "arity: any number of arguments; missing ones are nil.",
        "mutation: writable=true for tables, writable=false for other values; mutated= says "
        "whether the body changes it.",
        "null: nil; indexing nil raises an error.",
        "integers: 64-bit integers wrap; integer division by zero raises an error.",
        "errors: error() and pcall.", "concurrency: coroutines, cooperative and single-threaded."}},
      {"scala",
       {"scala", "sc"},
       {"passing: primitives by value, objects by shared reference; by-name parameters are "
        "evaluated on use.",
        "arity: declared parameter lists with defaults, or varargs.",
        "mutation: writable=true for mutable objects, writable=false for immutable collections "
        "and values; mutated= says whether the body changes it.",
        "null: null exists but Option is idiomatic; dereferencing null throws.",
        "integers: fixed width, overflow wraps; integer division by zero throws.",
        "errors: thrown exceptions, Try and Either.",
        "concurrency: threads and futures sharing memory."}},
      {"elixir",
       {"elixir", "ex", "exs", "erlang"},
       {"passing: immutable values.",
        "arity: functions are identified by name and arity; a call passes exactly that many.",
        "mutation: writable=false for every parameter; data is immutable; mutated= is never "
        "true.",
        "null: nil; calling a function on nil raises.",
        "integers: arbitrary precision; division by zero raises ArithmeticError.",
        "errors: tagged tuples {:ok, _} and {:error, _}, and raised exceptions.",
        "concurrency: isolated processes exchanging messages; no shared memory."}},
      {"generic",
       {"generic", ""},
       {"passing: not on file for this language: treat the passing mode of every parameter as "
        "unknown.",
        "arity: unknown; do not assume how many arguments a call must pass.",
        "mutation: unknown; do not assume a parameter can or cannot be changed for the caller; "
        "writable= is unknown for every parameter.",
        "null: unknown; do not assume how absent values arise or what dereferencing one does.",
        "integers: unknown; do not assume whether overflow wraps, traps or is undefined.",
        "errors: unknown; do not assume whether failures are thrown or returned.",
        "concurrency: unknown."}},
  };
  return table;
}

LanguageSemanticsResult LanguageSemanticsFor(std::string_view lang) {
  static const std::map<std::string, const LanguageSemantics*, std::less<>> byLang = [] {
    std::map<std::string, const LanguageSemantics*, std::less<>> m;
    for (const LanguageSemantics& e : languageSemantics())
      for (const std::string& tag : e.Langs) m.emplace(base::ToLower(tag), &e);
    return m;
  }();
  const LanguageSemantics* generic = &languageSemantics().back();
  auto it = byLang.find(base::ToLower(base::TrimSpace(lang)));
  if (it != byLang.end() && it->second != generic) return {it->second, true};
  return {generic, false};
}

std::string PackageOf(std::string_view path) {
  std::string p = base::ReplaceAll(path, "\\", "/");
  std::string_view s = base::Trim(p, "/");
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return "";
  static const IdentSet generic = {"src", "lib",  "internal", "pkg",   "app",
                                   "cmd", "main", "java",     "kotlin"};
  std::vector<std::string_view> dirs = base::Split(s.substr(0, slash), "/");
  for (size_t i = dirs.size(); i-- > 0;) {
    if (i == 0 || !generic.contains(dirs[i])) return std::string(dirs[i]);
  }
  return "";
}

}  // namespace tessivane::verify::oracle
