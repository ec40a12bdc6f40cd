// The frame of the passing analysis: the context, how names in the body are classified, the
// locals, nested functions and their shadows, the statement pass and the read pass.
#include "internal/verify/extract/passing.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace tessivane::extract::detail {
namespace {

// clang-format off
const NameSet& builtinNames() {
  static const NameSet t = {
      "console", "Math", "JSON", "Object", "Array", "String", "Number", "Boolean", "Promise",
      "Error", "TypeError", "RangeError", "Date", "Symbol", "Map", "Set", "WeakMap", "WeakSet",
      "undefined", "NaN", "Infinity", "window", "document", "process", "require", "module",
      "exports", "globalThis", "Reflect", "Proxy", "RegExp", "Buffer", "URL", "Intl", "Atomics",
      "arguments", "setTimeout", "setInterval", "clearTimeout", "clearInterval", "fetch",
      "parseInt", "parseFloat", "isNaN", "len", "print", "str", "int", "float", "bool", "list",
      "dict", "set", "tuple", "range", "enumerate", "zip", "isinstance", "super", "None", "True",
      "False", "Exception", "ValueError", "KeyError", "RuntimeError", "AttributeError",
      "IndexError", "NotImplementedError", "StopIteration", "open", "input", "sorted", "min",
      "max", "sum", "any", "all", "abs", "round", "repr", "type", "object", "map", "filter",
      "iter", "next", "getattr", "setattr", "hasattr", "id", "hash", "callable", "bytes", "chr",
      "ord", "reversed", "vars", "property", "staticmethod", "classmethod", "self", "cls",
      "__name__", "__file__", "nil", "true", "false", "iota", "append", "make", "new", "panic",
      "recover", "cap", "copy", "delete", "close", "error", "string", "byte", "rune", "int64",
      "int32", "uint", "uint8", "uint32", "uint64", "float64", "float32", "complex128", "uintptr",
      "fmt", "os", "errors", "strings", "strconv", "time", "context", "sync", "io", "http",
      "json", "log", "math", "sort", "filepath", "path", "regexp", "reflect", "atomic", "bufio",
      "net", "url", "exec", "testing", "unsafe", "runtime", "slices", "maps", "utf8", "unicode",
      "rand", "_"};
  return t;
}

const FamilyTable& familyBuiltinNames() {
  static const FamilyTable t = {
      {"rust", {
        "Some", "None", "Ok", "Err", "Self", "Box", "Vec", "String", "Option", "Result", "std",
        "core", "alloc", "tokio", "async_std", "futures", "serde", "serde_json", "anyhow",
        "thiserror", "log", "tracing", "Arc", "Rc", "Mutex", "RwLock", "RefCell", "Cell",
        "HashMap", "HashSet", "BTreeMap", "BTreeSet", "VecDeque", "PathBuf", "Path", "Default",
        "Ordering", "Duration", "Instant", "Error", "io", "fs", "mem", "ptr", "cmp", "env",
        "process", "thread", "sync", "collections", "fmt", "str", "char", "u8", "u16", "u32",
        "u64", "u128", "usize", "i8", "i16", "i32", "i64", "i128", "isize", "f32", "f64", "bool",
        "println", "eprintln", "format", "vec", "panic", "assert", "assert_eq", "assert_ne",
        "debug_assert", "matches", "write", "writeln", "todo", "unimplemented", "unreachable",
        "dbg", "drop", "Into", "From", "Iterator", "IntoIterator", "Clone", "Copy", "Send",
        "Sync", "Sized"}},
      {"java", {
        "System", "Math", "String", "Integer", "Long", "Double", "Float", "Short", "Byte",
        "Boolean", "Character", "Object", "Objects", "List", "Map", "Set", "Optional", "Thread",
        "Collections", "Arrays", "Files", "Paths", "Path", "StringBuilder", "StringBuffer",
        "Exception", "RuntimeException", "IllegalArgumentException", "IllegalStateException",
        "NullPointerException", "IOException", "UnsupportedOperationException", "Error",
        "Throwable", "Override", "CompletableFuture", "Executors", "ExecutorService", "Stream",
        "Collectors", "HashMap", "ArrayList", "HashSet", "LinkedList", "LinkedHashMap", "TreeMap",
        "ConcurrentHashMap", "Iterator", "Iterable", "Runnable", "Callable", "Class", "Void",
        "Number", "BigDecimal", "BigInteger", "UUID", "Instant", "Duration", "LocalDate",
        "LocalDateTime", "TimeUnit", "Logger", "Level", "Enum", "Record", "Comparator",
        "Function", "Supplier", "Consumer", "Predicate", "Locale", "Charset", "StandardCharsets",
        "Pattern", "Matcher", "Date", "Calendar", "Random", "Process", "ProcessBuilder",
        "Runtime", "Scanner", "Base64"}},
      {"kotlin", {
        "it", "println", "print", "listOf", "mapOf", "setOf", "mutableListOf", "mutableMapOf",
        "mutableSetOf", "arrayOf", "intArrayOf", "emptyList", "emptyMap", "emptySet", "require",
        "check", "error", "TODO", "Unit", "Int", "String", "Long", "Double", "Float", "Boolean",
        "Char", "Byte", "Short", "Any", "Nothing", "Pair", "Triple", "Result", "Array", "List",
        "Map", "Set", "MutableList", "MutableMap", "MutableSet", "launch", "async", "withContext",
        "runBlocking", "coroutineScope", "supervisorScope", "Dispatchers", "Job", "Deferred",
        "GlobalScope", "CoroutineScope", "synchronized", "lazy", "also", "apply", "let", "run",
        "with", "repeat", "Log", "Exception", "RuntimeException", "IllegalArgumentException",
        "IllegalStateException", "Throwable", "System", "Math", "Thread", "delay", "yield",
        "withTimeout", "flow", "sequence", "buildString", "buildList", "requireNotNull",
        "checkNotNull", "maxOf", "minOf", "Regex", "StringBuilder", "Integer", "Objects",
        "Collections", "Arrays", "Optional", "Class", "Enum", "Comparator", "Charsets", "Locale",
        "Date", "File", "Paths", "Files"}},
      {"cpp", {
        "std", "NULL", "nullptr", "printf", "fprintf", "malloc", "calloc", "realloc", "free",
        "memcpy", "memset", "memmove", "strlen", "strcmp", "strcpy", "strncpy", "sizeof",
        "size_t", "int8_t", "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t",
        "uint64_t", "assert", "static_cast", "dynamic_cast", "reinterpret_cast", "const_cast",
        "new", "delete", "std.move", "std.forward", "EOF", "stdin", "stdout", "stderr", "abort",
        "exit", "va_list", "va_start", "va_end", "va_arg", "INT_MAX", "INT_MIN", "SIZE_MAX",
        "UINT32_MAX", "UINT64_MAX", "FLT_MAX", "DBL_MAX", "M_PI", "__func__", "__FILE__",
        "__LINE__", "GGML_ASSERT", "GGML_ABORT", "GGML_UNUSED", "LLAMA_LOG_INFO",
        "LLAMA_LOG_WARN", "LLAMA_LOG_ERROR", "LLAMA_LOG_DEBUG", "MIN", "MAX", "ARRAY_SIZE"}},
      {"c", {
        "NULL", "printf", "fprintf", "malloc", "calloc", "realloc", "free", "memcpy", "memset",
        "memmove", "strlen", "strcmp", "strcpy", "strncpy", "sizeof", "size_t", "int8_t",
        "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "assert",
        "EOF", "stdin", "stdout", "stderr", "abort", "exit", "va_list", "va_start", "va_end",
        "va_arg", "INT_MAX", "INT_MIN", "SIZE_MAX", "UINT32_MAX", "UINT64_MAX", "FLT_MAX",
        "DBL_MAX", "M_PI", "__func__", "__FILE__", "__LINE__", "GGML_ASSERT", "GGML_ABORT",
        "GGML_UNUSED", "MIN", "MAX", "ARRAY_SIZE", "true", "false"}},
  };
  return t;
}

const NameSet& ktInlineFunctions() {
  static const NameSet t = {
      "map", "run", "use", "all", "any", "let", "also", "find", "fold", "lazy", "none", "with",
      "apply", "check", "count", "first", "sumOf", "filter", "onEach", "reduce", "repeat",
      "takeIf", "flatMap", "forEach", "groupBy", "ifEmpty", "orEmpty", "require", "buildMap",
      "sortedBy", "withLock", "associate", "buildList", "filterNot", "mapIndexed", "mapNotNull",
      "takeUnless", "associateBy", "buildString", "firstOrNull", "maxByOrNull", "minByOrNull",
      "runBlocking", "runCatching", "withContext", "withTimeout", "joinToString", "synchronized",
      "coroutineScope", "forEachIndexed", "supervisorScope", "measureTimeMillis",
      "withTimeoutOrNull"};
  return t;
}

const NameSet& bindingKinds() {
  static const NameSet t = {
      "pair", "var_spec", "as_pattern", "const_spec", "generic_type", "range_clause",
      "catch_clause", "func_literal", "except_clause", "for_statement", "keyed_element",
      "goto_statement", "qualified_type", "type_annotation", "type_identifier", "break_statement",
      "global_statement", "import_statement", "keyword_argument", "class_definition",
      "field_identifier", "for_in_statement", "labeled_statement", "class_declaration",
      "composite_literal", "continue_statement", "method_declaration", "nonlocal_statement",
      "variable_declarator", "function_definition", "property_identifier", "function_declaration",
      "import_from_statement", "parameter_declaration", "short_var_declaration",
      "shorthand_property_identifier", "variadic_parameter_declaration"};
  return t;
}
// clang-format on

bool isAccessKind(std::string_view k) {
  return k == "attribute" || k == "member_expression" || k == "selector_expression";
}

bool isIdentifierKind(std::string_view k) {
  return k == "identifier" || k == "shorthand_property_identifier" ||
         k == "shorthand_property_identifier_pattern";
}

// The JavaScript-family rule that the member name of a member expression is not a mention.
bool isMemberProperty(const Node* n) {
  return n->Field == "property" && n->Parent != nullptr && n->Parent->Type == "member_expression";
}

void pushChildrenReversed(std::vector<const Node*>& stack, const Node* n) {
  for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
}

bool within(const Node* inner, const Node* outer) {
  return outer != nullptr && inner->Start >= outer->Start && inner->End <= outer->End;
}

}  // namespace

