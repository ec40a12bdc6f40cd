#include "internal/verify/decl_facts.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "internal/base/strings.h"

namespace tessivane::verify {

namespace {

constexpr std::string_view kGoShared[] = {
    "context.Context",
    "io.Reader",
    "io.Writer",
    "io.Closer",
    "io.ReadCloser",
    "io.WriteCloser",
    "io.ReadWriter",
    "io.ReadWriteCloser",
    "io.ReadSeeker",
    "io.ReadSeekCloser",
    "io.ReaderAt",
    "io.WriterAt",
    "io.WriterTo",
    "io.ReaderFrom",
    "io.ByteReader",
    "io.ByteWriter",
    "io.ByteScanner",
    "io.RuneReader",
    "io.RuneScanner",
    "io.StringWriter",
    "io.Seeker",
    "fs.FS",
    "fs.File",
    "fs.FileInfo",
    "fs.DirEntry",
    "fs.ReadDirFS",
    "fs.ReadFileFS",
    "os.FileInfo",
    "os.DirEntry",
    "os.Signal",
    "fmt.Stringer",
    "fmt.State",
    "fmt.Formatter",
    "http.Handler",
    "http.ResponseWriter",
    "http.RoundTripper",
    "http.CookieJar",
    "http.FileSystem",
    "http.Flusher",
    "http.Hijacker",
    "sort.Interface",
    "sync.Locker",
    "reflect.Type",
    "encoding.TextMarshaler",
    "encoding.TextUnmarshaler",
    "encoding.BinaryMarshaler",
    "encoding.BinaryUnmarshaler",
    "json.Marshaler",
    "json.Unmarshaler",
    "hash.Hash",
    "hash.Hash32",
    "hash.Hash64",
    "net.Conn",
    "net.Listener",
    "net.Addr",
    "net.Error",
    "heap.Interface",
    "slog.Handler",
    "slog.LogValuer",
    "testing.TB",
    "flag.Value",
    "crypto.Signer",
    "crypto.PrivateKey",
    "crypto.PublicKey",
    "sql.Scanner",
    "sql.Result",
    "driver.Valuer",
    "image.Image",
    "color.Color",
    "error",
    "any",
    "http.Header",
    "url.Values",
    "json.RawMessage",
    "net.IP",
    "net.IPMask",
    "mail.Header",
    "textproto.MIMEHeader",
    "http.HandlerFunc",
    "template.FuncMap",
    "sort.IntSlice",
    "sort.StringSlice",
    "sort.Float64Slice",
    "context.CancelFunc",
    "context.CancelCauseFunc",
};

constexpr std::string_view kGoPointer[] = {
    "unsafe.Pointer",
};

constexpr std::string_view kGoValue[] = {
    "time.Time",         "time.Duration",    "time.Month",      "time.Weekday",
    "time.Location",     "bytes.Buffer",     "strings.Builder", "strings.Reader",
    "bytes.Reader",      "url.URL",          "http.Request",    "http.Client",
    "http.Server",       "http.Cookie",      "http.Response",   "http.Transport",
    "os.File",           "os.ProcAttr",      "os.Process",      "os.ProcessState",
    "sync.Mutex",        "sync.RWMutex",     "sync.WaitGroup",  "sync.Once",
    "sync.Cond",         "regexp.Regexp",    "big.Int",         "big.Float",
    "big.Rat",           "sql.DB",           "sql.Tx",          "sql.Rows",
    "sql.Row",           "sql.Stmt",         "sql.NullString",  "sql.NullInt64",
    "sql.NullInt32",     "sql.NullBool",     "sql.NullFloat64", "sql.NullTime",
    "template.Template", "json.Decoder",     "json.Encoder",    "bufio.Reader",
    "bufio.Writer",      "bufio.Scanner",    "exec.Cmd",        "tls.Config",
    "tls.Conn",          "x509.Certificate", "net.TCPAddr",     "net.UDPAddr",
    "net.IPNet",         "netip.Addr",       "netip.AddrPort",  "netip.Prefix",
    "atomic.Int64",      "atomic.Int32",     "atomic.Uint64",   "atomic.Uint32",
    "atomic.Bool",       "atomic.Value",     "slog.Logger",     "log.Logger",
    "rand.Rand",         "image.Rectangle",  "image.Point",     "color.RGBA",
    "color.NRGBA",       "testing.T",        "testing.B",       "testing.M",
    "errgroup.Group",
};

constexpr std::string_view kJsShared[] = {
    "Headers",
    "Request",
    "Response",
    "AbortSignal",
    "AbortController",
    "URL",
    "URLSearchParams",
    "Blob",
    "File",
    "FileList",
    "FormData",
    "ReadableStream",
    "WritableStream",
    "TransformStream",
    "ReadableStreamDefaultReader",
    "ReadableStreamDefaultController",
    "ArrayBuffer",
    "SharedArrayBuffer",
    "DataView",
    "Int8Array",
    "Uint8Array",
    "Uint8ClampedArray",
    "Int16Array",
    "Uint16Array",
    "Int32Array",
    "Uint32Array",
    "Float32Array",
    "Float64Array",
    "BigInt64Array",
    "BigUint64Array",
    "Buffer",
    "Date",
    "RegExp",
    "Error",
    "TypeError",
    "RangeError",
    "SyntaxError",
    "ReferenceError",
    "EvalError",
    "URIError",
    "AggregateError",
    "DOMException",
    "Map",
    "Set",
    "WeakMap",
    "WeakSet",
    "WeakRef",
    "Promise",
    "Array",
    "Function",
    "Proxy",
    "Iterator",
    "Iterable",
    "IterableIterator",
    "AsyncIterable",
    "AsyncIterator",
    "AsyncIterableIterator",
    "Generator",
    "AsyncGenerator",
    "EventTarget",
    "Event",
    "CustomEvent",
    "MessageEvent",
    "ErrorEvent",
    "CloseEvent",
    "KeyboardEvent",
    "MouseEvent",
    "PointerEvent",
    "FocusEvent",
    "InputEvent",
    "DragEvent",
    "TouchEvent",
    "WheelEvent",
    "ClipboardEvent",
    "SubmitEvent",
    "UIEvent",
    "ProgressEvent",
    "PopStateEvent",
    "HashChangeEvent",
    "StorageEvent",
    "BeforeUnloadEvent",
    "MessagePort",
    "MessageChannel",
    "BroadcastChannel",
    "Worker",
    "WebSocket",
    "XMLHttpRequest",
    "Element",
    "HTMLElement",
    "HTMLDivElement",
    "HTMLInputElement",
    "HTMLButtonElement",
    "HTMLCanvasElement",
    "HTMLTextAreaElement",
    "HTMLSelectElement",
    "HTMLFormElement",
    "HTMLAnchorElement",
    "HTMLImageElement",
    "HTMLSpanElement",
    "HTMLIFrameElement",
    "HTMLVideoElement",
    "HTMLAudioElement",
    "HTMLTableElement",
    "HTMLLabelElement",
    "HTMLParagraphElement",
    "HTMLPreElement",
    "HTMLUListElement",
    "HTMLOListElement",
    "HTMLLIElement",
    "HTMLHeadingElement",
    "HTMLLinkElement",
    "HTMLScriptElement",
    "HTMLStyleElement",
    "HTMLTemplateElement",
    "HTMLDialogElement",
    "HTMLDetailsElement",
    "SVGElement",
    "SVGSVGElement",
    "Document",
    "DocumentFragment",
    "ShadowRoot",
    "Navigator",
    "NodeList",
    "HTMLCollection",
    "CSSStyleDeclaration",
    "DataTransfer",
    "TouchList",
    "TextEncoder",
    "TextDecoder",
    "Crypto",
    "CryptoKey",
    "SubtleCrypto",
    "ImageData",
    "ImageBitmap",
    "Path2D",
    "CanvasRenderingContext2D",
    "OffscreenCanvas",
    "WebGLRenderingContext",
    "WebGL2RenderingContext",
    "IntersectionObserver",
    "MutationObserver",
    "ResizeObserver",
    "PerformanceObserver",
    "MediaStream",
    "MediaStreamTrack",
    "AudioContext",
    "AudioBuffer",
    "Animation",
    "Selection",
    "DOMRect",
    "DOMParser",
    "XMLSerializer",
    "EventEmitter",
    "Readable",
    "Writable",
    "Duplex",
    "Transform",
    "PassThrough",
    "IncomingMessage",
    "ServerResponse",
    "ClientRequest",
    "ChildProcess",
    "ChildProcessWithoutNullStreams",
    "Dirent",
    "FileHandle",
    "WriteStream",
    "ReadStream",
    "NodeJS.ProcessEnv",
    "NodeJS.Timeout",
    "NodeJS.Timer",
    "NodeJS.Immediate",
    "NodeJS.ErrnoException",
    "NodeJS.EventEmitter",
    "NodeJS.ReadableStream",
    "NodeJS.WritableStream",
    "NodeJS.ReadWriteStream",
    "NodeJS.Process",
    "NodeJS.Dict",
    "JSX.Element",
};

constexpr std::string_view kJsReadOnly[] = {
    "DOMRectReadOnly",
    "DOMPointReadOnly",
    "DOMMatrixReadOnly",
};

constexpr std::string_view kJsValue[] = {
    "String", "Number", "Boolean", "Symbol", "BigInt",
};

constexpr std::string_view kPyValue[] = {
    "Path",
    "PurePath",
    "PosixPath",
    "WindowsPath",
    "PurePosixPath",
    "PureWindowsPath",
    "pathlib.Path",
    "pathlib.PurePath",
    "datetime",
    "date",
    "time",
    "timedelta",
    "timezone",
    "datetime.datetime",
    "datetime.date",
    "datetime.time",
    "datetime.timedelta",
    "datetime.timezone",
    "Decimal",
    "decimal.Decimal",
    "Fraction",
    "fractions.Fraction",
    "UUID",
    "uuid.UUID",
    "Pattern",
    "re.Pattern",
    "Match",
    "re.Match",
    "Enum",
    "IntEnum",
    "StrEnum",
    "Flag",
    "IntFlag",
    "enum.Enum",
    "enum.IntEnum",
    "enum.StrEnum",
    "enum.Flag",
    "enum.IntFlag",
    "IPv4Address",
    "IPv6Address",
    "IPv4Network",
    "IPv6Network",
    "IPv4Interface",
    "IPv6Interface",
    "ipaddress.IPv4Address",
    "ipaddress.IPv6Address",
    "ipaddress.IPv4Network",
    "ipaddress.IPv6Network",
};

constexpr std::string_view kPyShared[] = {
    "ArgumentParser",
    "argparse.ArgumentParser",
    "Namespace",
    "argparse.Namespace",
    "Logger",
    "logging.Logger",
    "logging.Handler",
    "logging.LogRecord",
    "Thread",
    "threading.Thread",
    "threading.Lock",
    "threading.RLock",
    "threading.Event",
    "threading.Condition",
    "threading.Semaphore",
    "queue.Queue",
    "asyncio.Queue",
    "asyncio.Event",
    "asyncio.Lock",
    "asyncio.Semaphore",
    "asyncio.Task",
    "asyncio.Future",
    "asyncio.AbstractEventLoop",
    "AbstractEventLoop",
    "concurrent.futures.Future",
    "concurrent.futures.Executor",
    "ThreadPoolExecutor",
    "ProcessPoolExecutor",
    "Popen",
    "subprocess.Popen",
    "multiprocessing.Process",
    "multiprocessing.Queue",
    "sqlite3.Connection",
    "sqlite3.Cursor",
    "socket.socket",
    "TextIO",
    "BinaryIO",
    "IO",
    "TextIOWrapper",
    "BytesIO",
    "StringIO",
    "io.BytesIO",
    "io.StringIO",
    "io.TextIOWrapper",
    "io.BufferedReader",
    "io.BufferedWriter",
    "Random",
    "random.Random",
    "ModuleType",
    "types.ModuleType",
    "TracebackType",
    "types.TracebackType",
    "FrameType",
    "types.FrameType",
    "xml.etree.ElementTree.Element",
    "ET.Element",
    "ElementTree.Element",
    "http.client.HTTPResponse",
    "HTTPResponse",
    "collections.deque",
    "collections.defaultdict",
    "collections.OrderedDict",
    "collections.Counter",
    "collections.ChainMap",
};

constexpr std::array<std::string_view, 21> kGoValueTypeNames = {
    "bool", "string",  "int",     "int8",      "int16",      "int32",     "int64",
    "uint", "uint8",   "uint16",  "uint32",    "uint64",     "uintptr",   "byte",
    "rune", "float32", "float64", "complex64", "complex128", "time.Time", "time.Duration"};
constexpr std::array<std::string_view, 9> kTsValueTypeNames = {
    "string", "number", "boolean", "bigint", "symbol", "undefined", "null", "void", "never"};
constexpr std::array<std::string_view, 14> kImmutableBases = {
    "int",  "str",     "float",   "bytes",   "tuple",     "Tuple",     "Enum",
    "Flag", "IntEnum", "IntFlag", "StrEnum", "FrozenSet", "frozenset", "NamedTuple"};

template <typename C>
bool In(std::string_view s, const C& set) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

const RE2& DeclModifiers() {
  static const RE2* re =
      new RE2(R"(^(?:(?:export|declare|abstract|default|const|final|public)\s+)+)");
  return *re;
}

// The first line of a declaration, trimmed, without its leading modifiers.
std::string FirstLine(std::string_view decl) {
  std::string_view t = base::TrimSpace(decl);
  t = base::TrimSpace(t.substr(0, t.find('\n')));
  std::string line(t);
  RE2::Replace(&line, DeclModifiers(), "");
  return line;
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view w : base::Fields(s)) out.emplace_back(w);
  return out;
}

std::string Join(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool isLiteralType(std::string_view t) {
  if (t == "true" || t == "false") return true;
  if (!t.empty() && (t[0] == '"' || t[0] == '\'' || t[0] == '`')) return true;
  std::string_view digits = t;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty() && !t.empty()) return false;
  if (t.empty()) return false;
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::optional<std::string> typeExprPassing(std::string_view expr) {
  std::string_view t = base::TrimSpace(TrimRight(base::TrimSpace(expr), ";{"));
  if (t.empty()) return std::nullopt;
  if (StartsWith(t, "struct")) return "value";
  if (StartsWith(t, "interface")) return "reference";
  if (StartsWith(t, "*")) return "pointer";
  static constexpr std::string_view kRef[] = {
      "map[",     "[]",        "chan ",          "<-chan",       "chan<-",       "func(",
      "{",        "(",         "Array<",         "Record<",      "Map<",         "Set<",
      "WeakMap<", "WeakSet<",  "Promise<",       "Partial<",     "Required<",    "Pick<",
      "Omit<",    "Readonly<", "ReadonlyArray<", "ReadonlyMap<", "ReadonlySet<", "readonly "};
  for (auto p : kRef)
    if (StartsWith(t, p)) return "reference";
  if (EndsWith(t, "[]") || t.find("=>") != std::string_view::npos) return "reference";
  if (StartsWith(t, "[")) return "value";
  for (std::string_view part : base::Split(t, "|")) {
    part = base::TrimSpace(part);
    if (part.empty()) continue;
    if (!In(part, kGoValueTypeNames) && !In(part, kTsValueTypeNames) && !isLiteralType(part))
      return std::nullopt;
  }
  return "value";
}

bool immutableClassBases(std::string_view text) {
  size_t open = text.find('(');
  if (open == std::string_view::npos) return false;
  size_t close = text.rfind(')');
  std::string_view inner = close != std::string_view::npos && close > open
                               ? text.substr(open + 1, close - open - 1)
                               : text.substr(open + 1);
  for (std::string_view base : base::Split(inner, ",")) {
    base = base::TrimSpace(base);
    base = base.substr(0, base.find('['));
    size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) base = base.substr(dot + 1);
    if (In(base, kImmutableBases)) return true;
  }
  return false;
}

std::optional<std::string> declAliasExpr(std::string_view decl) {
  std::string line = FirstLine(decl);
  if (!StartsWith(line, "type ")) return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return std::string(base::TrimSpace(TrimRight(base::TrimSpace(line.substr(eq + 1)), ";")));
}

bool readonlyTypeExpr(std::string_view t) {
  t = base::TrimSpace(t);
  for (auto p : {"readonly ", "Readonly<", "ReadonlyArray<", "ReadonlyMap<", "ReadonlySet<"})
    if (StartsWith(t, p)) return true;
  return false;
}

using Table = std::map<std::string_view, BuiltinFacts>;

Table MakeTable(std::initializer_list<std::pair<const std::string_view*, size_t>> groups,
                std::initializer_list<BuiltinFacts> facts) {
  Table t;
  auto f = facts.begin();
  for (const auto& [names, n] : groups) {
    for (size_t i = 0; i < n; ++i) t.emplace(names[i], *f);
    ++f;
  }
  return t;
}

const BuiltinFacts kShared{"reference", "true"};
const BuiltinFacts kReadOnly{"reference", "false"};
const BuiltinFacts kCopied{"value", "false"};
const BuiltinFacts kPointer{"pointer", "true"};

}  // namespace

