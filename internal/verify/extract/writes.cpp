// Writes, escapes and effects of a function body, and the vocabulary of callees that change,
// keep or only read their arguments.
#include "internal/verify/extract/internal.h"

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

}  // namespace tessivane::extract::detail