void paramFacts::mark(std::string& fact, std::string_view value) {
  if (fact == "true") return;
  if (value == "true") {
    fact = "true";
  } else if (value == "unknown" && fact == "false") {
    fact = "unknown";
  }
}

bool isBuiltinName(std::string_view lang, std::string_view name) {
  auto it = familyBuiltinNames().find(lang);
  if (it != familyBuiltinNames().end() && it->second.contains(name)) return true;
  return builtinNames().contains(name);
}

const Node* returnExpr(const Node* ret) {
  const Node* v = firstNamed(ret);
  if (v != nullptr && v->Type == "expression_list") v = firstNamed(v);
  return v;
}

std::string ktLambdaCallee(const Node* n, std::string_view src) {
  if (n == nullptr || n->Parent == nullptr || n->Parent->Type != "arguments") return {};
  const Node* call = n->Parent->Parent;
  if (call == nullptr || call->Type != "call_expression") return {};
  const Node* f = call->ChildByField("function");
  // A trailing lambda after an argument list, as in ‘synchronized(lock) { ... }’, is passed to
  // the call that the arguments belong to.
  while (f != nullptr && f->Type == "call_expression") f = f->ChildByField("function");
  if (f == nullptr) return {};
  std::string_view t = text(f, src);
  size_t cut = t.find_last_of(".?");
  if (cut != std::string_view::npos) t = t.substr(cut + 1);
  return trimSpace(t);
}