std::optional<std::string> DeclPassing(std::string_view decl) {
  std::string line = FirstLine(decl);
  if (StartsWith(line, "type ")) {
    std::vector<std::string> w = Words(base::TrimSpace(std::string_view(line).substr(5)));
    if (w.size() < 2) return std::nullopt;
    if (w[1] == "=") {
      if (w.size() < 3) return std::nullopt;
      return typeExprPassing(Join(w, 2));
    }
    if (StartsWith(w[1], "=")) return typeExprPassing(Join(w, 1).substr(1));
    return typeExprPassing(Join(w, 1));
  }
  if (StartsWith(line, "interface ")) return "reference";
  if (StartsWith(line, "class ")) return immutableClassBases(line) ? "value" : "reference";
  if (StartsWith(line, "enum ")) return "value";
  return std::nullopt;
}

std::optional<std::string> DeclWritable(std::string_view decl) {
  auto passing = DeclPassing(decl);
  if (!passing) return std::nullopt;
  if (auto alias = declAliasExpr(decl); alias && readonlyTypeExpr(*alias)) return "false";
  const std::string& p = *passing;
  if (p == "value" || p == "shared_ref") return "false";
  if (p == "pointer" || p == "reference" || p == "mutable_ref") return "true";
  return "unknown";
}

std::optional<BuiltinFacts> BuiltinTypeFacts(std::string_view lang, std::string_view type_name) {
  static const Table* go = new Table(MakeTable({{kGoShared, std::size(kGoShared)},
                                                {kGoPointer, std::size(kGoPointer)},
                                                {kGoValue, std::size(kGoValue)}},
                                               {kShared, kPointer, kCopied}));
  static const Table* js = new Table(MakeTable({{kJsShared, std::size(kJsShared)},
                                                {kJsReadOnly, std::size(kJsReadOnly)},
                                                {kJsValue, std::size(kJsValue)}},
                                               {kShared, kReadOnly, kCopied}));
  static const Table* py = new Table(MakeTable(
      {{kPyValue, std::size(kPyValue)}, {kPyShared, std::size(kPyShared)}}, {kCopied, kShared}));
  std::string_view name = base::TrimSpace(type_name);
  if (name.empty()) return std::nullopt;
  const Table* t = lang == "go" ? go : lang == "js" ? js : lang == "py" ? py : nullptr;
  if (!t) return std::nullopt;
  auto it = t->find(name);
  if (it == t->end()) return std::nullopt;
  return it->second;
}

}  // namespace tessivane::verify
