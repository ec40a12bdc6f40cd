// Observation of the chat client's HTTP traffic: requests in flight, request-error events, and
// bytes that arrive on idle pooled connections, coalesced into bursts.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/log.h"
#include "internal/llm/internal.h"

namespace tessivane::llm {

namespace {

using steady = std::chrono::steady_clock;
constexpr std::string_view kUnsolicitedPhrase =
    "Unsolicited response received on idle HTTP channel";
constexpr std::string_view kHTTPLibrary = "libcurl";

std::atomic<int64_t> gInFlight{0};

std::mutex gHandlerMu;
std::shared_ptr<const TransportEventHandler> gHandler;

// The process log: each chunk is one or more lines.
class processLogWriter : public LogWriter {
 public:
  void Write(std::string_view chunk) override {
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view line = chunk.substr(0, nl);
      base::LogLine(line);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
    }
  }
};

class enrichingWriter : public LogWriter {
 public:
  explicit enrichingWriter(std::shared_ptr<LogWriter> w) : inner_(std::move(w)) {}
  void Write(std::string_view chunk) override;
  const std::shared_ptr<LogWriter>& inner() const { return inner_; }

 private:
  std::shared_ptr<LogWriter> inner_;
};

std::mutex gLogMu;
std::shared_ptr<LogWriter> gLogOut;
std::once_flag gEnricherOnce;

// ---- idle bursts ----

struct burst {
  TransportEvent ev;
  int count = 0;
  std::set<uint64_t> conns;
  std::string prefix;
  std::shared_ptr<LogWriter> out;
  steady::time_point due;
};

struct burstState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<burst> cur;
  std::once_flag started;
  void ensureThread();
  void run();
};
burstState& bursts() {
  static burstState* b = new burstState();  // lives for the process; its thread never ends
  return *b;
}

void publishIdleBurst(burst b) {
  TransportEvent ev = b.ev;
  ev.Count = b.count;
  ev.Conns = static_cast<int>(b.conns.size());
  if (b.count > 1) {
    ev.Note += " (coalesced " + std::to_string(b.count) + " identical lines";
    if (ev.Conns > 0)
      ev.Note +=
          " from " + std::to_string(ev.Conns) + " connections; the fields above are the last one's";
    ev.Note += ")";
  }
  if (b.out) b.out->Write(b.prefix + detail::formatIdleLog(ev) + "\n");
  detail::emitTransportEvent(ev);
}

void burstState::ensureThread() {
  std::call_once(started, [this] { std::thread([this] { run(); }).detach(); });
}

void burstState::run() {
  std::unique_lock lk(mu);
  for (;;) {
    if (!cur) {
      cv.wait(lk);
      continue;
    }
    auto d = cur->due;
    cv.wait_until(lk, d);
    if (cur && cur->due == d && steady::now() >= d) {
      burst b = std::move(*cur);
      cur.reset();
      lk.unlock();
      publishIdleBurst(std::move(b));
      lk.lock();
    }
  }
}

bool sameIdleBurst(const TransportEvent& a, const TransportEvent& b) {
  return a.Class == b.Class && a.Status == b.Status && a.Host == b.Host &&
         a.Headerless == b.Headerless;
}

// ---- candidates ----

std::mutex gCandMu;
std::vector<std::string> gCandidates;
int gCandDropped = 0;

std::string dash(std::string_view s) {
  auto t = detail::TrimSpace(s);
  return t.empty() ? "-" : std::string(t);
}

}  // namespace

void enrichingWriter::Write(std::string_view chunk) {
  auto pos = chunk.find(kUnsolicitedPhrase);
  if (pos == std::string_view::npos) {
    inner_->Write(chunk);
    return;
  }
  std::string peek = detail::extractQuotedPeek(chunk).value_or("");
  auto snap = detail::connForCurrentTask();
  TransportEvent ev = detail::idleEvent(peek, snap ? &*snap : nullptr, steady::now());
  detail::noteIdleUnsolicited(std::move(ev), std::string(chunk.substr(0, pos)), inner_);
}

TransportEventHandler SetTransportEventHandler(TransportEventHandler handler) {
  std::lock_guard lk(gHandlerMu);
  auto prev = gHandler;
  gHandler = handler ? std::make_shared<const TransportEventHandler>(std::move(handler)) : nullptr;
  return prev ? *prev : TransportEventHandler{};
}

std::shared_ptr<LogWriter> WrapLogWriter(std::shared_ptr<LogWriter> w) {
  if (std::dynamic_pointer_cast<enrichingWriter>(w)) return w;
  if (!w) w = std::make_shared<processLogWriter>();
  return std::make_shared<enrichingWriter>(std::move(w));
}