bool ktInlineLambda(const Node* n, std::string_view src) {
  return ktInlineFunctions().contains(ktLambdaCallee(n, src));
}

passCtx::passCtx(std::string_view lang, std::string_view src, const Node* fn)
    : lang(lang), src(src), fn(fn), family_(syntaxOf(lang)) {}

bool passCtx::isReceiverName(std::string_view name) const {
  if (thisReceiverFamily(lang)) return name == "this";
  return !receiver.empty() && name == receiver;
}

bool passCtx::isParam(std::string_view name) const {
  return params.contains(name) && !locals.contains(name) && !shadow.contains(name);
}

std::string passCtx::target(std::string_view name) const {
  if (name.empty() || name == "_") return {};
  if (isReceiverName(name) && !shadow.contains(name) && !locals.contains(name)) return "receiver";
  if (isParam(name)) return "param";
  if (locals.contains(name) || shadow.contains(name)) return "local";
  return "outer";
}

bool passCtx::isNestedFunction(const Node* n) const {
  if (n == nullptr || n == fn) return false;
  const std::string& k = n->Type;
  if (family_ == "go") return k == "func_literal";
  if (family_ == "js") {
    if (k == "arrow_function") return !(lang == "kotlin" && ktInlineLambda(n, src));
    return k == "function" || k == "method_definition" || k == "generator_function" ||
           k == "function_expression" || k == "function_declaration" ||
           k == "generator_function_declaration";
  }
  if (family_ == "py")
    return k == "lambda" || k == "class_definition" || k == "function_definition";
  return false;
}

