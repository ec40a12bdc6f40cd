// The shared HTTP transport: two libcurl connection pools (idle multi handles that keep their
// connections), routed by host, with counted connections bound to the request that uses them.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/base/http_client.h"
#include "internal/llm/internal.h"

namespace tessivane::llm {

namespace {

using steady = std::chrono::steady_clock;

std::mutex gHostsMu;
HostedEndpoints gHosts;

// ---- counted connections ----

struct countedConn {
  uint64_t id = 0;
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::string dialAddr;
  steady::time_point dialTime;
  std::atomic<uint64_t> owner{0};
  std::atomic<bool> wrote{false};
  std::atomic<bool> h2{false};
  std::atomic<bool> readerKnown{false};
  std::atomic<bool> idleReported{false};
  std::mutex mu;
  int localPort = -1;
  std::string peer;  // "ip:port" as the socket reports it
  std::string remote;
  std::string alpn;
  int requests = 0;
  std::optional<detail::connRequest> last;
  std::optional<steady::time_point> idleSince;
  std::vector<uint64_t> readers;  // guarded by the reader registry's mutex
};

std::atomic<uint64_t> gConnSeq{0};
std::atomic<uint64_t> gTokenSeq{0};

std::mutex gConnsMu;
std::unordered_map<curl_socket_t, std::shared_ptr<countedConn>> gConns;

// Reader registry: task (thread) identifier -> connection.
std::mutex gReadersMu;
std::unordered_map<uint64_t, std::shared_ptr<countedConn>> gReaders;
std::atomic<uint64_t> gThreadSeq{0};
uint64_t currentTaskID() {
  thread_local uint64_t id = ++gThreadSeq;
  return id;
}

void noteReader(const std::shared_ptr<countedConn>& c) {
  uint64_t t = currentTaskID();
  if (t == 0) return;
  std::lock_guard lk(gReadersMu);
  auto it = gReaders.find(t);
  if (it != gReaders.end() && it->second == c) return;
  gReaders[t] = c;
  c->readers.push_back(t);
}

void forgetReaders(const std::shared_ptr<countedConn>& c) {
  std::lock_guard lk(gReadersMu);
  for (uint64_t t : c->readers) {
    auto it = gReaders.find(t);
    if (it != gReaders.end() && it->second == c) gReaders.erase(it);
  }
  c->readers.clear();
}

detail::connSnapshot snapshot(countedConn& c) {
  detail::connSnapshot s;
  s.id = c.id;
  s.dialAddr = c.dialAddr;
  s.dialTime = c.dialTime;
  std::lock_guard lk(c.mu);
  s.remote = c.remote;
  s.alpn = c.alpn;
  s.requests = c.requests;
  s.last = c.last;
  s.idleSince = c.idleSince;
  return s;
}

int localPortOf(curl_socket_t fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

std::string peerOf(curl_socket_t fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char ip[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

// The counted connection with this local port and peer (the pair names one TCP connection).
std::shared_ptr<countedConn> connByEndpoints(int localPort, const std::string& peer) {
  std::lock_guard lk(gConnsMu);
  for (auto& [fd, c] : gConns) {
    std::lock_guard ck(c->mu);
    // A socket another request has opened but not yet connected has no port or peer yet: look
    // again next time instead of keeping the empty answer.
    if (c->localPort <= 0 || c->peer.empty()) {
      c->localPort = localPortOf(fd);
      c->peer = peerOf(fd);
    }
    if (c->localPort == localPort && c->peer == peer) return c;
  }
  return nullptr;
}

// ---- pools ----

// DNS answers and TLS sessions are shared by all transfers of a pool. Connections are not: libcurl
// does not support sharing one connection cache between concurrent threads, so each pool keeps
// multi handles instead, each with its own connections, and a request borrows one for its
// exchange.
struct shareHandle {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  shareHandle() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &shareHandle::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &shareHandle::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~shareHandle() { curl_share_cleanup(sh); }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<shareHandle*>(p)->locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<shareHandle*>(p)->locks[d].unlock();
  }
};

struct pool {
  static constexpr size_t kMaxIdleHandles = 512;
  bool shortIdle = false;
  long idleSeconds = 90;
  std::shared_ptr<shareHandle> share;
  std::mutex mu;
  uint64_t generation = 0;   // moves on when the idle connections are closed
  std::vector<CURLM*> idle;  // handles not in use, with the connections they keep

  // A handle for one exchange, and the generation it belongs to.
  std::pair<CURLM*, uint64_t> take() {
    uint64_t gen;
    {
      std::lock_guard lk(mu);
      gen = generation;
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return {m, gen};
      }
    }
    CURLM* m = curl_multi_init();
    // One exchange per connection at a time: a connection is never driven by two transfers.
    curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    return {m, gen};
  }
  // Returns a handle after its exchange; one taken before the idle connections were closed is
  // closed too (its connection went idle after that moment).
  void give(CURLM* m, uint64_t gen) {
    {
      std::lock_guard lk(mu);
      if (gen == generation && idle.size() < kMaxIdleHandles) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
  // Closes the idle connections now; requests that still run keep theirs until they end.
  void closeIdle() {
    std::vector<CURLM*> drop;
    {
      std::lock_guard lk(mu);
      ++generation;
      drop.swap(idle);
    }
    for (CURLM* m : drop) curl_multi_cleanup(m);
  }
};

std::atomic<int> gTransportSeq{0};

struct transport {
  pool longIdle;
  pool shortIdle;
  transport() {
    curl_global_init(CURL_GLOBAL_ALL);
    init(longIdle, false, 90);
    init(shortIdle, true, 3);
  }
  static void init(pool& p, bool shortIdle, long idle) {
    p.shortIdle = shortIdle;
    p.idleSeconds = idle;
    p.share = std::make_shared<shareHandle>();
    int n = ++gTransportSeq;
    detail::logLine("[llm] transport created #" + std::to_string(n) +
                    " (idle=" + detail::FormatDuration(std::chrono::seconds(idle)) +
                    ") \xE2\x80\x94 expected total is 2 for the process");
  }
};

transport& sharedTransport() {
  detail::ensureLogEnricher();
  // Lives for the whole process and is never destroyed: requests on detached threads may still
  // use it while the process exits.
  static transport* const t = new transport;
  return *t;
}

// ---- CDN release ----

struct cdnRelease {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  std::optional<steady::time_point> due;
  std::once_flag started;
  void ensureThread() {
    std::call_once(started, [this] { std::thread([this] { run(); }).detach(); });
  }
  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      if (!due) {
        cv.wait(lk);
        continue;
      }
      auto d = *due;
      cv.wait_until(lk, d);
      if (due && *due == d && steady::now() >= d) {
        due.reset();
        if (inFlight == 0) {
          lk.unlock();
          sharedTransport().shortIdle.closeIdle();
          lk.lock();
        }
      }
    }
  }
};
cdnRelease& cdn() {
  static cdnRelease* c = new cdnRelease();  // lives for the process; its thread never ends
  return *c;
}

std::string hostWithoutPort(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.front() == '[') {
    auto e = h.find(']');
    return detail::ToLower(e == std::string::npos ? h : h.substr(1, e - 1));
  }
  auto c = h.rfind(':');
  if (c != std::string::npos && h.find(':') == c) h.resize(c);
  return detail::ToLower(h);
}

// ---- per-request state ----

struct exchange {
  const base::Context* ctx = nullptr;
  const detail::HttpRequest* req = nullptr;
  detail::HttpSink* sink = nullptr;
  detail::reqTraceState* trace = nullptr;
  std::string dialAddr;
  std::string host, path;
  uint64_t token = 0;
  std::string label, model;
  std::shared_ptr<countedConn> conn;
  std::mutex bindMu;
  detail::HttpResponseHead head;
  bool inHeaders = true;
  bool headDone = false;
  bool stopped = false;
  CURL* easy = nullptr;
};

thread_local std::string tlsAttrLabel, tlsAttrModel;
thread_local bool tlsAttrSet = false;

curl_socket_t openSocket(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* ex = static_cast<exchange*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  auto c = std::make_shared<countedConn>();
  c->id = ++gConnSeq;
  c->fd = fd;
  c->dialAddr = ex->dialAddr;
  c->dialTime = steady::now();
  std::lock_guard lk(gConnsMu);
  gConns[fd] = std::move(c);
  return fd;
}

int closeSocket(void*, curl_socket_t fd) {
  std::shared_ptr<countedConn> c;
  {
    std::lock_guard lk(gConnsMu);
    auto it = gConns.find(fd);
    if (it != gConns.end()) {
      c = it->second;
      gConns.erase(it);
    }
  }
  if (c) {
    // Bytes that sit unread on a connection nobody holds arrived while it was idle.
    if (c->owner.load() == 0 && !c->h2.load() && !c->idleReported.load()) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 && !c->idleReported.exchange(true))
        detail::reportIdleBytes(std::string_view(buf, static_cast<size_t>(n)), snapshot(*c));
    }
    forgetReaders(c);
  }
  return ::close(fd);
}

