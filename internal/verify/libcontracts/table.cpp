// The library contract rows. Columns that follow a rule (library name, nullability, effects,
// space, in-place writes) are derived below; each row states its return type, raised failures and
// pitfall.
#include <set>

#include "internal/base/strings.h"
#include "internal/verify/libcontracts/libcontracts.h"

namespace tessivane::verify::libcontracts {
namespace {

struct Row {
  const char* lang;
  const char* type;  // method rows only
  const char* name;
  const char* module;
  const char* member;
  const char* returns;
  const char* raises;  // comma-separated
  const char* semantics;
};

// clang-format off
const Row kRows[] = {
    // Python: free paths.
    {"py", "", "int", "", "", "int", "ValueError, TypeError", "ValueError for text that is not an integer literal (\"3.5\", \"\"); floats are truncated toward zero"},
    {"py", "", "float", "", "", "float", "ValueError, TypeError", "ValueError for text that is not a number; accepts \"nan\" and \"inf\", which then compare unequal or overflow later"},
    {"py", "", "str", "", "", "str", "", "never fails for ordinary objects; str(None) is the text \"None\", not an empty string"},
    {"py", "", "len", "", "", "int", "TypeError", "TypeError for objects without a length such as generators and None"},
    {"py", "", "open", "", "", "TextIOWrapper", "FileNotFoundError, PermissionError, IsADirectoryError", "the file stays open until closed; without a with block it leaks; text mode uses the platform encoding unless encoding is given"},
    {"py", "", "input", "", "", "str", "EOFError", "blocks on standard input and raises EOFError when input is closed; the line can be arbitrarily long"},
    {"py", "", "next", "", "", "object", "StopIteration", "StopIteration on an exhausted iterator unless a default is given; the default may be None"},
    // Python: module paths.
    {"py", "", "json.loads", "json", "", "Any", "json.JSONDecodeError, TypeError", "any JSON value including None; JSONDecodeError is a ValueError; TypeError for a non-str/bytes input"},
    {"py", "", "json.load", "json", "", "Any", "json.JSONDecodeError, OSError", "reads the whole stream; any JSON value including None; JSONDecodeError for malformed input"},
    {"py", "", "json.dumps", "json", "", "str", "TypeError, ValueError", "TypeError for values that are not JSON serialisable (sets, datetimes); ValueError for circular references"},
    {"py", "", "os.environ.get", "os", "", "Optional[str]", "", "None when the variable is unset unless a default is given; an empty value is returned as \"\""},
    {"py", "", "os.getenv", "os", "", "Optional[str]", "", "None when the variable is unset unless a default is given; an empty value is returned as \"\""},
    {"py", "", "os.path.join", "os", "", "str", "TypeError", "an absolute later part discards everything before it, so joining user input can escape the base folder"},
    {"py", "", "os.path.exists", "os", "", "bool", "", "False for broken symlinks and on permission errors; the answer can be stale by the time the path is used"},
    {"py", "", "os.remove", "os", "", "", "FileNotFoundError, IsADirectoryError, PermissionError", "fails for a missing path and for directories"},
    {"py", "", "os.makedirs", "os", "", "", "FileExistsError, PermissionError", "FileExistsError when the folder exists unless exist_ok=True"},
    {"py", "", "subprocess.run", "subprocess", "", "CompletedProcess", "FileNotFoundError, subprocess.CalledProcessError, subprocess.TimeoutExpired", "a non-zero exit is not an error unless check=True; shell=True with outside input allows command injection; no timeout by default"},
    {"py", "", "re.compile", "re", "", "re.Pattern", "re.error", "re.error for an invalid pattern"},
    {"py", "", "re.match", "re", "", "Optional[re.Match]", "re.error", "anchors only at the start of the string, not at the end; None when there is no match"},
    {"py", "", "re.search", "re", "", "Optional[re.Match]", "re.error", "None when there is no match; the first match only"},
    {"py", "", "re.sub", "re", "", "str", "re.error", "backslashes in the replacement are processed as escapes and group references"},
    {"py", "", "Path", "pathlib", "Path", "Path", "TypeError", "does not touch the file system; joining an absolute part with / discards the base"},
    {"py", "", "Path.home", "pathlib", "Path", "Path", "RuntimeError", "the user's home directory; RuntimeError when it cannot be resolved"},
    {"py", "", "Path.cwd", "pathlib", "Path", "Path", "FileNotFoundError", "the process working directory, which may have been deleted"},
    // Python: methods.
    {"py", "str", "replace", "", "", "str", "", "replaces every occurrence unless a count is given; returns a new string"},
    {"py", "str", "split", "", "", "list[str]", "ValueError", "without a separator splits on runs of white space and drops empty parts; with one keeps empty parts; ValueError for an empty separator"},
    {"py", "str", "strip", "", "", "str", "", "the argument is a set of characters, not a prefix or suffix"},
    {"py", "str", "format", "", "", "str", "KeyError, IndexError, ValueError", "KeyError or IndexError for a missing field; formatting outside text with format allows attribute access"},
    {"py", "str", "encode", "", "", "bytes", "UnicodeEncodeError", "UnicodeEncodeError for characters the encoding cannot represent unless errors is given"},
    {"py", "str", "join", "", "", "str", "TypeError", "TypeError when an element is not a str"},
    {"py", "str", "startswith", "", "", "bool", "", "accepts a tuple of prefixes; an empty prefix always matches"},
    {"py", "str", "removeprefix", "", "", "str", "", "returns the string unchanged when the prefix is absent"},
    {"py", "bytes", "decode", "", "", "str", "UnicodeDecodeError", "UnicodeDecodeError for invalid bytes unless errors is given"},
    {"py", "dict", "get", "", "", "object", "", "None for a missing key unless a default is given; a stored None looks the same"},
    {"py", "dict", "pop", "", "", "object", "KeyError", "KeyError for a missing key unless a default is given; removes the key"},
    {"py", "dict", "update", "", "", "", "TypeError, ValueError", "overwrites existing keys in place; returns None"},
    {"py", "list", "index", "", "", "int", "ValueError", "ValueError when the value is absent, never -1"},
    {"py", "list", "pop", "", "", "object", "IndexError", "IndexError on an empty list or an index out of range; removes the element"},
    {"py", "list", "remove", "", "", "", "ValueError", "removes only the first equal element; ValueError when absent"},
    {"py", "list", "sort", "", "", "", "TypeError", "sorts in place and returns None; TypeError for elements that cannot be compared"},
    {"py", "Path", "read_text", "", "", "str", "FileNotFoundError, PermissionError, UnicodeDecodeError", "reads the whole file into memory with the platform encoding unless encoding is given"},
    {"py", "Path", "read_bytes", "", "", "bytes", "FileNotFoundError, PermissionError", "reads the whole file into memory"},
    {"py", "Path", "write_text", "", "", "int", "OSError", "truncates and replaces the file, not atomically; a crash can leave it partly written"},
    {"py", "Path", "write_bytes", "", "", "int", "OSError", "truncates and replaces the file, not atomically"},
    {"py", "Path", "exists", "", "", "bool", "", "False for broken symlinks; the answer can be stale by the time the path is used"},
    {"py", "Path", "is_file", "", "", "bool", "", "False when the path is missing or not a regular file; follows symlinks"},
    {"py", "Path", "is_dir", "", "", "bool", "", "False when the path is missing or not a directory; follows symlinks"},
    {"py", "Path", "resolve", "", "", "Path", "RuntimeError, OSError", "follows symlinks; a missing path is resolved lexically unless strict=True"},
    {"py", "Path", "mkdir", "", "", "", "FileExistsError, FileNotFoundError", "FileExistsError unless exist_ok=True; FileNotFoundError for a missing parent unless parents=True"},
    {"py", "Path", "unlink", "", "", "", "FileNotFoundError, IsADirectoryError", "FileNotFoundError for a missing file unless missing_ok=True"},
    {"py", "Path", "open", "", "", "IO", "FileNotFoundError, PermissionError", "the file stays open until closed; use a with block"},
    {"py", "Path", "iterdir", "", "", "Iterator[Path]", "FileNotFoundError, NotADirectoryError", "arbitrary order; the directory is read lazily"},
    {"py", "Path", "relative_to", "", "", "Path", "ValueError", "ValueError when the path is not under the other; purely lexical"},
    {"py", "Path", "is_relative_to", "", "", "bool", "", "purely lexical: .. segments and symlinks are not resolved"},
    // JavaScript: free paths.
    {"js", "", "Number", "", "", "number", "", "NaN for text that is not a number, 0 for an empty or blank string"},
    {"js", "", "parseInt", "", "", "number", "", "NaN when no digits lead; stops at the first non-digit (\"12px\" gives 12); pass the radix"},
    {"js", "", "parseFloat", "", "", "number", "", "NaN when no number leads; stops at the first invalid character"},
    {"js", "", "String", "", "", "string", "", "String(null) is \"null\" and String(undefined) is \"undefined\", never an empty string"},
    {"js", "", "JSON.parse", "", "", "any", "SyntaxError", "any JSON value including null; SyntaxError for malformed input"},
    {"js", "", "JSON.stringify", "", "", "string | undefined", "TypeError", "undefined for undefined, functions and symbols; TypeError for circular structures and BigInt"},
    {"js", "", "fetch", "", "", "Promise<Response>", "TypeError, AbortError", "resolves on every HTTP status (4xx and 5xx included: ok is false); rejects with TypeError on a network failure or an invalid URL, AbortError on abort; no timeout by default"},
    {"js", "", "setTimeout", "", "", "number", "", "the delay is a minimum, not a guarantee; the callback runs later on the event loop"},
    {"js", "", "encodeURIComponent", "", "", "string", "URIError", "URIError for a lone surrogate"},
    {"js", "", "decodeURIComponent", "", "", "string", "URIError", "URIError for malformed percent escapes"},
    {"js", "", "Promise.all", "", "", "Promise<T[]>", "", "rejects with the first rejection; the other promises keep running"},
    {"js", "", "Promise.allSettled", "", "", "Promise<PromiseSettledResult<T>[]>", "", "never rejects; each result must be checked for status rejected"},
    {"js", "", "Promise.race", "", "", "Promise<T>", "", "settles with the first promise to settle, including a rejection; never settles for an empty list"},
    {"js", "", "Reflect.getMetadata", "", "", "any", "TypeError", "undefined when no metadata is defined; needs the reflect-metadata polyfill"},
    {"js", "", "Reflect.getOwnMetadata", "", "", "any", "TypeError", "undefined when the target itself has no such metadata; inherited metadata is ignored"},
    {"js", "", "Object.keys", "", "", "string[]", "TypeError", "own enumerable string keys only; TypeError for null or undefined"},
    {"js", "", "Object.assign", "", "", "object", "TypeError", "copies shallowly and mutates the target; TypeError for a null target"},
    {"js", "", "Array.from", "", "", "T[]", "TypeError", "a shallow copy; TypeError for null or undefined"},
    {"js", "", "Array.isArray", "", "", "boolean", "", "false for typed arrays and array-like objects"},
    {"js", "", "structuredClone", "", "", "any", "DataCloneError", "a deep copy; DataCloneError for functions, DOM nodes and class instances lose their prototype"},
    // JavaScript: module paths.
    {"js", "", "fs.readFileSync", "fs", "", "string | Buffer", "Error", "blocks the event loop and reads the whole file; a Buffer unless an encoding is given; ENOENT for a missing file"},
    {"js", "", "fs.existsSync", "fs", "", "boolean", "", "never throws; the answer can be stale by the time the path is used"},
    {"js", "", "fs.promises.readFile", "fs", "", "Promise<string | Buffer>", "Error", "reads the whole file into memory; rejects with ENOENT for a missing file"},
    {"js", "", "fs.writeFileSync", "fs", "", "", "Error", "blocks the event loop; truncates and replaces the file, not atomically"},
    {"js", "", "path.join", "path", "", "string", "TypeError", "normalises .. segments, so joining outside input can escape the base folder"},
    {"js", "", "path.resolve", "path", "", "string", "TypeError", "an absolute later argument discards everything before it; relative results use the working directory"},
    {"js", "", "child_process.exec", "child_process", "", "ChildProcess", "", "runs through a shell: outside input allows command injection; output is buffered up to maxBuffer"},
    {"js", "", "child_process.execSync", "child_process", "", "string | Buffer", "Error", "blocks the event loop and runs through a shell; throws on a non-zero exit"},
    {"js", "", "child_process.spawn", "child_process", "", "ChildProcess", "", "failures arrive as an error event, not an exception; output must be read or the child can block"},
    // JavaScript: methods.
    {"js", "Response", "json", "", "", "Promise<any>", "SyntaxError, TypeError", "rejects with SyntaxError for a body that is not JSON; the body can be read only once"},
    {"js", "Response", "text", "", "", "Promise<string>", "TypeError", "reads the whole body; the body can be read only once"},
    {"js", "string", "replace", "", "", "string", "", "a string pattern replaces only the first occurrence; $ sequences in the replacement are special"},
    {"js", "string", "replaceAll", "", "", "string", "TypeError", "TypeError for a regular expression without the g flag"},
    {"js", "string", "split", "", "", "string[]", "", "an empty separator splits into UTF-16 code units, breaking surrogate pairs"},
    {"js", "string", "substring", "", "", "string", "", "swaps its arguments when start is greater than end and treats negatives as 0"},
    {"js", "string", "slice", "", "", "string", "", "negative indices count from the end; indices are UTF-16 code units"},
    {"js", "string", "at", "", "", "string | undefined", "", "undefined for an index out of range; negative indices count from the end"},
    {"js", "string", "localeCompare", "", "", "number", "RangeError", "the result depends on the runtime's locale unless one is given"},
    {"js", "Array", "find", "", "", "T | undefined", "", "undefined when no element matches"},
    {"js", "Array", "at", "", "", "T | undefined", "", "undefined for an index out of range; negative indices count from the end"},
    {"js", "Array", "indexOf", "", "", "number", "", "-1 when absent; uses strict equality, so NaN is never found"},
    {"js", "Array", "sort", "", "", "T[]", "", "sorts in place and returns the same array; without a comparator elements are compared as strings (10 before 9); undefined sorts last"},
    {"js", "Array", "splice", "", "", "T[]", "", "mutates the array and returns the removed elements"},
    {"js", "Array", "push", "", "", "number", "", "mutates the array and returns the new length, not the array"},
    {"js", "Array", "reverse", "", "", "T[]", "", "reverses in place and returns the same array"},
    {"js", "Map", "get", "", "", "V | undefined", "", "undefined for a missing key; keys compare by identity, so an equal object key is not found"},
    {"js", "Promise", "then", "", "", "Promise<U>", "", "an error thrown in the callback rejects the returned promise, which must be handled"},
    {"js", "Promise", "catch", "", "", "Promise<T | U>", "", "the returned promise resolves with the handler's value, hiding the failure from later steps"},
    // Go.
    {"go", "", "append", "", "", "[]T", "", "may write into the input's backing array when it has capacity, so a caller holding the same slice sees the new element; the returned slice must be used"},
    {"go", "", "close", "", "", "", "", "panics when the channel is nil or already closed; sending on a closed channel panics"},
    {"go", "", "os.ReadFile", "os", "", "([]byte, error)", "", "reads the whole file into memory; a *PathError for a missing path or a directory"},
    {"go", "", "os.Open", "os", "", "(*File, error)", "", "the file must be closed; opened read-only"},
    {"go", "", "os.WriteFile", "os", "", "error", "", "truncates and replaces the file, not atomically; the permission applies only when the file is created"},
    {"go", "", "os.Getenv", "os", "", "string", "", "an unset variable and an empty one both give \"\"; use LookupEnv to tell them apart"},
    {"go", "", "os.LookupEnv", "os", "", "(string, bool)", "", "false only when the variable is unset"},
    {"go", "", "os.Stat", "os", "", "(FileInfo, error)", "", "follows symlinks; a missing path gives an error that os.IsNotExist recognises"},
    {"go", "", "os.MkdirAll", "os", "", "error", "", "nil when the folder already exists; an error when a file stands in the way"},
    {"go", "", "io.ReadAll", "io", "", "([]byte, error)", "", "reads until EOF with no size bound; wrap the reader in a LimitReader for outside input"},
    {"go", "", "strconv.Atoi", "strconv", "", "(int, error)", "", "a *NumError for text that is not a base-10 integer or is out of range; surrounding space is an error"},
    {"go", "", "strconv.ParseInt", "strconv", "", "(int64, error)", "", "a *NumError with ErrRange returns the clamped value; base 0 accepts prefixes such as 0x"},
    {"go", "", "strconv.ParseFloat", "strconv", "", "(float64, error)", "", "accepts \"NaN\" and \"Inf\"; an out-of-range value returns ±Inf with an error"},
    {"go", "", "strings.Replace", "strings", "", "string", "", "a count below 0 replaces every occurrence; an empty old string inserts at every rune boundary"},
    {"go", "", "strings.ReplaceAll", "strings", "", "string", "", "an empty old string inserts the new text at every rune boundary"},
    {"go", "", "strings.Split", "strings", "", "[]string", "", "an empty input gives one empty element, not an empty slice; an empty separator splits into runes"},
    {"go", "", "strings.TrimSpace", "strings", "", "string", "", "removes Unicode white space at both ends only"},
    {"go", "", "filepath.Join", "path/filepath", "", "string", "", "cleans the result, so .. segments in outside input can escape the base folder"},
    {"go", "", "filepath.Clean", "path/filepath", "", "string", "", "purely lexical: symlinks are not resolved and a leading .. is kept"},
    {"go", "", "filepath.Abs", "path/filepath", "", "(string, error)", "", "uses the working directory and does not resolve symlinks"},
    {"go", "", "filepath.EvalSymlinks", "path/filepath", "", "(string, error)", "", "fails for a missing path; the result can change between the call and its use"},
    {"go", "", "json.Unmarshal", "encoding/json", "", "error", "", "unknown fields are ignored and missing ones keep their zero values; numbers in interface{} become float64"},
    {"go", "", "json.Marshal", "encoding/json", "", "([]byte, error)", "", "only exported fields are written; a nil slice is written as null; channels and functions fail"},
    {"go", "", "http.Get", "net/http", "", "(*Response, error)", "", "non-2xx statuses are not errors; the body must be closed; the default client has no timeout"},
    {"go", "", "url.Parse", "net/url", "", "(*URL, error)", "", "accepts almost any text, relative references included; check Scheme and Host"},
    {"go", "", "exec.Command", "os/exec", "", "*Cmd", "", "no shell is involved; the program is looked up on PATH when it has no separator"},
    {"go", "", "sort.Slice", "sort", "", "", "", "not stable; the less function must index the same slice that is sorted"},
    {"go", "", "time.Since", "time", "", "Duration", "", "uses the monotonic clock reading when the start time has one"},
    // Rust: paths.
    {"rust", "", "std.fs.read_to_string", "", "", "Result<String, io::Error>", "", "reads the whole file into a String with no size bound; Err for a missing path, a directory, a permission error or bytes that are not UTF-8 (InvalidData)"},
    {"rust", "", "std.fs.read", "", "", "Result<Vec<u8>, io::Error>", "", "reads the whole file into memory with no size bound"},
    {"rust", "", "std.fs.write", "", "", "Result<(), io::Error>", "", "truncates and replaces the file, not atomically"},
    {"rust", "", "std.fs.canonicalize", "", "", "Result<PathBuf, io::Error>", "", "fails for a missing path; resolves symlinks"},
    {"rust", "", "std.fs.metadata", "", "", "Result<Metadata, io::Error>", "", "follows symlinks; Err for a missing path"},
    {"rust", "", "std.fs.remove_file", "", "", "Result<(), io::Error>", "", "Err for a missing path or a directory"},
    {"rust", "", "std.fs.create_dir_all", "", "", "Result<(), io::Error>", "", "Ok when the folder already exists"},
    {"rust", "", "std.fs.File.open", "", "", "Result<File, io::Error>", "", "opens read-only; Err for a missing path"},
    {"rust", "", "std.env.var", "", "", "Result<String, VarError>", "", "Err both for an unset variable and for one that is not valid Unicode"},
    {"rust", "", "std.process.Command.new", "", "", "Command", "", "no shell is involved; the program runs only when spawned or its output is requested"},
    {"rust", "", "tokio.fs.read_to_string", "", "", "Result<String, io::Error>", "", "reads the whole file with no size bound; Err for bytes that are not UTF-8"},
    {"rust", "", "tokio.fs.read", "", "", "Result<Vec<u8>, io::Error>", "", "reads the whole file into memory with no size bound"},
    {"rust", "", "tokio.time.sleep", "", "", "Sleep", "", "does nothing until awaited; panics outside a runtime with a timer"},
    {"rust", "", "serde_json.from_str", "", "", "Result<T, serde_json::Error>", "", "the whole input is parsed into memory; Err for malformed JSON or a shape that does not match T"},
    {"rust", "", "String.from_utf8", "", "", "Result<String, FromUtf8Error>", "", "Err for invalid UTF-8; the bytes can be recovered from the error"},
    {"rust", "", "String.from_utf8_lossy", "", "", "Cow<str>", "", "replaces invalid sequences with U+FFFD silently"},
    // Rust: methods.
    {"rust", "Option", "unwrap", "", "", "T", "panic", "panics on None"},
    {"rust", "Option", "expect", "", "", "T", "panic", "panics on None with the given message"},
    {"rust", "Option", "unwrap_or", "", "", "T", "", "the default is evaluated eagerly"},
    {"rust", "Option", "unwrap_or_default", "", "", "T", "", "None becomes the type's default value, indistinguishable from a real default"},
    {"rust", "Option", "ok_or", "", "", "Result<T, E>", "", "the error value is evaluated eagerly"},
    {"rust", "Option", "map", "", "", "Option<U>", "", "the closure runs only for Some"},
    {"rust", "Option", "as_deref", "", "", "=deref", "", "Option<&Target> of the same presence: None stays None"},
    {"rust", "Option", "take", "", "", "=self", "", "moves the value out and leaves None in the receiver"},
    {"rust", "Option", "is_some", "", "", "bool", "", "checking then unwrapping separately invites a later panic; prefer matching"},
    {"rust", "Option", "is_none", "", "", "bool", "", "checking then unwrapping separately invites a later panic; prefer matching"},
    {"rust", "Result", "unwrap", "", "", "T", "panic", "panics on Err"},
    {"rust", "Result", "expect", "", "", "T", "panic", "panics on Err with the given message"},
    {"rust", "Result", "ok", "", "", "Option<T>", "", "discards the error"},
    {"rust", "Result", "map_err", "", "", "=self", "", "changes only the error; the Ok value passes unchanged"},
    {"rust", "Result", "map", "", "", "Result<U, E>", "", "the closure runs only for Ok"},
    {"rust", "Result", "and_then", "", "", "Result<U, E>", "", "the closure runs only for Ok and its error type must match"},
    {"rust", "Result", "unwrap_or", "", "", "T", "", "discards the error; the default is evaluated eagerly"},
    {"rust", "Result", "unwrap_or_default", "", "", "T", "", "discards the error and yields the type's default value"},
    {"rust", "Result", "is_ok", "", "", "bool", "", "checking then unwrapping separately invites a later panic"},
    {"rust", "Result", "is_err", "", "", "bool", "", "the error itself is not inspected"},
    {"rust", "str", "parse", "", "", "Result<F, F::Err>", "", "Err for text that does not parse; surrounding white space is an error"},
    {"rust", "str", "trim", "", "", "&str", "", "removes Unicode white space at both ends and borrows from the input"},
    {"rust", "str", "replace", "", "", "String", "", "replaces every occurrence and allocates a new String"},
    {"rust", "str", "split", "", "", "Split<'_, P>", "", "a lazy iterator; an empty input yields one empty part"},
    {"rust", "str", "starts_with", "", "", "bool", "", "an empty prefix always matches"},
    {"rust", "str", "len", "", "", "usize", "", "the length in bytes, not characters"},
    {"rust", "str", "strip_prefix", "", "", "Option<&str>", "", "None when the prefix is absent"},
    {"rust", "str", "to_string", "", "", "String", "", "allocates a copy"},
    {"rust", "str", "contains", "", "", "bool", "", "an empty pattern always matches"},
    {"rust", "str", "is_empty", "", "", "bool", "", "white space only is not empty"},
    {"rust", "Vec", "sort_by_key", "", "", "", "", "stable sort in place; the key function runs once per comparison"},
    {"rust", "Vec", "sort", "", "", "", "", "stable sort in place"},
    {"rust", "Vec", "sort_unstable", "", "", "", "", "sorts in place without keeping the order of equal elements"},
    {"rust", "Vec", "get", "", "", "Option<T>", "", "None when the index is out of range; never panics"},
    {"rust", "Vec", "remove", "", "", "T", "panic", "panics when the index is out of range; shifts every later element"},
    {"rust", "Vec", "truncate", "", "", "", "", "does nothing when the length is already shorter"},
    {"rust", "Vec", "first", "", "", "Option<&T>", "", "None for an empty vector"},
    {"rust", "Vec", "last", "", "", "Option<&T>", "", "None for an empty vector"},
    {"rust", "Vec", "push", "", "", "", "", "may reallocate, invalidating earlier references"},
    {"rust", "Vec", "retain", "", "", "", "", "removes in place every element for which the closure returns false"},
    {"rust", "Vec", "len", "", "", "usize", "", "the number of elements, not the capacity"},
    {"rust", "Path", "join", "", "", "PathBuf", "", "an absolute argument replaces the whole path, so outside input can escape the base folder"},
    {"rust", "Path", "starts_with", "", "", "bool", "", "compares whole components lexically; .. is not resolved"},
    {"rust", "Path", "exists", "", "", "bool", "", "false on permission errors and for broken symlinks; the answer can be stale"},
    {"rust", "Path", "is_file", "", "", "bool", "", "false when the path is missing or inaccessible; follows symlinks"},
    {"rust", "Path", "is_dir", "", "", "bool", "", "false when the path is missing or inaccessible; follows symlinks"},
    {"rust", "Path", "canonicalize", "", "", "Result<PathBuf, io::Error>", "", "fails for a missing path; resolves symlinks"},
    {"rust", "Path", "extension", "", "", "Option<&OsStr>", "", "None for no extension and for names like .bashrc"},
    {"rust", "Path", "file_name", "", "", "Option<&OsStr>", "", "None for a path ending in .."},
    {"rust", "Path", "parent", "", "", "Option<&Path>", "", "None for a root; Some(\"\") for a single relative component"},
    {"rust", "Path", "to_str", "", "", "Option<&str>", "", "None for a path that is not valid Unicode"},
    {"rust", "RwLock", "read", "", "", "LockResult<RwLockReadGuard<T>>", "", "Err when the lock is poisoned; a writer waiting can block new readers"},
    {"rust", "RwLock", "write", "", "", "LockResult<RwLockWriteGuard<T>>", "", "Err when the lock is poisoned; blocks until every reader is gone"},
    {"rust", "Mutex", "lock", "", "", "LockResult<MutexGuard<T>>", "", "Err when a holder panicked (poisoned); locking again in the same thread deadlocks"},
    {"rust", "Arc", "clone", "", "", "=self", "", "clones the pointer, not the value; both share one allocation"},
    {"rust", "HashMap", "get", "", "", "Option<&V>", "", "None for a missing key"},
    {"rust", "HashMap", "insert", "", "", "Option<V>", "", "replaces an existing value and returns the old one"},
    {"rust", "HashMap", "remove", "", "", "Option<V>", "", "None when the key was absent"},
    // Java: paths.
    {"java", "", "Integer.parseInt", "", "", "int", "NumberFormatException", "NumberFormatException for an empty string, surrounding whitespace, a sign-only string or a value outside int; a leading + or - is accepted"},
    {"java", "", "Integer.valueOf", "", "", "Integer", "NumberFormatException", "NumberFormatException for text that is not an int; small values are cached, so compare with equals"},
    {"java", "", "Long.parseLong", "", "", "long", "NumberFormatException", "NumberFormatException for text that is not a long, surrounding white space included"},
    {"java", "", "Double.parseDouble", "", "", "double", "NumberFormatException, NullPointerException", "accepts \"NaN\" and \"Infinity\"; NullPointerException for null"},
    {"java", "", "Boolean.parseBoolean", "", "", "boolean", "", "false for everything but \"true\" in any case, null included"},
    {"java", "", "Math.abs", "", "", "int", "", "Math.abs(Integer.MIN_VALUE) is negative"},
    {"java", "", "Math.max", "", "", "int", "", "NaN wins for floating-point arguments"},
    {"java", "", "Math.min", "", "", "int", "", "NaN wins for floating-point arguments"},
    {"java", "", "Math.toIntExact", "", "", "int", "ArithmeticException", "ArithmeticException when the value does not fit in an int"},
    {"java", "", "Objects.requireNonNull", "", "", "T", "NullPointerException", "NullPointerException for null"},
    {"java", "", "Objects.equals", "", "", "boolean", "", "true for two nulls; uses the first argument's equals"},
    {"java", "", "System.getenv", "", "", "String", "", "null when the variable is unset"},
    {"java", "", "System.getProperty", "", "", "String", "SecurityException, IllegalArgumentException", "null when the property is unset unless a default is given"},
    {"java", "", "String.format", "", "", "String", "IllegalFormatException", "uses the default locale, so decimal separators differ between machines"},
    {"java", "", "String.valueOf", "", "", "String", "", "String.valueOf(null Object) is the text \"null\""},
    {"java", "", "String.join", "", "", "String", "NullPointerException", "null elements are written as \"null\"; NullPointerException for a null delimiter"},
    {"java", "", "Thread.sleep", "", "", "", "InterruptedException", "InterruptedException clears the interrupt flag; restore it when catching"},
    {"java", "", "java.nio.file.Files.readAllBytes", "", "", "byte[]", "IOException, OutOfMemoryError", "reads the whole file into memory; files over 2 GB fail"},
    {"java", "", "java.nio.file.Files.readString", "", "", "String", "IOException, MalformedInputException", "reads the whole file as UTF-8; MalformedInputException for other encodings"},
    {"java", "", "java.nio.file.Files.exists", "", "", "boolean", "SecurityException", "false when existence cannot be determined; the answer can be stale"},
    {"java", "", "java.nio.file.Files.delete", "", "", "", "NoSuchFileException, DirectoryNotEmptyException, IOException", "NoSuchFileException for a missing file; use deleteIfExists to tolerate it"},
    {"java", "", "java.nio.file.Files.write", "", "", "Path", "IOException", "truncates and replaces the file by default, not atomically"},
    {"java", "", "java.nio.file.Paths.get", "", "", "Path", "InvalidPathException", "does not touch the file system; InvalidPathException for characters the platform rejects"},
    // Java: methods.
    {"java", "Path", "normalize", "", "", "Path", "", "purely lexical; a leading .. is kept"},
    {"java", "Path", "resolve", "", "", "Path", "InvalidPathException", "an absolute argument replaces the whole path, so outside input can escape the base folder"},
    {"java", "Path", "startsWith", "", "", "boolean", "", "compares whole components without normalising; .. is not resolved"},
    {"java", "Path", "toRealPath", "", "", "Path", "IOException", "fails for a missing path; resolves symlinks"},
    {"java", "Path", "toAbsolutePath", "", "", "Path", "IOError, SecurityException", "uses the working directory and does not normalise"},
    {"java", "Path", "getParent", "", "", "Path", "", "null for a root or a single relative component"},
    {"java", "Path", "getFileName", "", "", "Path", "", "null for a root"},
    {"java", "Path", "relativize", "", "", "Path", "IllegalArgumentException", "IllegalArgumentException when one path is absolute and the other is not"},
    {"java", "String", "replace", "", "", "String", "", "replaces every literal occurrence"},
    {"java", "String", "replaceAll", "", "", "String", "PatternSyntaxException", "the pattern is a regular expression and $ in the replacement is a group reference"},
    {"java", "String", "split", "", "", "String[]", "PatternSyntaxException", "the separator is a regular expression and trailing empty strings are dropped"},
    {"java", "String", "substring", "", "", "String", "IndexOutOfBoundsException", "IndexOutOfBoundsException for indices outside the string"},
    {"java", "String", "charAt", "", "", "char", "IndexOutOfBoundsException", "IndexOutOfBoundsException past the length; a char is a UTF-16 code unit"},
    {"java", "String", "indexOf", "", "", "int", "", "-1 when absent"},
    {"java", "String", "trim", "", "", "String", "", "removes only characters up to U+0020, not Unicode white space"},
    {"java", "String", "strip", "", "", "String", "", "removes Unicode white space at both ends"},
    {"java", "String", "isEmpty", "", "", "boolean", "", "white space only is not empty"},
    {"java", "String", "equals", "", "", "boolean", "", "case-sensitive; false for null"},
    {"java", "String", "toLowerCase", "", "", "String", "", "uses the default locale unless one is given (the Turkish dotless i)"},
    {"java", "String", "matches", "", "", "boolean", "PatternSyntaxException", "the whole string must match the regular expression"},
    {"java", "String", "startsWith", "", "", "boolean", "NullPointerException", "an empty prefix always matches"},
    {"java", "String", "getBytes", "", "", "byte[]", "", "uses the platform charset unless one is given"},
    {"java", "Optional", "get", "", "", "T", "NoSuchElementException", "NoSuchElementException when empty"},
    {"java", "Optional", "orElse", "", "", "T", "", "the fallback is evaluated eagerly and may be null"},
    {"java", "Optional", "orElseThrow", "", "", "T", "NoSuchElementException", "NoSuchElementException when empty unless a supplier is given"},
    {"java", "Optional", "isPresent", "", "", "boolean", "", "checking then calling get separately invites a later exception"},
    {"java", "Optional", "map", "", "", "Optional<U>", "", "a mapper returning null gives an empty Optional"},
    {"java", "List", "get", "", "", "E", "IndexOutOfBoundsException", "IndexOutOfBoundsException past the size; an element may be null"},
    {"java", "List", "remove", "", "", "E", "UnsupportedOperationException, IndexOutOfBoundsException", "remove(int) removes by index and remove(Object) by value; immutable lists throw"},
    {"java", "List", "add", "", "", "boolean", "UnsupportedOperationException", "immutable lists such as List.of throw UnsupportedOperationException"},
    {"java", "List", "subList", "", "", "List<E>", "IndexOutOfBoundsException", "a view of the list: changes show through and structural changes of the list invalidate it"},
    {"java", "List", "indexOf", "", "", "int", "", "-1 when absent; uses equals"},
    {"java", "Map", "get", "", "", "V", "", "null for a missing key (and for a key mapped to null)"},
    {"java", "Map", "put", "", "", "V", "UnsupportedOperationException", "returns the previous value or null; immutable maps throw"},
    {"java", "Map", "remove", "", "", "V", "UnsupportedOperationException", "returns the removed value or null"},
    {"java", "Map", "getOrDefault", "", "", "V", "", "a key mapped to null returns null, not the default"},
    {"java", "Map", "containsKey", "", "", "boolean", "", "checking then getting separately races under concurrent change"},
    {"java", "Map", "computeIfAbsent", "", "", "V", "ConcurrentModificationException", "a mapping function returning null stores nothing; must not change the map itself"},
};
// clang-format on

const std::set<std::string> kNullable = {
    "py|next", "py|json.loads", "py|json.load", "py|os.environ.get", "py|os.getenv", "py|re.match",
    "py|re.search", "py|m:dict.get", "py|m:dict.pop", "py|m:list.pop", "js|JSON.parse",
    "js|JSON.stringify", "js|Reflect.getMetadata", "js|Reflect.getOwnMetadata",
    "js|structuredClone", "js|m:Response.json", "js|m:string.at", "js|m:Array.find",
    "js|m:Array.at", "js|m:Map.get", "java|System.getenv", "java|System.getProperty",
    "java|m:Path.getParent", "java|m:Path.getFileName", "java|m:Optional.orElse",
    "java|m:List.get", "java|m:List.remove", "java|m:Map.get", "java|m:Map.put",
    "java|m:Map.remove", "java|m:Map.getOrDefault", "java|m:Map.computeIfAbsent"};

const std::set<std::string> kIO = {
    "py|open", "py|input", "py|json.load", "py|os.environ.get", "py|os.getenv",
    "py|os.path.exists", "py|os.remove", "py|os.makedirs", "py|subprocess.run", "py|Path.home",
    "py|Path.cwd", "py|m:Path.read_text", "py|m:Path.read_bytes", "py|m:Path.write_text",
    "py|m:Path.write_bytes", "py|m:Path.exists", "py|m:Path.is_file", "py|m:Path.is_dir",
    "py|m:Path.resolve", "py|m:Path.mkdir", "py|m:Path.unlink", "py|m:Path.open",
    "py|m:Path.iterdir", "js|fetch", "js|setTimeout", "js|fs.readFileSync", "js|fs.existsSync",
    "js|fs.promises.readFile", "js|fs.writeFileSync", "js|child_process.exec",
    "js|child_process.execSync", "js|child_process.spawn", "js|m:Response.json",
    "js|m:Response.text", "go|os.ReadFile", "go|os.Open", "go|os.WriteFile", "go|os.Getenv",
    "go|os.LookupEnv", "go|os.Stat", "go|os.MkdirAll", "go|io.ReadAll", "go|filepath.Abs",
    "go|filepath.EvalSymlinks", "go|http.Get", "go|time.Since", "rust|std.fs.read_to_string",
    "rust|std.fs.read", "rust|std.fs.write", "rust|std.fs.canonicalize", "rust|std.fs.metadata",
    "rust|std.fs.remove_file", "rust|std.fs.create_dir_all", "rust|std.fs.File.open",
    "rust|std.env.var", "rust|tokio.fs.read_to_string", "rust|tokio.fs.read",
    "rust|m:Path.exists", "rust|m:Path.is_file", "rust|m:Path.is_dir", "rust|m:Path.canonicalize",
    "java|System.getenv", "java|System.getProperty", "java|Thread.sleep",
    "java|java.nio.file.Files.readAllBytes", "java|java.nio.file.Files.readString",
    "java|java.nio.file.Files.exists", "java|java.nio.file.Files.delete",
    "java|java.nio.file.Files.write", "java|m:Path.toRealPath"};

const std::set<std::string> kUnbounded = {
    "py|input", "py|json.loads", "py|json.load", "py|json.dumps", "py|subprocess.run",
    "py|m:Path.read_text", "py|m:Path.read_bytes", "js|JSON.parse", "js|JSON.stringify",
    "js|structuredClone", "js|fs.readFileSync", "js|fs.promises.readFile", "js|child_process.exec",
    "js|child_process.execSync", "js|m:Response.json", "js|m:Response.text", "go|os.ReadFile",
    "go|io.ReadAll", "rust|std.fs.read_to_string", "rust|std.fs.read",
    "rust|tokio.fs.read_to_string", "rust|tokio.fs.read", "rust|serde_json.from_str",
    "java|java.nio.file.Files.readAllBytes", "java|java.nio.file.Files.readString"};

const std::set<std::string> kWrites = {
    "py|m:dict.pop", "py|m:dict.update", "py|m:list.pop", "py|m:list.remove", "py|m:list.sort",
    "js|m:Array.sort", "js|m:Array.splice", "js|m:Array.push", "js|m:Array.reverse",
    "rust|m:Option.take", "rust|m:Vec.sort_by_key", "rust|m:Vec.sort", "rust|m:Vec.sort_unstable",
    "rust|m:Vec.remove", "rust|m:Vec.truncate", "rust|m:Vec.push", "rust|m:Vec.retain",
    "rust|m:HashMap.insert", "rust|m:HashMap.remove", "java|m:List.remove", "java|m:List.add",
    "java|m:Map.put", "java|m:Map.remove", "java|m:Map.computeIfAbsent"};

std::string libraryOf(const Row& r) {
  std::string lang = r.lang, type = r.type, name = r.name, module = r.module;
  if (lang == "py") {
    if (!type.empty()) return (type == "Path" ? "pathlib.Path" : type) + "." + name;
    if (module.empty()) return "builtins." + name;
    if (module == "pathlib") return "pathlib." + name;
    return name;
  }
  if (lang == "js") {
    if (type.empty()) return name;
    if (type == "string") return "String.prototype." + name;
    if (type == "Response") return "Response." + name;
    return type + ".prototype." + name;
  }
  if (lang == "go") return module.empty() ? "builtin." + name : name;
  if (lang == "rust") {
    if (type.empty()) return base::ReplaceAll(name, ".", "::");
    if (type == "Vec" && (name == "sort_by_key" || name == "sort" || name == "sort_unstable" ||
                          name == "get" || name == "first" || name == "last" || name == "len"))
      return "slice::" + name;
    return type + "::" + name;
  }
  // java
  if (type.empty()) return base::HasPrefix(name, "java.") ? name : "java.lang." + name;
  if (type == "Path") return "java.nio.file.Path." + name;
  if (type == "String") return "java.lang.String." + name;
  return "java.util." + type + "." + name;
}

std::vector<Entry> build() {
  std::vector<Entry> out;
  for (const Row& r : kRows) {
    Entry e;
    e.Lang = r.lang;
    e.Type = r.type;
    e.Name = r.name;
    e.Module = r.module;
    e.Member = r.member;
    e.Library = libraryOf(r);
    e.Returns = r.returns;
    for (std::string_view part : base::Split(r.raises, ",")) {
      std::string_view t = base::TrimSpace(part);
      if (!t.empty()) e.Raises.emplace_back(t);
    }
    e.Semantics = r.semantics;
    std::string id = e.Lang + "|" + (e.Type.empty() ? e.Name : "m:" + e.Type + "." + e.Name);
    e.Nullable = kNullable.contains(id) ? "true" : "false";
    e.Effects = kIO.contains(id) ? "io" : "pure";
    e.Space = kUnbounded.contains(id) ? "unbounded" : "bounded";
    e.WritesParams = kWrites.contains(id);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string Entry::key() const {
  std::string k = Module;
  if (!Member.empty()) k += "." + Member;
  if (size_t dot = Name.find('.'); dot != std::string::npos) k += "." + Name.substr(dot + 1);
  return k;
}

const std::vector<Entry>& Table() {
  static const std::vector<Entry> table = build();
  return table;
}

}  // namespace tessivane::verify::libcontracts