void passCtx::declare(const Node* n) {
  if (n == nullptr) return;
  std::vector<const Node*> stack = {n};
  while (!stack.empty()) {
    const Node* c = stack.back();
    stack.pop_back();
    if (c->Field == "type") continue;
    if (c->Type == "identifier" || c->Type == "shorthand_property_identifier_pattern") {
      locals.insert(std::string(text(c, src)));
      continue;
    }
    pushChildrenReversed(stack, c);
  }
}

void passCtx::collectLocals(const Node* body) {
  if (body == nullptr) return;
  body->Walk([&](const Node& n) {
    if (&n != body && isNestedFunction(&n)) {
      // A nested named function or class is a local of the enclosing body; its own locals are
      // not.
      const std::string& k = n.Type;
      if ((family_ == "js" &&
           (k == "function_declaration" || k == "generator_function_declaration")) ||
          (family_ == "py" && (k == "function_definition" || k == "class_definition")))
        declare(n.ChildByField("name"));
      return false;
    }
    const std::string& k = n.Type;
    if (family_ == "go") {
      if (k == "var_spec" || k == "const_spec") {
        for (const auto& c : n.Children)
          if (c->Type == "identifier") locals.insert(std::string(text(c.get(), src)));
      } else if (k == "range_clause" || k == "short_var_declaration") {
        declare(n.ChildByField("left"));
      } else if (k == "type_switch_statement") {
        declare(n.ChildByField("alias"));
      }
    } else if (family_ == "js") {
      if (k == "match_arm" || k == "let_condition") {
        declare(n.ChildByField("pattern"));
      } else if (k == "catch_clause") {
        declare(n.ChildByField("parameter"));
      } else if (k == "for_in_statement") {
        declare(n.ChildByField("left"));
      } else if (k == "class_declaration" || k == "variable_declarator") {
        declare(n.ChildByField("name"));
      }
    } else if (family_ == "py") {
      if (k == "as_pattern") {
        declare(n.ChildByField("alias"));
      } else if (k == "assignment" || k == "augmented_assignment") {
        const Node* left = n.ChildByField("left");
        if (left != nullptr && left->Type == "identifier")
          locals.insert(std::string(text(left, src)));
      } else if (k == "for_in_clause" || k == "for_statement") {
        declare(n.ChildByField("left"));
      }
    }
    return true;
  });
  if (lang == "py")
    for (const auto& g : globalsDeclared(body)) locals.erase(g);
}

NameSet passCtx::globalsDeclared(const Node* body) const {
  NameSet out;
  if (lang != "py" || body == nullptr) return out;
  body->Walk([&](const Node& n) {
    if (n.Type == "global_statement" || n.Type == "nonlocal_statement")
      for (const auto& c : n.Children)
        if (c->Type == "identifier") out.insert(std::string(text(c.get(), src)));
    return true;
  });
  return out;
}

void passCtx::collectNames(const Node* n, NameSet& into) const {
  if (n == nullptr) return;
  n->Walk([&](const Node& c) {
    if (isIdentifierKind(c.Type)) {
      into.insert(std::string(text(&c, src)));
      return false;
    }
    return true;
  });
}