void SetLogOutput(std::shared_ptr<LogWriter> w) {
  std::lock_guard lk(gLogMu);
  gLogOut = WrapLogWriter(std::move(w));
}

std::shared_ptr<LogWriter> LogOutput() {
  detail::ensureLogEnricher();
  std::lock_guard lk(gLogMu);
  return gLogOut;
}

void NoteHTTPClientCandidate(std::string_view nameIn, std::string_view baseURL) {
  std::string name(detail::TrimSpace(nameIn));
  std::string origin;
  {
    auto p = baseURL.find("://");
    if (p != std::string_view::npos && p > 0) {
      std::string_view scheme = baseURL.substr(0, p);
      std::string_view rest = baseURL.substr(p + 3);
      std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
      if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
      if (!host.empty()) origin = std::string(scheme) + "://" + std::string(host);
    }
  }
  std::string entry;
  if (!name.empty() && !origin.empty())
    entry = name + " -> " + origin;
  else
    entry = !name.empty() ? name : origin;
  if (entry.empty()) return;
  std::lock_guard lk(gCandMu);
  for (const auto& e : gCandidates)
    if (e == entry) return;
  if (gCandidates.size() >= 16) {
    gCandDropped++;
    return;
  }
  gCandidates.push_back(entry);
}

void NoteDevAssetProxyFromEnv(const std::function<std::string(std::string_view)>& lookup) {
  if (!lookup) return;
  std::string v(detail::TrimSpace(lookup("FRONTEND_DEVSERVER_URL")));
  if (!v.empty()) NoteHTTPClientCandidate("desktop dev asset proxy", v);
}