// Before a request may reuse a pooled HTTP/1.x connection to `dialAddr`, looks for bytes that
// arrived on it while it was idle. Such a connection is reported and shut down, so the transfer
// that would pick it finds it dead and dials afresh instead of reading the stray bytes as its
// reply.
void probeIdleConnections(const std::string& dialAddr) {
  std::vector<std::shared_ptr<countedConn>> idle;
  {
    std::lock_guard lk(gConnsMu);
    for (auto& [fd, c] : gConns)
      if (c->dialAddr == dialAddr && c->owner.load() == 0 && !c->h2.load() &&
          !c->idleReported.load())
        idle.push_back(c);
  }
  for (auto& c : idle) {
    {
      std::lock_guard lk(c->mu);
      if (c->requests == 0) continue;  // still being set up by its first request
    }
    char buf[4096];
    ssize_t n = 0;
    {
      // Under the table's mutex the socket cannot be closed (and its number reused) meanwhile.
      std::lock_guard lk(gConnsMu);
      auto it = gConns.find(c->fd);
      if (it == gConns.end() || it->second != c) continue;
      n = ::recv(c->fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
      // A request that took the connection since the list was made may be reading its own reply.
      if (n <= 0 || c->owner.load() != 0) continue;
      if (c->idleReported.exchange(true)) continue;
      ::shutdown(c->fd, SHUT_RDWR);
    }
    detail::reportIdleBytes(std::string_view(buf, static_cast<size_t>(n)), snapshot(*c));
  }
}

// The connection is established or reused and the request is about to go out.
int prereq(void* clientp, char* primaryIP, char*, int primaryPort, int localPort) {
  auto* ex = static_cast<exchange*>(clientp);
  std::string ip = primaryIP ? primaryIP : "";
  auto c = connByEndpoints(localPort, ip + ":" + std::to_string(primaryPort));
  std::string remote = ip + ":" + std::to_string(primaryPort);
  if (remote.find(':') != remote.rfind(':'))
    remote = "[" + std::string(primaryIP) + "]:" + std::to_string(primaryPort);
  bool reused = false;
  if (c) {
    {
      std::lock_guard lk(ex->bindMu);
      ex->conn = c;
    }
    {
      std::lock_guard lk(c->mu);
      reused = c->requests > 0;
      c->requests++;
      c->remote = remote;
      detail::connRequest r;
      r.token = ex->token;
      r.method = ex->req->Method;
      r.host = ex->host;
      r.path = ex->path;
      r.label = ex->label;
      r.model = ex->model;
      r.start = steady::now();
      c->last = r;
    }
    c->wrote.store(false);
    c->owner.store(ex->token);
  }
  if (ex->trace) {
    ex->trace->reused = reused;
    ex->trace->remote = remote;
  }
  return CURL_PREREQFUNC_OK;
}

void noteHeadFacts(exchange* ex) {
  long ver = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_HTTP_VERSION, &ver);
  bool tls = ex->req->URL.starts_with("https://") || ex->req->URL.starts_with("HTTPS://");
  std::string alpn;
  if (ver == CURL_HTTP_VERSION_2_0)
    alpn = "h2";
  else if (tls)
    alpn = "http/1.1";
  std::shared_ptr<countedConn> c;
  {
    std::lock_guard lk(ex->bindMu);
    c = ex->conn;
  }
  if (c) {
    c->wrote.store(true);
    {
      std::lock_guard lk(c->mu);
      if (!alpn.empty()) c->alpn = alpn;
    }
    if (alpn == "h2") c->h2.store(true);
  }
  if (ex->trace && !alpn.empty()) ex->trace->alpn = alpn;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<exchange*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->head = {};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos)
      ex->head.Status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    if (ex->head.Status >= 200 || ex->head.Status == 0) {
      if (!ex->headDone) {
        ex->headDone = true;
        noteHeadFacts(ex);
        if (ex->sink->OnHead) ex->sink->OnHead(ex->head);
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    ex->head.Headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(detail::TrimSpace(line.substr(colon + 1))));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<exchange*>(p);
  size_t len = size * n;
  if (!ex->headDone) {
    ex->headDone = true;
    noteHeadFacts(ex);
    if (ex->sink->OnHead) ex->sink->OnHead(ex->head);
  }
  if (ex->stopped) return 0;
  if (ex->sink->OnBody && !ex->sink->OnBody(std::string_view(data, len))) {
    ex->stopped = true;
    return 0;
  }
  return len;
}