void passCtx::summarize(const Node* start) {
  if (!summariesReady_) {
    summariesReady_ = true;
    for (const auto& p : params) {
      paramIndex_.emplace(p, static_cast<uint32_t>(paramNames_.size()));
      paramNames_.push_back(p);
    }
  }
  if (params.empty() || summarized_.contains(start)) return;
  auto paramOf = [&](const Node* n) -> int64_t {
    if (n == nullptr || n->Type != "identifier") return -1;
    auto it = paramIndex_.find(text(n, src));
    return it == paramIndex_.end() ? -1 : int64_t(it->second);
  };
  // The parameters a declaration at `n` binds, by the rules `enter` uses for bound names.
  auto boundAt = [&](const Node* n, std::vector<uint32_t>& into) {
    const std::string& k = n->Type;
    auto names = [&](const Node* sub) {
      if (sub == nullptr) return;
      sub->Walk([&](const Node& c) {
        if (!isIdentifierKind(c.Type)) return true;
        auto it = paramIndex_.find(text(&c, src));
        if (it != paramIndex_.end()) into.push_back(it->second);
        return false;
      });
    };
    if (k == "var_spec" || k == "const_spec" || k == "range_clause" || k == "variable_declarator" ||
        k == "short_var_declaration") {
      names(n->ChildByField("name"));
      names(n->ChildByField("left"));
      for (const auto& d : n->Children)
        if (int64_t i = paramOf(d.get()); i >= 0) into.push_back(uint32_t(i));
    } else if (k == "assignment") {
      if (int64_t i = paramOf(n->ChildByField("left")); i >= 0) into.push_back(uint32_t(i));
    } else if (k == "for_statement" && lang == "py") {
      names(n->ChildByField("left"));
    }
  };
  // Ordered, distinct union of `from` into `into`.
  auto merge = [](std::vector<uint32_t>& into, const std::vector<uint32_t>& from) {
    for (uint32_t i : from)
      if (std::find(into.begin(), into.end(), i) == into.end()) into.push_back(i);
  };
  // Post-order from `start`, passing over subtrees summarised by an earlier question.
  std::vector<std::pair<const Node*, bool>> stack = {{start, false}};
  while (!stack.empty()) {
    auto [n, done] = stack.back();
    stack.pop_back();
    if (!done) {
      stack.push_back({n, true});
      for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
        if (!summarized_.contains(it->get())) stack.push_back({it->get(), false});
      continue;
    }
    summarized_.insert(n);
    paramSummary s;
    if (n->Type == "identifier" && !(family_ == "js" && isMemberProperty(n))) {
      if (int64_t i = paramOf(n); i >= 0) {
        s.mentioned.push_back(uint32_t(i));
        s.named.push_back(uint32_t(i));
      }
    }
    std::vector<uint32_t> own;
    boundAt(n, own);
    merge(s.bound, own);
    for (const auto& c : n->Children) {
      auto it = summaries_.find(c.get());
      if (it == summaries_.end()) continue;
      merge(s.mentioned, it->second.mentioned);
      merge(s.bound, it->second.bound);
      if (!isNestedFunction(c.get())) merge(s.named, it->second.named);
    }
    if (!s.mentioned.empty() || !s.bound.empty()) summaries_.emplace(n, std::move(s));
  }
}

const passCtx::paramSummary& passCtx::summaryOf(const Node* n) {
  static const paramSummary none;
  summarize(n);
  auto it = summaries_.find(n);
  return it == summaries_.end() ? none : it->second;
}

std::vector<std::string> passCtx::paramsIn(const Node* n) {
  std::vector<std::string> out;
  if (n == nullptr || isNestedFunction(n)) return out;
  for (uint32_t i : summaryOf(n).named)
    if (isParam(paramNames_[i])) out.push_back(paramNames_[i]);
  return out;
}

NameSet passCtx::bindings(const Node* n, bool shadowRules) const {
  NameSet out;
  n->Walk([&](const Node& c) {
    const std::string& k = c.Type;
    if (k == "var_spec" || k == "const_spec" || k == "range_clause" || k == "variable_declarator" ||
        k == "short_var_declaration") {
      collectNames(c.ChildByField("name"), out);
      collectNames(c.ChildByField("left"), out);
      for (const auto& d : c.Children)
        if (d->Type == "identifier") out.insert(std::string(text(d.get(), src)));
    } else if (k == "assignment") {
      const Node* left = c.ChildByField("left");
      if (left != nullptr && left->Type == "identifier") out.insert(std::string(text(left, src)));
    } else if (k == "for_statement" || k == "for_in_statement" || k == "type_switch_statement") {
      if (shadowRules) {
        collectNames(c.ChildByField(k == "type_switch_statement" ? "alias" : "left"), out);
      } else if (k == "for_statement" && lang == "py") {
        collectNames(c.ChildByField("left"), out);
      }
    }
    return true;
  });
  return out;
}

NameSet passCtx::nestedParams(const Node* n) const {
  NameSet P;
  collectNames(n->ChildByField("parameters"), P);
  collectNames(n->ChildByField("parameter"), P);
  return P;
}

void passCtx::enter(const Node* n) {
  NameSet P = nestedParams(n);
  const paramSummary& s = summaryOf(n);
  for (uint32_t i : s.mentioned) {
    const std::string& name = paramNames_[i];
    if (!isParam(name) || P.contains(name)) continue;
    auto& f = facts.params[name];
    if (std::find(s.bound.begin(), s.bound.end(), i) != s.bound.end())
      paramFacts::mark(f.mutated, "unknown");
    paramFacts::mark(f.escapes, "unknown");
  }
}

