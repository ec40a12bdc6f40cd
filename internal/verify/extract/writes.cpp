// Writes, escapes and effects of a function body, and the vocabulary of callees that change,
// keep or only read their arguments.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/verify/extract/passing.h"

namespace tessivane::extract::detail {

// clang-format off
// Methods that change their object, per language; "js" and "py" use passMutators.
const FamilyTable& familyMutators() {
  static const FamilyTable t = {
      {"rust",
       {
      "push", "push_str", "push_back", "push_front", "insert", "remove", "pop", "pop_front",
      "pop_back", "clear", "extend", "extend_from_slice", "append", "truncate", "retain",
      "retain_mut", "drain", "sort", "sort_by", "sort_by_key", "sort_unstable",
      "sort_unstable_by", "dedup", "dedup_by", "reverse", "swap", "swap_remove", "resize", "fill",
      "split_off", "shrink_to_fit", "reserve", "rotate_left", "rotate_right", "set", "set_len"}},
      {"java",
       {
      "add", "addAll", "put", "putAll", "remove", "removeAll", "removeIf", "retainAll", "clear",
      "set", "sort", "push", "pop", "offer", "poll", "addFirst", "addLast", "removeFirst",
      "removeLast", "putIfAbsent", "computeIfAbsent", "computeIfPresent", "compute", "merge",
      "replaceAll", "append", "insert", "setLength", "deleteCharAt", "setCharAt", "reverse",
      "fill"}},
      {"kotlin",
       {
      "add", "addAll", "put", "putAll", "remove", "removeAll", "removeAt", "removeIf",
      "retainAll", "clear", "set", "sort", "sortBy", "sortWith", "sortDescending", "shuffle",
      "reverse", "fill", "append", "insert", "setLength", "deleteCharAt", "push", "pop", "offer",
      "poll", "addFirst", "addLast", "removeFirst", "removeLast", "putIfAbsent", "getOrPut"}},
      {"cpp",
       {
      "push_back", "emplace_back", "push_front", "emplace_front", "pop_back", "pop_front",
      "insert", "emplace", "erase", "clear", "resize", "reserve", "assign", "swap", "sort",
      "append", "fill", "shrink_to_fit", "reset", "release", "merge", "splice", "remove",
      "unique", "reverse", "extract", "try_emplace", "insert_or_assign", "push", "pop"}},
      {"c", {}},
      {"go", {}},
  };
  return t;
}

// Mutating methods of JavaScript and Python values.
const NameSet& passMutators() {
  static const NameSet t = {
      "push", "pop", "shift", "unshift", "splice", "sort", "reverse", "fill", "copyWithin", "set",
      "delete", "clear", "add", "append", "extend", "insert", "remove", "update", "setdefault",
      "popitem", "discard"};
  return t;
}

// Free functions that change their first argument, per language; "go", "js" and "py" use
// mutatingFunctions.
const FamilyTable& familyMutatingFunctions() {
  static const FamilyTable t = {
      {"rust",
       {
      "std.mem.swap", "mem.swap", "std.mem.replace", "mem.replace", "std.mem.take", "mem.take",
      "std.ptr.write", "ptr.write"}},
      {"c",
       {
      "memcpy", "memset", "memmove", "strcpy", "strncpy", "strcat", "strncat", "sprintf",
      "snprintf", "vsprintf", "vsnprintf", "strcpy_s", "strncpy_s", "memcpy_s", "qsort", "strtok",
      "fgets", "fread", "read", "recv", "recvfrom", "getline", "sscanf", "bzero"}},
      {"cpp",
       {
      "memcpy", "memset", "memmove", "strcpy", "strncpy", "strcat", "sprintf", "snprintf",
      "qsort", "std.swap", "std.fill", "std.fill_n", "std.sort", "std.stable_sort", "std.reverse",
      "std.copy", "std.move", "std.rotate", "std.shuffle", "std.iota", "std.generate", "fgets",
      "fread"}},
      {"java",
       {
      "Collections.sort", "Collections.reverse", "Collections.shuffle", "Collections.fill",
      "Collections.swap", "Arrays.sort", "Arrays.fill", "System.arraycopy"}},
      {"kotlin", {}},
  };
  return t;
}

// Free functions of Go, JavaScript and Python that change their first argument.
const NameSet& mutatingFunctions() {
  static const NameSet t = {
      "Object.assign", "copy", "clear", "delete", "sort.Strings", "sort.Ints", "sort.Slice",
      "sort.SliceStable", "sort.Sort", "sort.Stable", "sort.Float64s"};
  return t;
}

// Methods that change nothing, per language; "go", "js" and "py" use readOnlyMethods.
const FamilyTable& familyReadOnlyMethods() {
  static const FamilyTable t = {
      {"rust",
       {
      "len", "is_empty", "iter", "clone", "to_string", "to_owned", "to_vec", "as_str", "as_ref",
      "as_bytes", "as_slice", "as_ptr", "contains", "contains_key", "starts_with", "ends_with",
      "trim", "trim_start", "trim_end", "chars", "bytes", "lines", "split", "splitn",
      "split_whitespace", "first", "last", "eq", "ne", "cmp", "partial_cmp", "unwrap", "expect",
      "unwrap_or", "unwrap_or_else", "unwrap_or_default", "is_some", "is_none", "is_ok", "is_err",
      "ok", "err", "map", "map_err", "and_then", "or_else", "cloned", "copied", "collect",
      "into_iter", "get", "keys", "values", "find", "position", "any", "all", "count", "sum",
      "min", "max", "rev", "enumerate", "zip", "chain", "filter", "filter_map", "fold", "join",
      "concat", "to_lowercase", "to_uppercase", "parse", "as_deref", "unwrap_err", "expect_err",
      "ok_or", "ok_or_else", "map_or", "map_or_else", "hash", "as_os_str", "display", "exists",
      "is_file", "is_dir", "file_name", "extension", "parent", "to_path_buf", "to_str", "as_path",
      "is_alphabetic", "is_numeric", "is_ascii_digit"}},
      {"java",
       {
      "size", "get", "contains", "containsKey", "containsValue", "isEmpty", "equals", "hashCode",
      "toString", "length", "charAt", "substring", "indexOf", "lastIndexOf", "startsWith",
      "endsWith", "trim", "strip", "toLowerCase", "toUpperCase", "split", "stream", "getClass",
      "isPresent", "orElse", "orElseGet", "orElseThrow", "map", "filter", "collect", "matches",
      "getOrDefault", "isBlank", "compareTo", "equalsIgnoreCase", "getKey", "getValue", "name",
      "ordinal", "intValue", "longValue", "doubleValue", "booleanValue", "toArray", "getBytes",
      "format", "valueOf", "parseInt", "parseLong", "join", "chars", "codePointAt", "toCharArray",
      "isNull", "nonNull", "requireNonNull", "getName", "getSimpleName", "getMessage", "getCause",
      "getStackTrace", "getOrNull", "of", "copyOf", "asList", "unmodifiableList",
      "unmodifiableMap", "unmodifiableSet", "emptyList", "emptyMap", "emptySet", "singletonList",
      "getFirst", "getLast", "anyMatch", "allMatch", "noneMatch", "findFirst", "findAny",
      "sorted", "distinct", "limit", "skip", "count", "reduce", "min", "max", "average"}},
      {"kotlin",
       {
      "size", "get", "contains", "containsKey", "containsValue", "isEmpty", "isNotEmpty",
      "equals", "hashCode", "toString", "length", "substring", "indexOf", "lastIndexOf",
      "startsWith", "endsWith", "trim", "lowercase", "uppercase", "split", "map", "filter",
      "first", "firstOrNull", "last", "lastOrNull", "find", "any", "all", "none", "count", "sum",
      "sumOf", "joinToString", "toList", "toMutableList", "toSet", "toMap", "toMutableMap",
      "toInt", "toLong", "toDouble", "getOrNull", "getOrDefault", "getOrElse", "isNullOrEmpty",
      "isNullOrBlank", "isBlank", "isNotBlank", "takeIf", "takeUnless", "orEmpty", "toTypedArray",
      "copyOf", "sorted", "sortedBy", "reversed", "distinct", "zip", "plus", "minus", "max",
      "min", "maxOrNull", "minOrNull", "indices", "lastIndex", "compareTo", "matches", "replace",
      "lines", "chunked", "windowed", "take", "drop", "mapNotNull", "flatMap", "groupBy",
      "associate", "associateBy", "partition", "fold", "reduce", "await"}},
      {"cpp",
       {
      "size", "empty", "count", "cbegin", "cend", "c_str", "length", "substr", "capacity",
      "contains", "compare", "starts_with", "ends_with", "find_first_of", "find_last_of", "npos",
      "max_size", "has_value", "value_or", "use_count", "str", "size_bytes", "is_open", "good",
      "eof", "fail", "tellg", "tellp", "what", "code", "message", "name", "hash_code"}},
      {"c", {}},
  };
  return t;
}

// Methods of Go, JavaScript and Python values that change nothing.
const NameSet& readOnlyMethods() {
  static const NameSet t = {
      "includes", "indexOf", "lastIndexOf", "slice", "map", "filter", "reduce", "some", "every",
      "find", "findIndex", "join", "trim", "split", "startsWith", "endsWith", "toLowerCase",
      "toUpperCase", "concat", "toString", "toFixed", "charAt", "substring", "substr", "replace",
      "match", "test", "has", "get", "keys", "values", "entries", "forEach", "flat", "flatMap",
      "at", "localeCompare", "padStart", "padEnd", "repeat", "matchAll", "search", "normalize",
      "codePointAt", "charCodeAt", "trimStart", "trimEnd", "toLocaleLowerCase",
      "toLocaleUpperCase", "valueOf", "toJSON", "hasOwnProperty", "isPrototypeOf",
      "toLocaleString", "size", "length", "count", "index", "copy", "startswith", "endswith",
      "lower", "upper", "strip", "lstrip", "rstrip", "format", "encode", "decode", "isdigit",
      "isalpha", "items", "issubset", "String", "Len", "Error"};
  return t;
}

// Free functions that change nothing, per language; "go", "js" and "py" use readOnlyFunctions.
const FamilyTable& familyReadOnlyFunctions() {
  static const FamilyTable t = {
      {"rust",
       {
      "Some", "Ok", "Err", "Box.new", "Rc.new", "Arc.new", "String.from", "String.new", "Vec.new",
      "Vec.with_capacity", "HashMap.new", "HashSet.new", "BTreeMap.new", "format", "assert",
      "assert_eq", "assert_ne", "debug_assert", "debug_assert_eq", "debug_assert_ne", "matches",
      "std.mem.size_of", "mem.size_of", "std.cmp.min", "std.cmp.max", "cmp.min", "cmp.max", "min",
      "max", "drop", "std.mem.drop", "PathBuf.from", "Path.new", "Duration.from_secs",
      "Duration.from_millis", "Instant.now", "SystemTime.now", "Default.default", "u8.from",
      "u16.from", "u32.from", "u64.from", "usize.from", "i32.from", "i64.from", "f64.from",
      "String.from_utf8", "String.from_utf8_lossy", "std.str.from_utf8", "str.from_utf8",
      "Some.from", "Option.from", "vec", "anyhow", "bail", "ensure", "Ordering.SeqCst"}},
      {"java",
       {
      "String.valueOf", "String.format", "String.join", "Integer.parseInt", "Integer.valueOf",
      "Long.parseLong", "Long.valueOf", "Double.parseDouble", "Boolean.parseBoolean",
      "Objects.equals", "Objects.hash", "Objects.isNull", "Objects.nonNull",
      "Objects.requireNonNull", "Objects.toString", "Math.max", "Math.min", "Math.abs",
      "Math.round", "Math.floor", "Math.ceil", "Math.sqrt", "Math.pow", "List.of", "Map.of",
      "Set.of", "Arrays.asList", "Arrays.stream", "Collections.emptyList", "Collections.emptyMap",
      "Collections.unmodifiableList", "Collections.unmodifiableMap", "Optional.of",
      "Optional.ofNullable", "Optional.empty", "Character.isDigit", "Character.isLetter",
      "Character.isWhitespace", "Thread.currentThread", "Instant.now", "LocalDate.now",
      "LocalDateTime.now", "System.currentTimeMillis", "System.nanoTime",
      "System.identityHashCode", "UUID.randomUUID", "Paths.get", "Path.of", "Duration.ofMillis",
      "Duration.ofSeconds", "Collectors.toList", "Collectors.toSet", "Collectors.toMap",
      "Collectors.joining", "Stream.of"}},
      {"kotlin",
       {
      "listOf", "mapOf", "setOf", "emptyList", "emptyMap", "emptySet", "arrayOf", "intArrayOf",
      "sequenceOf", "Pair", "Triple", "require", "check", "requireNotNull", "checkNotNull",
      "maxOf", "minOf", "lazy", "buildString", "buildList", "buildMap", "runCatching", "repeat"}},
      {"cpp",
       {
      "std.min", "std.max", "std.abs", "std.to_string", "std.string", "std.make_shared",
      "std.make_unique", "std.make_pair", "std.tie", "std.forward", "std.get", "std.size",
      "std.begin", "std.end", "std.distance", "std.find", "std.find_if", "std.count",
      "std.count_if", "std.any_of", "std.all_of", "std.none_of", "std.accumulate", "std.equal",
      "std.hash", "std.stoi", "std.stol", "std.stod", "std.stoul", "std.strtol", "strlen",
      "strcmp", "strncmp", "memcmp", "strchr", "strrchr", "strstr", "atoi", "atol", "atof",
      "strtol", "strtoul", "strtod", "abs", "labs", "fabs", "sqrt", "pow", "floor", "ceil",
      "round", "isdigit", "isalpha", "isspace", "toupper", "tolower", "sizeof", "static_cast",
      "dynamic_cast", "reinterpret_cast", "const_cast", "std.move", "std.ref", "std.cref",
      "std.optional", "std.nullopt", "std.runtime_error", "std.invalid_argument",
      "std.out_of_range", "std.logic_error", "assert", "static_assert", "GGML_ASSERT",
      "LLAMA_LOG_INFO"}},
      {"c",
       {
      "strlen", "strcmp", "strncmp", "memcmp", "strchr", "strrchr", "strstr", "atoi", "atol",
      "atof", "strtol", "strtoul", "strtoll", "strtoull", "strtod", "abs", "labs", "fabs", "sqrt",
      "pow", "floor", "ceil", "round", "isdigit", "isalpha", "isspace", "isalnum", "toupper",
      "tolower", "sizeof", "assert", "strdup", "strndup", "malloc", "calloc", "realloc", "free",
      "va_start", "va_end", "va_arg", "htons", "ntohs", "htonl", "ntohl", "MIN", "MAX",
      "ARRAY_SIZE", "offsetof", "container_of", "likely", "unlikely"}},
  };
  return t;
}

// Free functions of Go, JavaScript and Python that change nothing.
const NameSet& readOnlyFunctions() {
  static const NameSet t = {
      "String", "Number", "Boolean", "parseInt", "parseFloat", "isNaN", "isFinite",
      "Array.isArray", "JSON.stringify", "Object.keys", "Object.values", "Object.entries",
      "Object.freeze", "Number.isInteger", "String.fromCharCode", "len", "str", "int", "float",
      "bool", "repr", "isinstance", "issubclass", "type", "sorted", "min", "max", "sum",
      "enumerate", "zip", "range", "abs", "round", "any", "all", "hash", "id", "list", "dict",
      "set", "tuple", "frozenset", "reversed", "callable", "hasattr", "getattr", "chr", "ord",
      "divmod", "pow", "json.dumps", "os.path.join", "os.path.exists", "os.path.basename",
      "os.path.dirname", "re.match", "re.search", "re.sub", "re.compile", "re.findall",
      "math.floor", "math.ceil", "cap", "fmt.Sprintf", "fmt.Sprint", "fmt.Sprintln", "errors.New",
      "errors.Is", "errors.As", "errors.Unwrap", "strconv.Itoa", "strconv.Atoi", "strconv.Quote",
      "strconv.FormatInt", "strconv.ParseInt", "strconv.ParseFloat", "strconv.ParseBool",
      "strings.Contains", "strings.HasPrefix", "strings.HasSuffix", "strings.TrimSpace",
      "strings.Split", "strings.Join", "strings.ToLower", "strings.ToUpper", "strings.Index",
      "strings.Replace", "strings.ReplaceAll", "strings.Fields", "strings.EqualFold",
      "strings.Trim", "strings.TrimPrefix", "strings.TrimSuffix", "strings.Repeat",
      "filepath.Join", "filepath.Base", "filepath.Dir", "filepath.Ext", "path.Join", "path.Base",
      "bytes.Equal", "bytes.Contains", "time.Now", "time.Since", "time.Duration", "math.Max",
      "math.Min", "math.Abs", "utf8.RuneCountInString", "sort.Search", "sort.SearchInts",
      "sort.SearchStrings", "reflect.TypeOf", "reflect.DeepEqual", "unicode.IsSpace",
      "unicode.IsDigit", "unicode.IsLetter"};
  return t;
}

// Constructors and wrappers whose result holds their arguments; only the languages listed have any.
const FamilyTable& familyWrapperCallees() {
  static const FamilyTable t = {
      {"rust",
       {
      "Some", "Ok", "Err", "Box.new", "Rc.new", "Arc.new", "Mutex.new", "RwLock.new",
      "RefCell.new", "Cell.new", "vec", "Box.pin", "Box.from", "Rc.from", "Arc.from", "Some.from",
      "Option.from", "std.sync.Arc.new", "std.rc.Rc.new", "std.boxed.Box.new"}},
      {"java",
       {
      "Optional.of", "Optional.ofNullable", "List.of", "Map.of", "Set.of", "Arrays.asList",
      "Collections.singletonList", "Collections.singleton", "Collections.unmodifiableList",
      "Collections.unmodifiableMap", "Collections.unmodifiableSet",
      "CompletableFuture.completedFuture", "Pair.of", "Map.entry", "Stream.of",
      "Objects.requireNonNull"}},
      {"kotlin",
       {
      "listOf", "mapOf", "setOf", "mutableListOf", "mutableMapOf", "mutableSetOf", "arrayOf",
      "arrayListOf", "hashMapOf", "sequenceOf", "Pair", "Triple", "Result.success", "Optional.of",
      "requireNotNull", "checkNotNull", "lazy", "listOfNotNull", "to"}},
      {"cpp",
       {
      "std.make_shared", "std.make_unique", "std.make_pair", "std.make_tuple", "std.move",
      "std.forward", "std.ref", "std.cref", "std.optional", "std.make_optional", "std.tie",
      "std.shared_ptr", "std.unique_ptr", "std.string", "std.string_view", "std.span",
      "std.vector", "std.array"}},
      {"c", {}},
  };
  return t;
}
// clang-format on
bool familyLookup(const FamilyTable& family, const NameSet& generic, std::string_view lang,
                  std::string_view name) {
  auto it = family.find(lang);
  if (it != family.end()) return it->second.contains(name);
  return generic.contains(name);
}

bool isMutatorMethod(std::string_view lang, std::string_view name) {
  return familyLookup(familyMutators(), passMutators(), lang, name);
}

bool isMutatingFunction(std::string_view lang, std::string_view name) {
  return familyLookup(familyMutatingFunctions(), mutatingFunctions(), lang, name);
}

bool isReadOnlyMethod(std::string_view lang, std::string_view name) {
  return familyLookup(familyReadOnlyMethods(), readOnlyMethods(), lang, name);
}

bool isReadOnlyFunction(std::string_view lang, std::string_view name) {
  return familyLookup(familyReadOnlyFunctions(), readOnlyFunctions(), lang, name);
}

bool isWrapperCallee(std::string_view lang, std::string_view name) {
  auto it = familyWrapperCallees().find(lang);
  return it != familyWrapperCallees().end() && it->second.contains(name);
}

namespace {

bool isPatternKind(std::string_view k) {
  return k == "pattern" || k == "tuple_pattern" || k == "list_pattern" || k == "object_pattern" ||
         k == "array_pattern" || k == "pattern_list";
}

// Values that hold no reference to a parameter.
bool isPlainValueKind(std::string_view k) {
  static const NameSet kinds = {"none",
                                "true",
                                "null",
                                "false",
                                "float",
                                "regex",
                                "number",
                                "string",
                                "integer",
                                "undefined",
                                "int_literal",
                                "not_operator",
                                "rune_literal",
                                "float_literal",
                                "unary_operator",
                                "binary_operator",
                                "template_string",
                                "update_expression",
                                "raw_string_literal",
                                "concatenated_string",
                                "comparison_operator",
                                "interpolated_string_expression"};
  return kinds.contains(k);
}

// Containers and wrappers whose every named child is carried into the value.
bool isCarrierKind(std::string_view k) {
  static const NameSet kinds = {"set",
                                "pair",
                                "list",
                                "array",
                                "await",
                                "tuple",
                                "object",
                                "element",
                                "dictionary",
                                "list_splat",
                                "keyed_element",
                                "literal_value",
                                "as_expression",
                                "try_expression",
                                "type_assertion",
                                "spread_element",
                                "expression_list",
                                "initializer_list",
                                "yield_expression",
                                "await_expression",
                                "dictionary_splat",
                                "composite_literal",
                                "array_initializer",
                                "non_null_expression",
                                "sequence_expression",
                                "satisfies_expression",
                                "field_initializer_list",
                                "parenthesized_expression"};
  return kinds.contains(k);
}

}  // namespace

void passCtx::write(const Node* t) {
  if (t == nullptr) return;
  if (t->Type == "identifier") {
    if (target(text(t, src)) != "outer") return;
    facts.effects.insert("writes_globals");
    facts.nonLocalWrite = true;
    recordWrite(t);
    return;
  }
  if (!isChain(t)) return;
  facts.nonLocalWrite = true;
  recordWrite(t);
  auto [r, found] = root(t);
  if (!found) return;
  std::string cls = target(r);
  if (cls == "outer") {
    facts.effects.insert("writes_globals");
  } else if (cls == "param") {
    paramFacts::mark(facts.params[r].mutated, proven());
  } else if (cls == "receiver") {
    if (params.contains(r)) {
      paramFacts::mark(facts.params[r].mutated, proven());
      auto by = paramBy.find(r);
      if (by != paramBy.end() && by->second == "value") return;
    }
    facts.effects.insert("writes_fields");
  }
}

void passCtx::assignment(const Node* left, const Node* right) {
  if (left == nullptr) return;
  if (left->Type == "identifier") {
    std::string_view name = text(left, src);
    if (name == "_") return;
    std::string cls = target(name);
    if (cls == "outer") {
      write(left);
      stored(right, "outer");
      return;
    }
    if (cls == "param") {
      auto& f = facts.params[std::string(name)];
      paramFacts::mark(f.mutated, "unknown");
      paramFacts::mark(f.escapes, "unknown");
    }
    stored(right, "local");
    return;
  }
  if (isChain(left)) {
    write(left);
    auto [r, found] = root(left);
    stored(right, found ? target(r) : "");
    return;
  }
  if (isPatternKind(left->Type)) {
    for (const auto& c : left->Children)
      if (c->Named) assignment(c.get(), nullptr);
  }
  stored(right, "local");
}

void passCtx::stored(const Node* value, std::string_view cls) {
  if (value == nullptr) return;
  if (cls == "local") {
    escape(value, "unknown");
  } else if (cls == "outer" || cls == "param" || cls == "receiver") {
    escape(value, proven());
  }
}

void passCtx::escape(const Node* value, std::string_view mode) {
  // Marks only raise facts, so the order in which the parts of the value are examined does not
  // change the outcome; a work list keeps deep expressions off the native stack.
  std::vector<const Node*> work = {value};
  auto pushNamed = [&](const Node* n) {
    if (n == nullptr) return;
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
      if ((*it)->Named) work.push_back(it->get());
  };
  auto weakenEscape = [&](const std::string& p) {
    auto it = facts.params.find(p);
    if (it != facts.params.end()) paramFacts::mark(it->second.escapes, "unknown");
  };
  while (!work.empty()) {
    const Node* v = work.back();
    work.pop_back();
    if (v == nullptr) continue;
    if (isNestedFunction(v)) {
      for (const auto& p : captured(v)) paramFacts::mark(facts.params[p].escapes, mode);
      continue;
    }
    const std::string& k = v->Type;
    if (k == "identifier" || k == "shorthand_property_identifier") {
      std::string name(text(v, src));
      if (isParam(name)) paramFacts::mark(facts.params[name].escapes, mode);
    } else if (isPlainValueKind(k)) {
      // Holds no reference.
    } else if (isCarrierKind(k)) {
      pushNamed(v);
    } else if (k == "call" || k == "call_expression" || k == "new_expression") {
      if (isWrapperCallee(lang, calleeText(v))) pushNamed(v->ChildByField("arguments"));
    } else if (k == "unary_expression") {
      const Node* op = v->ChildByField("operator");
      if (op != nullptr && text(op, src) == "&") work.push_back(v->ChildByField("operand"));
    } else if (k == "address_of_expression") {
      work.push_back(v->ChildByField("operand"));
    } else if (k == "boolean_operator" || k == "binary_expression") {
      if (k == "binary_expression") {
        const Node* op = v->ChildByField("operator");
        std::string_view o = op != nullptr ? text(op, src) : "";
        if (o != "&&" && o != "||" && o != "??") continue;
      }
      work.push_back(v->ChildByField("right"));
      work.push_back(v->ChildByField("left"));
    } else if (k == "ternary_expression") {
      work.push_back(v->ChildByField("alternative"));
      work.push_back(v->ChildByField("consequence"));
    } else if (k == "conditional_expression") {
      if (v->NamedChildCount() == 3) {
        work.push_back(v->NamedChild(2));
        work.push_back(v->NamedChild(0));
      }
    } else if (isChain(v)) {
      auto [r, found] = root(v);
      if (!found || !isParam(r)) continue;
      auto by = paramBy.find(r);
      if (by != paramBy.end() && by->second == "value") continue;
      weakenEscape(r);
    } else {
      for (const auto& p : paramsIn(v)) weakenEscape(p);
    }
  }
}

void passCtx::returned(const Node* value) {
  if (value == nullptr) return;
  if (value->Type == "identifier" && !nested && facts.returnsParam.empty()) {
    std::string name(text(value, src));
    if (isParam(name)) facts.returnsParam = name;
  }
  if (isChain(value) && !nested) {
    auto [r, found] = root(value);
    if (found && isReceiverName(r) && facts.returnsField.empty())
      facts.returnsField = fieldName(value);
  }
  escape(value, proven());
}

std::string passCtx::fieldName(const Node* access) const {
  if (access == nullptr) return {};
  const Node* member = nullptr;
  if (family_ == "go" && access->Type == "selector_expression") {
    member = access->ChildByField("field");
  } else if (family_ == "js" && access->Type == "member_expression") {
    member = access->ChildByField("property");
  } else if (family_ == "py" && access->Type == "attribute") {
    member = access->ChildByField("attribute");
  }
  return member != nullptr ? std::string(text(member, src)) : std::string();
}

const Node* passCtx::chainObject(const Node* access) const {
  if (access == nullptr) return nullptr;
  const std::string& k = access->Type;
  if (k == "attribute") {
    const Node* o = access->ChildByField("object");
    return o != nullptr ? o : access->ChildByField("value");
  }
  if (k == "deref_expression" || k == "selector_expression") return access->ChildByField("operand");
  if (k == "member_expression") return access->ChildByField("object");
  return nullptr;
}

void passCtx::call(const Node* n) {
  ++facts.calls;
  std::string callee = calleeText(n);
  const Node* args = n->ChildByField("arguments");
  const Node* fnChild = n->ChildByField("function");
  if (fnChild == nullptr) fnChild = n->ChildByField("constructor");
  noteConcurrency(n, callee);
  std::string method, baseName;
  if (isChain(fnChild)) {
    method = fieldName(fnChild);
    baseName = root(fnChild).first;
  }
  auto weakenBoth = [&](const std::string& p, bool keepValue) {
    auto it = facts.params.find(p);
    if (it == facts.params.end()) return;
    auto by = paramBy.find(p);
    if (!(keepValue && by != paramBy.end() && by->second == "value"))
      paramFacts::mark(it->second.mutated, "unknown");
    paramFacts::mark(it->second.escapes, "unknown");
  };
  if (isIOCalleeFor(lang, callee)) {
    facts.effects.insert("io");
    return;
  }
  if (fnChild != nullptr && fnChild->Type == "identifier" && isParam(callee)) {
    facts.effects.insert("calls_unknown");
    weakenBoth(callee, false);
    unknownArgs(args);
    return;
  }
  // A callee listed whole as a mutating function (‘Collections.sort’, ‘std.mem.swap’) changes its
  // first argument, not the namespace that its path starts with.
  const bool mutatingFunction = isMutatingFunction(lang, callee);
  if (!mutatingFunction && !method.empty() && isMutatorMethod(lang, method)) {
    facts.nonLocalWrite = true;
    const Node* obj = chainObject(fnChild);
    if (isChain(obj)) recordWrite(obj);
    std::string cls = target(baseName);
    if (cls == "outer") {
      facts.effects.insert("writes_globals");
      storedArgs(args, "outer");
    } else if (cls == "param") {
      paramFacts::mark(facts.params[baseName].mutated, proven());
      storedArgs(args, "param");
    } else if (cls == "receiver") {
      facts.effects.insert("writes_fields");
      if (params.contains(baseName)) paramFacts::mark(facts.params[baseName].mutated, proven());
      storedArgs(args, "receiver");
    } else {
      storedArgs(args, "local");
    }
    return;
  }
  if (mutatingFunction) {
    facts.nonLocalWrite = true;
    const Node* first = args != nullptr ? firstNamed(args) : nullptr;
    if (first != nullptr && first->Type == "address_of_expression")
      first = first->ChildByField("operand");
    auto [r, found] = root(first);
    if (found && isParam(r)) paramFacts::mark(facts.params[r].mutated, proven());
    facts.effects.insert("calls_unknown");
    return;
  }
  if (callee == "append" && lang == "go") {
    unknownArgs(args);
    return;
  }
  if (!method.empty() && isReadOnlyMethod(lang, method)) return;
  if (isReadOnlyFunction(lang, callee)) return;
  facts.effects.insert("calls_unknown");
  unknownArgs(args);
  if (!baseName.empty() && isParam(baseName)) weakenBoth(baseName, true);
}

void passCtx::storedArgs(const Node* args, std::string_view cls) {
  if (args == nullptr) return;
  for (const auto& c : args->Children) {
    if (!c->Named) continue;
    const Node* v = c.get();
    if (v->Type == "keyword_argument") v = v->ChildByField("value");
    stored(v, cls);
  }
}

void passCtx::unknownArgs(const Node* args) {
  if (args == nullptr) return;
  for (const auto& p : paramsIn(args)) {
    auto it = facts.params.find(p);
    if (it == facts.params.end()) continue;
    auto by = paramBy.find(p);
    if (by == paramBy.end() || by->second != "value")
      paramFacts::mark(it->second.mutated, "unknown");
    paramFacts::mark(it->second.escapes, "unknown");
  }
}

std::string effectsOf(const passCtx& c) {
  const bodyFacts& f = c.facts;
  if (f.calls == 0 && !f.nonLocalWrite && f.effects.empty()) return "pure";
  std::set<std::string, std::less<>> out = f.effects;
  for (const auto& [name, pf] : f.params) {
    if (pf.mutated != "true" || c.isReceiverName(name)) continue;
    auto by = c.paramBy.find(name);
    if (by == c.paramBy.end()) continue;
    const std::string& b = by->second;
    if (b == "pointer" || b == "receiver" || b == "reference" || b == "shared_ref" ||
        b == "mutable_ref")
      out.insert("writes_params");
  }
  if (!out.contains("writes_params") && !out.contains("writes_fields") &&
      !out.contains("writes_globals"))
    out.insert("reads_params");
  std::string joined;
  for (const auto& e : out) {
    if (!joined.empty()) joined += ',';
    joined += e;
  }
  return joined;
}

}  // namespace tessivane::extract::detail