void splitURL(std::string_view url, std::string& hostport, std::string& host, std::string& path,
              bool& tls) {
  tls = detail::ToLower(url.substr(0, 8)) == "https://";
  auto p = url.find("://");
  std::string_view rest = p == std::string_view::npos ? url : url.substr(p + 3);
  auto end = rest.find_first_of("/?#");
  host = std::string(rest.substr(0, end));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  if (path.empty()) path = "/";
  hostport = host;
  bool hasPort = false;
  if (!host.empty() && host.front() == '[')
    hasPort = host.find("]:") != std::string::npos;
  else
    hasPort = host.find(':') != std::string::npos;
  if (!hasPort) hostport += tls ? ":443" : ":80";
}

std::mutex gClientsMu;
std::map<int64_t, int> gClients;
std::atomic<int> gClientSeq{0};

}  // namespace

void SetHostedEndpoints(HostedEndpoints h) {
  std::lock_guard lk(gHostsMu);
  gHosts = std::move(h);
}
HostedEndpoints GetHostedEndpoints() {
  std::lock_guard lk(gHostsMu);
  return gHosts;
}

void CloseCloudflareIdleConnections() {
  {
    std::lock_guard lk(cdn().mu);
    cdn().due.reset();
  }
  sharedTransport().shortIdle.closeIdle();
}