std::vector<std::string> passCtx::captured(const Node* n) {
  enter(n);
  NameSet P = nestedParams(n);
  const paramSummary& s = summaryOf(n);
  std::vector<std::string> out;
  for (uint32_t i : s.mentioned) {
    const std::string& name = paramNames_[i];
    if (isParam(name) && !P.contains(name) &&
        std::find(s.bound.begin(), s.bound.end(), i) == s.bound.end())
      out.push_back(name);
  }
  return out;
}

NameSet passCtx::openNested(const Node* n, bool outermost, bool shadowRules) {
  // The names bound anywhere in a nested function include those of every function nested in
  // it, so only the outermost one's bindings are added; inner ones add their parameters. This
  // keeps nested closures linear.
  NameSet added = nestedParams(n);
  if (outermost) added.merge(bindings(n, shadowRules));
  for (const auto& name : added) ++shadow[name];
  return added;
}

void passCtx::closeNested(const NameSet& added) {
  for (const auto& name : added) {
    auto it = shadow.find(name);
    if (it != shadow.end() && --it->second == 0) shadow.erase(it);
  }
}

void passCtx::visit(const Node* body) {
  if (body == nullptr) return;
  // A null entry closes a nested function: what it added to the shadow is taken out and the
  // nesting flag restored.
  struct Saved {
    NameSet added;
    bool nested;
  };
  std::vector<Saved> saved;
  std::vector<const Node*> stack = {body};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) {
      closeNested(saved.back().added);
      nested = saved.back().nested;
      saved.pop_back();
      continue;
    }
    if (isNestedFunction(n)) {
      enter(n);
      saved.push_back({openNested(n, !nested, false), nested});
      nested = true;
      stack.push_back(nullptr);
    }
    statement(n);
    pushChildrenReversed(stack, n);
  }
}

void passCtx::statement(const Node* n) {
  // Keywords and punctuation are never statements, even where a keyword shares its text with a
  // node kind (Python's "await").
  if (!n->Named) return;
  const std::string& k = n->Type;
  auto countCall = [&] { ++facts.calls; };
  auto countAwait = [&] {
    ++facts.calls;
    ++facts.awaits;
  };
  if (family_ == "go") {
    if (k == "var_spec" || k == "short_var_declaration") {
      stored(n->ChildByField("value"), "local");
      stored(n->ChildByField("right"), "local");
      goLocal(n);
    } else if (k == "go_statement") {
      countCall();
      facts.nonLocalWrite = true;
      facts.spawns.insert("goroutine");
    } else if (k == "defer_statement") {
      countCall();
      facts.nonLocalWrite = true;
    } else if (k == "send_statement") {
      countCall();
      facts.nonLocalWrite = true;
      facts.syncUsed.insert("channel");
    } else if (k == "inc_statement" || k == "dec_statement") {
      write(firstNamed(n));
    } else if (k == "call_expression") {
      call(n);
    } else if (k == "return_statement") {
      for (const auto& c : n->Children) {
        if (!c->Named) continue;
        if (c->Type == "expression_list") {
          for (const auto& v : c->Children)
            if (v->Named) returned(v.get());
        } else {
          returned(c.get());
        }
      }
    } else if (k == "select_statement") {
      facts.syncUsed.insert("channel");
    } else if (k == "unary_expression") {
      const Node* op = n->ChildByField("operator");
      if (op != nullptr && text(op, src) == "<-") facts.syncUsed.insert("channel");
    } else if (k == "assignment_statement") {
      const Node* left = n->ChildByField("left");
      const Node* right = n->ChildByField("right");
      if (left == nullptr || right == nullptr || left->Type != "expression_list" ||
          right->Type != "expression_list")
        return;
      int rn = right->NamedChildCount();
      for (int i = 0; i < left->NamedChildCount(); ++i)
        assignment(left->NamedChild(i), i < rn ? right->NamedChild(i) : nullptr);
    }
  } else if (family_ == "js") {
    if (k == "declaration") {
      if (lang != "c" && lang != "cpp") return;
      const Node* type = n->ChildByField("type");
      if (type == nullptr) return;
      std::string_view T = text(type, src);
      if (raiiLockType(T)) {
        facts.syncUsed.insert(base::Contains(T, "shared_lock") ? "rwmutex" : "mutex");
      } else if (cxxThreadType(T) &&
                 (n->ChildByField("declarator") != nullptr || n->NamedChildCount() > 1)) {
        facts.spawns.insert("thread");
      }
    } else if (k == "new_expression" || k == "call_expression") {
      call(n);
    } else if (k == "await_expression") {
      countAwait();
    } else if (k == "return_statement") {
      returned(returnExpr(n));
    } else if (k == "update_expression") {
      write(n->ChildByField("argument"));
    } else if (k == "variable_declarator") {
      stored(n->ChildByField("value"), "local");
      jsLocal(n);
    } else if (k == "assignment_expression" || k == "augmented_assignment_expression") {
      assignment(n->ChildByField("left"), n->ChildByField("right"));
    } else if (k == "synchronized_statement") {
      facts.syncUsed.insert("synchronized");
    }
  } else if (family_ == "py") {
    if (k == "call") {
      call(n);
    } else if (k == "await") {
      countAwait();
    } else if (k == "assignment" || k == "augmented_assignment") {
      assignment(n->ChildByField("left"), n->ChildByField("right"));
      pyLocal(n);
    } else if (k == "with_statement") {
      if (!withHoldsLock(n)) return;
      facts.syncUsed.insert("lock");
      std::string_view t = text(n, src);
      if (base::Contains(t, "async with") || base::Contains(base::ToLower(t), "asyncio"))
        facts.syncUsed.insert("async_lock");
    } else if (k == "global_statement" || k == "nonlocal_statement") {
      facts.nonLocalWrite = true;
    } else if (k == "return_statement") {
      returned(returnExpr(n));
    }
  }
}