namespace detail {

void ensureLogEnricher() {
  std::call_once(gEnricherOnce, [] {
    std::lock_guard lk(gLogMu);
    if (!std::dynamic_pointer_cast<enrichingWriter>(gLogOut)) gLogOut = WrapLogWriter(gLogOut);
  });
}

void logLine(std::string_view line) {
  auto out = LogOutput();
  std::string s(line);
  s += '\n';
  out->Write(s);
}

int64_t inFlightRequests() {
  return gInFlight.load();
}

void emitTransportEvent(const TransportEvent& e) {
  std::shared_ptr<const TransportEventHandler> h;
  {
    std::lock_guard lk(gHandlerMu);
    h = gHandler;
  }
  if (h && *h) (*h)(e);
}

void observeRequest(std::string_view host, reqTraceState& st, std::string_view body,
                    std::string_view label, std::string_view model) {
  captureRequest(body, label, model);
  noteCloudflareRequestStart(host);
  gInFlight.fetch_add(1);
  st.label = std::string(label);
  st.model = std::string(model);
}

void observeHTTPResult(const HttpRequest* req, int status, std::string_view body,
                       const reqTraceState& st) {
  gInFlight.fetch_sub(1);
  if (!req) return;
  std::string host = hostOf(req->URL);
  if (host == "unknown") host.clear();
  noteCloudflareRequestEnd(host);
  if (status < 400) return;
  TransportEvent e;
  e.Kind = "request_http_error";
  e.Class = "request-error";
  e.Note = "provider returned this status for an in-flight Chat; this is a real request error";
  e.Status = status;
  e.Host = host;
  {
    auto p = req->URL.find("://");
    std::string_view rest = p == std::string::npos ? std::string_view(req->URL)
                                                   : std::string_view(req->URL).substr(p + 3);
    auto s = rest.find('/');
    std::string_view path = s == std::string_view::npos ? "" : rest.substr(s);
    path = path.substr(0, path.find_first_of("?#"));
    e.Path = std::string(path);
  }
  e.Method = req->Method;
  e.Model = st.model;
  e.Label = st.label;
  std::string snip(TrimSpace(body.substr(0, std::min<size_t>(body.size(), 500))));
  e.BodySnippet = snip.empty() ? "(empty body)" : snip;
  e.ALPN = st.alpn;
  e.Reused = st.reused;
  e.Remote = st.remote;
  e.InFlight = gInFlight.load();
  logLine(formatRequestErrorLog(e));
  emitTransportEvent(e);
}

std::string formatRequestErrorLog(const TransportEvent& e) {
  return "llm: provider HTTP error class=" + e.Class + " status=" + std::to_string(e.Status) +
         " host=" + dash(e.Host) + " path=" + dash(e.Path) + " model=" + dash(e.Model) +
         " label=" + dash(e.Label) + " alpn=" + dash(e.ALPN) +
         " reused=" + (e.Reused ? "true" : "false") + " body=" + dash(e.BodySnippet);
}

std::string roundDur(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return "0s";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  if (ms < std::chrono::seconds(1)) return std::to_string(ms.count()) + "ms";
  return FormatDuration(ms);
}

std::string redactPeek(std::string_view p) {
  if (p.empty()) return {};
  if (p.starts_with("HTTP/")) {
    std::string_view line = p.substr(0, p.find_first_of("\r\n"));
    return std::string(line.substr(0, std::min<size_t>(line.size(), 64)));
  }
  return "<" + std::to_string(p.size()) + " bytes, not an HTTP status line>";
}

int parseStatusFromPeek(std::string_view p) {
  if (!p.starts_with("HTTP/")) return 0;
  // second space-separated field
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < p.size() && fields.size() < 2) {
    while (i < p.size() && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) ++i;
    size_t j = i;
    while (j < p.size() && p[j] != ' ' && p[j] != '\t' && p[j] != '\r' && p[j] != '\n') ++j;
    if (j > i) fields.push_back(p.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 2) return 0;
  int v = 0;
  for (char c : fields[1]) {
    if (c < '0' || c > '9' || v > 100000) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool isHeaderlessHTTPResponse(std::string_view p) {
  auto i = p.find("\r\n");
  return i != std::string_view::npos && p.substr(i + 2).starts_with("\r\n");
}

std::optional<std::string> extractQuotedPeek(std::string_view chunk) {
  auto s = chunk.find("starting with ");
  if (s == std::string_view::npos) return std::nullopt;
  std::string_view rest = TrimSpace(chunk.substr(s + 14));
  auto e = rest.rfind("\";");
  if (e == std::string_view::npos) return std::nullopt;
  std::string_view q = rest.substr(0, e + 1);
  // Unquote a Go double-quoted string.
  if (q.size() >= 2 && q.front() == '"' && q.back() == '"') {
    std::string out;
    bool ok = true;
    for (size_t i = 1; i + 1 < q.size() && ok; ++i) {
      char c = q[i];
      if (c == '"') {
        ok = false;
        break;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i + 1 > q.size() - 1) {
        ok = false;
        break;
      }
      char n = q[i];
      switch (n) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case 'x': {
          if (i + 2 >= q.size() - 1 + 1) {
            ok = false;
            break;
          }
          auto hexv = [](char h) {
            return h >= '0' && h <= '9'   ? h - '0'
                   : h >= 'a' && h <= 'f' ? h - 'a' + 10
                   : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                          : -1;
          };
          int a = hexv(q[i + 1]), b = hexv(q[i + 2]);
          if (a < 0 || b < 0) {
            ok = false;
            break;
          }
          out += static_cast<char>(a * 16 + b);
          i += 2;
          break;
        }
        default:
          ok = false;
      }
    }
    if (ok) return out;
  }
  std::string t(q);
  if (!t.empty() && t.front() == '"') t.erase(0, 1);
  if (!t.empty() && t.back() == '"') t.pop_back();
  return t;
}

std::string registeredHTTPClientCandidates() {
  std::lock_guard lk(gCandMu);
  std::string out;
  for (size_t i = 0; i < gCandidates.size(); ++i) {
    if (i) out += "; ";
    out += gCandidates[i];
  }
  if (gCandDropped > 0) out += " (+" + std::to_string(gCandDropped) + " more not listed)";
  return out;
}

void resetCandidatesForTest() {
  std::lock_guard lk(gCandMu);
  gCandidates.clear();
  gCandDropped = 0;
}

TransportEvent idleEvent(std::string_view peek, const connSnapshot* c, steady::time_point now) {
  TransportEvent e;
  e.Kind = "idle_unsolicited_response";
  e.Status = parseStatusFromPeek(peek);
  e.Headerless = isHeaderlessHTTPResponse(peek);
  e.Peek = redactPeek(peek);
  e.PeekBytes = static_cast<int>(peek.size());
  e.InFlight = gInFlight.load();
  std::string lib(kHTTPLibrary);
  if (c) {
    e.Class = "llm-connection";
    e.ConnID = c->id;
    e.Host = c->dialAddr;
    e.Remote = c->remote;
    e.ALPN = c->alpn;
    e.ConnRequests = c->requests;
    e.ConnAge = now - c->dialTime;
    e.IdleFor = c->idleSince ? now - *c->idleSince : now - c->dialTime;
    std::string note = "arrived on LLM connection #" + std::to_string(c->id) + " to " +
                       dash(e.Host) + " (remote " + dash(e.Remote) +
                       ") while no request was outstanding on it";
    if (c->requests > 0 && c->last) {
      e.Method = c->last->method;
      e.Path = c->last->path;
      e.Model = c->last->model;
      e.Label = c->last->label;
      e.LastStatus = c->last->status;
      if (c->last->end != steady::time_point{}) e.LastEndedAgo = now - c->last->end;
      note += "; it carried " + std::to_string(c->requests) + " request(s), the last " +
              dash(e.Method) + " " + dash(e.Path) + " (label " + dash(e.Label) + ", model " +
              dash(e.Model) + ") answered " + std::to_string(e.LastStatus) + " and ended " +
              roundDur(e.LastEndedAgo) + " ago";
    } else {
      note += "; the connection never carried a request (open " + roundDur(e.ConnAge) + ")";
    }
    note +=
        "; " + lib + " closes the connection, and no request received these bytes as its response";
    e.Note = note;
  } else {
    e.Class = "unattributed-connection";
    e.Candidates = registeredHTTPClientCandidates();
    e.Note =
        "not an attributed LLM connection: no connection in the attributed LLM pool read these "
        "bytes, so the " +
        lib + " client that owns the connection, its host, and its last request are unknown";
    if (!e.Candidates.empty())
      e.Note += "; registered HTTP clients (candidates, not proof): " + e.Candidates;
    else
      e.Note += "; no HTTP client is registered as a candidate";
  }
  return e;
}

std::string formatIdleLog(const TransportEvent& e) {
  int count = e.Count < 1 ? 1 : e.Count;
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  if (e.Class == "unattributed-connection") {
    return "http: idle-conn unsolicited response class=" + e.Class +
           " status=" + std::to_string(e.Status) + " count=" + std::to_string(count) +
           " headerless=" + b(e.Headerless) + " peek=" + GoQuote(e.Peek) +
           " bytes=" + std::to_string(e.PeekBytes) + " llm_inflight=" + std::to_string(e.InFlight) +
           " candidates=" + GoQuote(e.Candidates.empty() ? "-" : e.Candidates) + " note=" + e.Note;
  }
  return "llm: idle-conn unsolicited response class=" + e.Class +
         " status=" + std::to_string(e.Status) + " count=" + std::to_string(count) +
         " conns=" + std::to_string(e.Conns) + " conn=#" + std::to_string(e.ConnID) +
         " host=" + dash(e.Host) + " remote=" + dash(e.Remote) + " alpn=" + dash(e.ALPN) +
         " requests_on_conn=" + std::to_string(e.ConnRequests) + " path=" + dash(e.Path) +
         " model=" + dash(e.Model) + " label=" + dash(e.Label) +
         " last_status=" + std::to_string(e.LastStatus) +
         " last_ended=" + roundDur(e.LastEndedAgo) + " idle_for=" + roundDur(e.IdleFor) +
         " conn_age=" + roundDur(e.ConnAge) + " llm_inflight=" + std::to_string(e.InFlight) +
         " headerless=" + b(e.Headerless) + " peek=" + GoQuote(e.Peek) +
         " bytes=" + std::to_string(e.PeekBytes) + " note=" + e.Note;
}

void noteIdleUnsolicited(TransportEvent ev, std::string prefix, std::shared_ptr<LogWriter> out) {
  auto& bs = bursts();
  bs.ensureThread();
  std::optional<burst> prev;
  {
    std::lock_guard lk(bs.mu);
    if (bs.cur && sameIdleBurst(bs.cur->ev, ev)) {
      bs.cur->count++;
      if (ev.ConnID) bs.cur->conns.insert(ev.ConnID);
      bs.cur->ev = std::move(ev);
      bs.cur->due = steady::now() + std::chrono::milliseconds(250);
      bs.cv.notify_all();
      return;
    }
    prev = std::move(bs.cur);
    burst b;
    b.count = 1;
    if (ev.ConnID) b.conns.insert(ev.ConnID);
    b.ev = std::move(ev);
    b.prefix = std::move(prefix);
    b.out = std::move(out);
    b.due = steady::now() + std::chrono::milliseconds(250);
    bs.cur = std::move(b);
    bs.cv.notify_all();
  }
  if (prev) publishIdleBurst(std::move(*prev));
}

void flushIdleBurstsForTest() {
  auto& bs = bursts();
  std::optional<burst> prev;
  {
    std::lock_guard lk(bs.mu);
    prev = std::move(bs.cur);
    bs.cur.reset();
  }
  if (prev) publishIdleBurst(std::move(*prev));
}

void reportIdleBytes(std::string_view peek, const connSnapshot& snap) {
  TransportEvent ev = idleEvent(peek, &snap, steady::now());
  std::shared_ptr<LogWriter> out = LogOutput();
  std::shared_ptr<LogWriter> inner = out;
  if (auto ew = std::dynamic_pointer_cast<enrichingWriter>(out)) inner = ew->inner();
  noteIdleUnsolicited(std::move(ev), std::string(), inner);
}

}  // namespace detail
}  // namespace tessivane::llm