WithConnAttribution::WithConnAttribution(std::string label, std::string model)
    : prevLabel_(tlsAttrLabel), prevModel_(tlsAttrModel), prevSet_(tlsAttrSet) {
  tlsAttrLabel = std::move(label);
  tlsAttrModel = std::move(model);
  tlsAttrSet = true;
}
WithConnAttribution::~WithConnAttribution() {
  tlsAttrLabel = prevLabel_;
  tlsAttrModel = prevModel_;
  tlsAttrSet = prevSet_;
}

namespace {
detail::HttpRequest fromBase(const base::HttpRequest& r) {
  detail::HttpRequest out;
  out.Method = r.method;
  out.URL = r.url;
  for (const auto& [k, v] : r.headers) out.Headers.emplace_back(k, v);
  out.Body = r.body;
  out.Timeout = r.timeout.count() > 0 ? r.timeout : std::chrono::milliseconds(0);
  return out;
}
base::HttpHeaders toBase(const detail::HeaderList& h) {
  base::HttpHeaders out;
  for (const auto& [k, v] : h) out.Add(k, v);
  return out;
}
}  // namespace

base::Status SharedTransportStream(const base::Context& ctx, const base::HttpRequest& req,
                                   base::HttpHeadersCallback onHeaders,
                                   base::HttpChunkCallback onChunk) {
  detail::HttpRequest r = fromBase(req);
  bool stop = false;
  detail::HttpSink sink;
  sink.OnHead = [&](const detail::HttpResponseHead& h) {
    if (onHeaders && !onHeaders(h.Status, toBase(h.Headers))) stop = true;
  };
  sink.OnBody = [&](std::string_view piece) { return !stop && (!onChunk || onChunk(piece)); };
  detail::HttpOutcome out = detail::RoundTrip(ctx, r, sink, nullptr);
  if (out.Err) return std::unexpected(*out.Err);
  return base::Ok();
}