bool passCtx::isMethodCallee(const Node* access) const {
  return access->Parent != nullptr && isCall(access->Parent) &&
         (access->Field == "function" || access->Field == "constructor");
}

bool passCtx::isCallBase(const Node* id) const {
  const Node* a = id->Parent;
  while (a->Parent != nullptr && isAccessKind(a->Parent->Type)) a = a->Parent;
  if (a->Parent == nullptr) return true;
  return !(isCall(a->Parent) && (a->Field == "function" || a->Field == "constructor"));
}

bool passCtx::isValueUse(const Node* id) const {
  const Node* p = id->Parent;
  if (p == nullptr) return false;
  static const NameSet notValueFields = {"name",      "type",        "alias",      "field",
                                         "label",     "package",     "function",   "property",
                                         "attribute", "constructor", "return_type"};
  if (notValueFields.contains(id->Field)) return false;
  const std::string& k = p->Type;
  if (isAccessKind(k)) {
    if (p->ChildByField("object") != id && p->ChildByField("operand") != id) return false;
    return isCallBase(id);
  }
  if (k == "literal_element") {
    const Node* g = p->Parent;
    return !(g != nullptr && g->Type == "keyed_element" && !g->Children.empty() &&
             g->Children.front().get() == p);
  }
  if (k == "expression_list")
    return !(p->Parent != nullptr && p->Parent->Type == "assignment_statement" &&
             p->Field == "left");
  if (k == "qualified_identifier" || k == "scoped_identifier") return false;
  if (!bindingKinds().contains(k)) return true;
  if (k == "pair") return p->ChildByField("value") == id;
  if (k == "keyed_element") return !p->Children.empty() && p->Children.back().get() == id;
  if (k == "short_var_declaration" || k == "variable_declarator" || k == "range_clause" ||
      k == "for_in_statement" || k == "for_statement")
    return within(id, p->ChildByField("right")) || within(id, p->ChildByField("value"));
  return false;
}

void passCtx::readPass(const Node* body) {
  if (body == nullptr) return;
  std::vector<NameSet> saved;
  std::vector<const Node*> stack = {body};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) {
      closeNested(saved.back());
      saved.pop_back();
      continue;
    }
    if (n != body && isNestedFunction(n)) {
      saved.push_back(openNested(n, saved.empty(), true));
      stack.push_back(nullptr);
      pushChildrenReversed(stack, n);
      continue;
    }
    if (n->Type == "identifier" && !facts.written.contains(n)) {
      std::string_view name = text(n, src);
      if (target(name) == "outer" && !isBuiltinName(lang, name) && isValueUse(n))
        state("", name).read = true;
    } else if (isAccessKind(n->Type) && !facts.written.contains(n) && !isMethodCallee(n)) {
      // Only the access made directly on the base records a read; looking one step down
      // instead of down the whole path keeps long access chains linear.
      hopInfo h = hopAt(n, hopStep(n));
      if (h.hop == n && h.isMember) {
        std::string cls = target(h.base);
        if (cls == "outer") {
          if (!isBuiltinName(lang, h.base)) state("", h.base).read = true;
        } else if (cls == "param" || cls == "receiver") {
          state(h.base, h.member).read = true;
        }
      }
    }
    pushChildrenReversed(stack, n);
  }
}