base::Result<base::HttpResponse> SharedTransportDo(const base::Context& ctx,
                                                   const base::HttpRequest& req) {
  base::HttpResponse resp;
  bool tooLarge = false;
  auto st = SharedTransportStream(
      ctx, req,
      [&](int status, const base::HttpHeaders& h) {
        resp.status = status;
        resp.headers = h;
        return true;
      },
      [&](std::string_view piece) {
        if (req.max_response_bytes && resp.body.size() + piece.size() > req.max_response_bytes) {
          tooLarge = true;
          return false;
        }
        resp.body.append(piece);
        return true;
      });
  if (!st) return std::unexpected(st.error());
  // A body over the limit fails the request rather than coming back cut short.
  if (tooLarge)
    return base::Fail("response body exceeds " + std::to_string(req.max_response_bytes) + " bytes");
  return resp;
}

namespace detail {

std::string HttpResponseHead::Header(std::string_view name) const {
  std::string l = ToLower(name);
  for (const auto& [k, v] : Headers)
    if (ToLower(k) == l) return v;
  return {};
}

bool shortIdleHost(std::string_view host) {
  std::string h = hostWithoutPort(host);
  if (h.empty()) return false;
  auto hosts = GetHostedEndpoints();
  return (!hosts.EndpointHost.empty() && h == ToLower(TrimSpace(hosts.EndpointHost))) ||
         (!hosts.GatewayHost.empty() && h == ToLower(TrimSpace(hosts.GatewayHost)));
}

void noteCloudflareRequestStart(std::string_view host) {
  if (!shortIdleHost(host)) return;
  auto& c = cdn();
  std::lock_guard lk(c.mu);
  c.due.reset();
  c.inFlight++;
}

void noteCloudflareRequestEnd(std::string_view host) {
  if (!shortIdleHost(host)) return;
  auto& c = cdn();
  c.ensureThread();
  std::lock_guard lk(c.mu);
  if (c.inFlight > 0) c.inFlight--;
  if (c.inFlight > 0) return;
  c.due = steady::now() + std::chrono::milliseconds(400);
  c.cv.notify_all();
}

std::optional<connSnapshot> connForCurrentTask() {
  std::shared_ptr<countedConn> c;
  {
    std::lock_guard lk(gReadersMu);
    auto it = gReaders.find(currentTaskID());
    if (it == gReaders.end()) return std::nullopt;
    c = it->second;
  }
  return snapshot(*c);
}

int openConnectionCount(std::string_view dialAddr) {
  std::lock_guard lk(gConnsMu);
  int n = 0;
  for (auto& [fd, c] : gConns)
    if (c->dialAddr == dialAddr) ++n;
  return n;
}

int cachedClientCount() {
  std::lock_guard lk(gClientsMu);
  return static_cast<int>(gClients.size());
}

void httpClientFor(std::chrono::milliseconds timeout) {
  ensureLogEnricher();
  int n = 0, total = 0;
  {
    std::lock_guard lk(gClientsMu);
    if (gClients.contains(timeout.count())) return;
    n = ++gClientSeq;
    gClients[timeout.count()] = n;
    total = static_cast<int>(gClients.size());
  }
  logLine("[llm] http client created #" + std::to_string(n) + " (timeout=" +
          FormatDuration(timeout) + ", " + std::to_string(total) + " distinct timeouts cached)");
}

HttpOutcome RoundTrip(const base::Context& ctx, const HttpRequest& req, HttpSink& sink,
                      reqTraceState* trace) {
  HttpOutcome out;
  transport& t = sharedTransport();
  httpClientFor(req.Timeout);
  if (auto err = ctx.Err()) {
    out.Err = *err;
    return out;
  }

  // A header that would split the request (a line break in a key or an extra header) is refused
  // before anything is sent.
  if (auto why = invalidHeaderReason(req.Headers)) {
    std::string verb = req.Method == "POST" ? "Post" : req.Method == "GET" ? "Get" : req.Method;
    out.Err = base::Error(verb + " " + GoQuote(base::RedactUrl(req.URL)) + ": " + *why);
    return out;
  }

  exchange ex;
  ex.ctx = &ctx;
  ex.req = &req;
  ex.sink = &sink;
  ex.trace = trace;
  bool tls = false;
  splitURL(req.URL, ex.dialAddr, ex.host, ex.path, tls);
  ex.token = ++gTokenSeq;
  if (trace) {
    ex.label = trace->label;
    ex.model = trace->model;
  } else if (tlsAttrSet) {
    ex.label = tlsAttrLabel;
    ex.model = tlsAttrModel;
  }
  probeIdleConnections(ex.dialAddr);
  pool& pl = shortIdleHost(ex.host) ? t.shortIdle : t.longIdle;

  CURL* easy = curl_easy_init();
  if (!easy) {
    out.Err = base::Error("curl: cannot create a transfer handle");
    return out;
  }
  ex.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, pl.share->sh);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, pl.idleSeconds);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   pl.shortIdle ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  if (pl.shortIdle) curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // A proxy's answer to CONNECT is not the reply: only the origin's head reaches the sink.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Proxies follow the environment with Go's rules (an empty proxy means a direct connection).
  std::string proxy =
      base::ProxyFromEnvironment(req.URL, [](const std::string& k) -> std::optional<std::string> {
        const char* v = std::getenv(k.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
      });
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (req.Method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  } else if (req.Method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  auto [multi, generation] = pl.take();
  curl_multi_add_handle(multi, easy);
  std::optional<base::Error> cancelled;
  CURLcode result = CURLE_OK;
  {
    base::ContextCallback wake(ctx, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int msgs = 0;
      bool done = false;
      while (CURLMsg* m = curl_multi_info_read(multi, &msgs)) {
        if (m->msg == CURLMSG_DONE) {
          result = m->data.result;
          done = true;
        }
      }
      if (done) break;
      if (auto err = ctx.Err()) {
        cancelled = *err;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (auto err = ctx.Err()) {
        cancelled = *err;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);

  // The connection goes back to idle (or was closed) now that the exchange is over.
  std::shared_ptr<countedConn> c;
  {
    std::lock_guard lk(ex.bindMu);
    c = ex.conn;
  }
  if (c) {
    if (!c->readerKnown.exchange(true)) noteReader(c);
    {
      std::lock_guard lk(c->mu);
      if (c->last && c->last->token == ex.token) {
        if (ex.headDone) c->last->status = ex.head.Status;
        c->last->end = steady::now();
        c->idleSince = c->last->end;
      }
    }
    uint64_t tok = ex.token;
    c->owner.compare_exchange_strong(tok, 0);
  }
  curl_easy_cleanup(easy);
  pl.give(multi, generation);

  out.HeadReceived = ex.headDone;
  if (cancelled) {
    out.Err = *cancelled;
    return out;
  }
  if (result == CURLE_OK || (ex.stopped && result == CURLE_WRITE_ERROR)) return out;
  std::string msg = curl_easy_strerror(result);
  if (errbuf[0]) msg = errbuf;
  if (result == CURLE_OPERATION_TIMEDOUT)
    msg = "context deadline exceeded (Client.Timeout exceeded: " + msg + ")";
  std::string verb = req.Method == "POST" ? "Post" : req.Method == "GET" ? "Get" : req.Method;
  // The URL is shown without credentials, query or fragment.
  out.Err = base::Error(verb + " " + GoQuote(base::RedactUrl(req.URL)) + ": " + msg);
  return out;
}

}  // namespace detail
}  // namespace tessivane::llm