bool passCtx::isChain(const Node* n) const {
  if (n == nullptr) return false;
  const std::string& k = n->Type;
  if (family_ == "go") {
    if (k == "selector_expression" || k == "index_expression") return true;
    if (k == "unary_expression") {
      const Node* op = n->ChildByField("operator");
      return op != nullptr && text(op, src) == "*";
    }
    return false;
  }
  if (family_ == "js")
    return k == "member_expression" || k == "subscript_expression" || k == "deref_expression";
  if (family_ == "py") return k == "attribute" || k == "subscript";
  return false;
}

std::pair<std::string, bool> passCtx::root(const Node* n) const {
  while (n != nullptr) {
    const std::string& k = n->Type;
    if (family_ == "go") {
      if (k == "identifier") return {std::string(text(n, src)), true};
      if (k == "index_expression" || k == "slice_expression" || k == "selector_expression") {
        n = n->ChildByField("operand");
      } else if (k == "unary_expression") {
        const Node* op = n->ChildByField("operator");
        if (op == nullptr || text(op, src) != "*") return {"", false};
        n = n->ChildByField("operand");
      } else if (k == "parenthesized_expression") {
        n = firstNamed(n);
      } else {
        return {"", false};
      }
    } else if (family_ == "js") {
      if (k == "this") return {"this", true};
      if (k == "identifier") return {std::string(text(n, src)), true};
      if (k == "as_expression" || k == "type_assertion" || k == "non_null_expression" ||
          k == "satisfies_expression" || k == "parenthesized_expression") {
        n = firstNamed(n);
      } else if (k == "deref_expression") {
        n = n->ChildByField("operand");
      } else if (k == "member_expression" || k == "subscript_expression") {
        n = n->ChildByField("object");
      } else {
        return {"", false};
      }
    } else if (family_ == "py") {
      if (k == "identifier") return {std::string(text(n, src)), true};
      if (k == "attribute") {
        const Node* o = n->ChildByField("object");
        n = o != nullptr ? o : n->ChildByField("value");
      } else if (k == "subscript") {
        n = n->ChildByField("value");
      } else if (k == "parenthesized_expression") {
        n = firstNamed(n);
      } else {
        return {"", false};
      }
    } else {
      return {"", false};
    }
  }
  return {"", false};
}

std::string passCtx::calleeText(const Node* call) const {
  if (call == nullptr) return {};
  const Node* f = call->ChildByField("function");
  if (f == nullptr) f = call->ChildByField("constructor");
  if (f == nullptr) return {};
  if (lang == "rust" || lang == "cpp") return scopedName(text(f, src));
  return trimSpace(text(f, src));
}

passingResult analyzePassing(std::string_view lang, std::string_view src, const Node* fn,
                             const std::vector<verify::Param>& inputs,
                             const std::string& receiver) {
  passCtx c(lang, src, fn);
  for (const auto& in : inputs) {
    c.facts.params[in.Name] = paramFacts{};
    c.paramBy[in.Name] = in.By;
    c.params.insert(in.Name);
  }
  const Node* body = fn != nullptr ? fn->ChildByField("body") : nullptr;
  if (body == nullptr) body = fn;
  c.receiver = receiver;
  c.collectLocals(body);
  for (const auto& p : c.params) {
    if (!c.locals.contains(p)) continue;
    auto& f = c.facts.params[p];
    paramFacts::mark(f.mutated, "unknown");
    paramFacts::mark(f.escapes, "unknown");
  }
  c.visit(body);
  c.readPass(body);
  passingResult r;
  r.effects = effectsOf(c);
  r.fields = c.fieldFacts();
  r.globals = c.globalFacts();
  r.concurrency = c.concurrencyFacts();
  r.params = std::move(c.facts.params);
  r.returnsParam = std::move(c.facts.returnsParam);
  r.returnsField = std::move(c.facts.returnsField);
  r.locals = std::move(c.facts.locals);
  return r;
}

}  // namespace tessivane::extract::detail
