#include "internal/base/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tessivane::base {

namespace {

std::atomic<uint64_t> g_next_conn_id{1};
std::atomic<uint64_t> g_next_request_token{1};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// "Get", "Post": the operation name of an error text.
std::string OpName(std::string_view method) {
  std::string op = LowerAscii(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

Error HttpError(HttpErrorKind kind, std::string text) {
  return Error::WithDetail(std::move(text), std::make_shared<HttpErrorDetail>(kind));
}

// Splits "scheme://[user@]host[:port]/..." into lower-case scheme, host (brackets removed) and
// port text. Returns false when the URL has no scheme or host.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

bool SplitUrl(std::string_view url, UrlParts& out) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  out.scheme = LowerAscii(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return false;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = LowerAscii(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      out.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      out.host = LowerAscii(authority.substr(0, colon));
      out.port = std::string(authority.substr(colon + 1));
    } else {
      out.host = LowerAscii(authority);
    }
  }
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : out.scheme == "http" ? "80" : "";
  return !out.host.empty();
}

// ---- IP helpers for NO_PROXY ----

struct IpAddr {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

std::optional<IpAddr> ParseIp(std::string_view text) {
  std::string s(text);
  IpAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address compares as IPv4.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IpAddr& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), one, 16) == 0;
}

bool PrefixMatch(const IpAddr& net, int bits, const IpAddr& ip) {
  if (net.family != ip.family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(net.bytes.data(), ip.bytes.data(), full) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}

bool NoProxyMatches(std::string_view no_proxy, const std::string& host, const std::string& port) {
  auto ip = ParseIp(host);
  size_t pos = 0;
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = LowerAscii(TrimSpace(no_proxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // CIDR
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIp(std::string_view(entry).substr(0, slash));
      std::string bits_text = entry.substr(slash + 1);
      if (net && ip && !bits_text.empty() && bits_text.size() <= 3 &&
          bits_text.find_first_not_of("0123456789") == std::string::npos) {
        int bits = std::stoi(bits_text);
        int max_bits = net->family == AF_INET ? 32 : 128;
        // A CIDR written in IPv4 form keeps IPv4 semantics even if parsing mapped it.
        if (bits <= max_bits && PrefixMatch(*net, bits, *ip)) return true;
      }
      continue;
    }
    std::string phost = entry, pport;
    if (!entry.empty() && entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      phost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') pport = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      phost = entry.substr(0, colon);
      pport = entry.substr(colon + 1);
      if (phost.empty()) continue;
    }
    if (auto pip = ParseIp(phost)) {
      if (ip && pip->family == ip->family && pip->bytes == ip->bytes &&
          (pport.empty() || pport == port))
        return true;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool match_host = false;
    if (phost.front() != '.') {
      match_host = true;
      phost.insert(phost.begin(), '.');
    }
    if (host.ends_with(phost) || (match_host && host == std::string_view(phost).substr(1)))
      if (pport.empty() || pport == port) return true;
  }
  return false;
}

// curl names a proxy it cannot use in full ("Unsupported proxy scheme for 'x://user:pw@host'"):
// `text` with the proxy's user information taken out, or `fallback` when it still shows up.
std::string WithoutProxyCredentials(std::string text, const std::string& proxy,
                                    std::string_view fallback) {
  size_t sep = proxy.find("://");
  size_t start = sep == std::string::npos ? 0 : sep + 3;
  size_t end = std::min(proxy.find_first_of("/?#", start), proxy.size());
  size_t at = std::string_view(proxy).substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return text;
  std::string userinfo = proxy.substr(start, at);
  std::string redacted = proxy.substr(0, start) + proxy.substr(start + at + 1);
  for (size_t pos; (pos = text.find(proxy)) != std::string::npos;)
    text.replace(pos, proxy.size(), redacted);
  if (!userinfo.empty() && text.find(userinfo) != std::string::npos) return std::string(fallback);
  return text;
}

std::optional<std::string> EnvAny(const EnvLookup& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = getenv(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// ---- transfer state ----

struct ConnRecord {
  HttpConnInfo info;
  int fd = -1;
  const void* owner = nullptr;  // the transfer handle whose connection cache holds it
  bool is_unix = false;
  bool announced = false;
  HttpConnTotals totals;
};

struct Transfer;

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(un->sun_path, strnlen(un->sun_path, std::min(max, sizeof un->sun_path)));
  }
  return {};
}

}  // namespace

std::optional<HttpErrorKind> HttpErrorKindOf(const Error& err) {
  if (auto* d = err.As<HttpErrorDetail>()) return d->kind;
  return std::nullopt;
}

std::string RedactUrl(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  auto sep = u.find("://");
  if (sep == std::string_view::npos) return std::string(u);
  size_t auth_start = sep + 3;
  size_t auth_end = u.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = u.size();
  std::string_view authority = u.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  return std::string(u.substr(0, auth_start)) + std::string(authority.substr(at + 1)) +
         std::string(u.substr(auth_end));
}

std::string ProxyFromEnvironment(std::string_view url, const EnvLookup& getenv) {
  UrlParts parts;
  if (!getenv || !SplitUrl(url, parts)) return {};
  std::optional<std::string> proxy;
  if (parts.scheme == "https")
    proxy = EnvAny(getenv, "HTTPS_PROXY", "https_proxy");
  else if (parts.scheme == "http")
    proxy = EnvAny(getenv, "HTTP_PROXY", "http_proxy");
  if (!proxy) return {};
  if (parts.host == "localhost") return {};
  if (auto ip = ParseIp(parts.host); ip && IsLoopback(*ip)) return {};
  if (auto no_proxy = EnvAny(getenv, "NO_PROXY", "no_proxy"))
    if (NoProxyMatches(*no_proxy, parts.host, parts.port)) return {};
  std::string p = std::string(TrimSpace(*proxy));
  if (p.find("://") == std::string::npos) p = "http://" + p;
  // Go's socks5 proxies resolve names on the proxy's side.
  if (p.starts_with("socks5://")) p = "socks5h://" + p.substr(9);
  return p;
}

// ---------------------------------------------------------------------------------------------

struct HttpClient::Impl {
  struct Handle {
    Impl* impl = nullptr;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    ~Handle() {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
  };

  explicit Impl(HttpClientOptions o) : options(std::move(o)) {
    GlobalInit();
    if (!options.getenv)
      options.getenv = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      };
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::ShareLock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::ShareUnlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    {
      std::lock_guard lock(pool_mu);
      idle.clear();  // closes pooled connections (close hooks run here)
    }
    curl_share_cleanup(share);
  }

  static void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->share_mu[static_cast<size_t>(data) % self->share_mu.size()].lock();
  }
  static void ShareUnlock(CURL*, curl_lock_data data, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->share_mu[static_cast<size_t>(data) % self->share_mu.size()].unlock();
  }

  std::unique_ptr<Handle> Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->impl = this;
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void Release(std::unique_ptr<Handle> h) {
    std::unique_ptr<Handle> drop;
    {
      std::lock_guard lock(pool_mu);
      if (idle.size() < options.max_idle_handles)
        idle.push_back(std::move(h));
      else
        drop = std::move(h);
    }
    // `drop` is destroyed outside the lock: closing its connections runs hooks.
  }

  void CloseIdle() {
    std::vector<std::unique_ptr<Handle>> drop;
    {
      std::lock_guard lock(pool_mu);
      drop.swap(idle);
    }
  }

  // Socket callbacks (all transfers of this client).
  static curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
  static int CloseSocket(void* clientp, curl_socket_t fd);

  Status Perform(const Context& ctx, const HttpRequest& req, Transfer& t);

  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, 8> share_mu;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Handle>> idle;
  std::mutex conn_mu;
  std::unordered_map<curl_socket_t, std::shared_ptr<ConnRecord>> conns;
};

namespace {

struct Transfer {
  HttpClient::Impl* impl = nullptr;
  const void* owner = nullptr;
  std::string unix_path;
  CURL* easy = nullptr;
  bool follow_redirects = true;
  HttpHeadersCallback on_headers;
  HttpChunkCallback on_chunk;
  // Do mode: collect the body here.
  std::string* body = nullptr;
  size_t max_body = 0;

  int status = 0;
  HttpHeaders headers;
  bool headers_delivered = false;
  bool stopped_by_caller = false;
  bool too_large = false;
  bool got_response = false;
  std::string proto;

  std::shared_ptr<ConnRecord> conn;
  HttpConnUse use;
  bool started = false;
};

size_t HeaderCallback(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (trailers never start so): normally the first of the exchange, or the
    // target of a redirect curl followed.
    t->headers_delivered = false;
    t->headers = HttpHeaders();
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      if (code.size() == 3 &&
          std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        t->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    }
    return n;
  }
  if (t->headers_delivered) return n;  // trailers
  if (line.empty()) {
    if (t->status >= 100 && t->status < 200 && t->status != 101) return n;
    // curl follows any 3xx but 304 that names a Location; that response is not the final one.
    if (t->follow_redirects && t->status >= 300 && t->status < 400 && t->status != 304 &&
        t->headers.Has("Location"))
      return n;
    t->headers_delivered = true;
    t->got_response = true;
    if (t->on_headers && !t->on_headers(t->status, t->headers)) {
      t->stopped_by_caller = true;
      return 0;
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!t->headers.empty()) {
      HttpHeaders folded;
      const auto& fields = t->headers.fields();
      for (size_t i = 0; i + 1 < fields.size(); ++i) folded.Add(fields[i].first, fields[i].second);
      folded.Add(fields.back().first, fields.back().second + " " + std::string(TrimSpace(line)));
      t->headers = std::move(folded);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->headers.Add(std::string(TrimSpace(line.substr(0, colon))),
                 std::string(TrimSpace(line.substr(colon + 1))));
  return n;
}

size_t WriteCallback(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  if (!t->headers_delivered) {
    // A response without a head we saw (should not happen); deliver what we have.
    t->headers_delivered = true;
    t->got_response = true;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<int>(code);
    if (t->on_headers && !t->on_headers(t->status, t->headers)) {
      t->stopped_by_caller = true;
      return 0;
    }
  }
  if (t->body) {
    if (t->max_body && t->body->size() + n > t->max_body) {
      t->too_large = true;
      return 0;
    }
    t->body->append(data, n);
    return n;
  }
  if (t->on_chunk && !t->on_chunk(std::string_view(data, n))) {
    t->stopped_by_caller = true;
    return 0;
  }
  return n;
}

std::string LocalText(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return {};
  std::string text = SockaddrText(reinterpret_cast<sockaddr*>(&local), len);
  return text.ends_with(":0") ? std::string() : text;
}

// The connection a transfer is about to use. curl reports it only by addresses: a TCP
// connection is found by its local address, a unix socket connection by its path among the
// connections of the same transfer handle.
std::shared_ptr<ConnRecord> FindConn(HttpClient::Impl* impl, const void* owner,
                                     std::string_view local_ip, int local_port,
                                     std::string_view unix_path);

int PrereqCallback(void* clientp, char* /*primary_ip*/, char* local_ip, int /*primary_port*/,
                   int local_port) {
  auto* t = static_cast<Transfer*>(clientp);
  std::shared_ptr<ConnRecord> rec =
      FindConn(t->impl, t->owner, local_ip ? local_ip : "", local_port, t->unix_path);
  if (!rec) return CURL_PREREQFUNC_OK;
  const auto& hooks = t->impl->options.hooks;
  if (t->started && hooks.on_request_end) {
    // A redirect: the previous hop is over.
    hooks.on_request_end(t->use, HttpConnTraffic{});
  }
  bool is_new = false;
  {
    std::lock_guard lock(t->impl->conn_mu);
    if (!rec->announced) {
      rec->announced = true;
      is_new = true;
    }
    t->use.reused = rec->totals.requests > 0;
    rec->totals.requests++;
    t->use.conn = rec->info;
  }
  t->conn = rec;
  t->started = true;
  if (is_new && hooks.on_connect) hooks.on_connect(rec->info);
  if (hooks.on_request_start) hooks.on_request_start(t->use);
  return CURL_PREREQFUNC_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Wakes a transfer loop from the thread that ends its context.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

std::string ErrnoText(long err) {
  std::string s = std::strerror(static_cast<int>(err));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

namespace {
std::shared_ptr<ConnRecord> FindConn(HttpClient::Impl* impl, const void* owner,
                                     std::string_view local_ip, int local_port,
                                     std::string_view unix_path) {
  std::string want;
  if (unix_path.empty()) {
    if (local_ip.empty() || local_port == 0) return nullptr;
    want = local_ip.find(':') != std::string_view::npos ? "[" + std::string(local_ip) + "]"
                                                        : std::string(local_ip);
    want += ":" + std::to_string(local_port);
  }
  std::lock_guard lock(impl->conn_mu);
  std::shared_ptr<ConnRecord> found;
  for (auto& [fd, rec] : impl->conns) {
    if (!unix_path.empty()) {
      if (rec->is_unix && rec->owner == owner && rec->info.remote_address == unix_path &&
          (!found || rec->info.id > found->info.id))
        found = rec;
      continue;
    }
    if (rec->is_unix) continue;
    if (rec->info.local_address.empty()) rec->info.local_address = LocalText(rec->fd);
    if (rec->info.local_address == want) return rec;
  }
  return found;
}
}  // namespace

curl_socket_t HttpClient::Impl::OpenSocket(void* clientp, curlsocktype purpose,
                                           curl_sockaddr* addr) {
  auto* handle = static_cast<Handle*>(clientp);
  Impl* self = handle->impl;
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    auto rec = std::make_shared<ConnRecord>();
    rec->info.id = g_next_conn_id.fetch_add(1);
    rec->info.remote_address = SockaddrText(&addr->addr, addr->addrlen);
    rec->fd = fd;
    rec->owner = handle;
    rec->is_unix = addr->family == AF_UNIX;
    std::lock_guard lock(self->conn_mu);
    self->conns[fd] = std::move(rec);
  }
  return fd;
}

int HttpClient::Impl::CloseSocket(void* clientp, curl_socket_t fd) {
  Impl* self = static_cast<Handle*>(clientp)->impl;
  std::shared_ptr<ConnRecord> rec;
  HttpConnTotals totals;
  {
    std::lock_guard lock(self->conn_mu);
    auto it = self->conns.find(fd);
    if (it != self->conns.end()) {
      rec = std::move(it->second);
      self->conns.erase(it);
      totals = rec->totals;
    }
  }
  int rc = ::close(fd);
  if (rec && rec->announced && self->options.hooks.on_close)
    self->options.hooks.on_close(rec->info, totals);
  return rc;
}

Status HttpClient::Impl::Perform(const Context& ctx, const HttpRequest& req, Transfer& t) {
  const std::string op = OpName(req.method) + " \"" + RedactUrl(req.url) + "\"";
  auto fail = [&](HttpErrorKind kind, std::string_view reason) {
    return std::unexpected(HttpError(kind, op + ": " + std::string(reason)));
  };
  auto ctx_fail = [&]() -> std::unexpected<Error> {
    Error cause = ctx.Err().value_or(ContextCanceled());
    bool deadline = cause.Is(ContextDeadlineExceeded());
    Error e = WrapAs(cause, op + ": " + cause.message());
    return std::unexpected(
        Join({e, HttpError(deadline ? HttpErrorKind::kDeadlineExceeded : HttpErrorKind::kCanceled,
                           e.message())}));
  };

  if (!IsToken(req.method)) return fail(HttpErrorKind::kInvalidRequest, "invalid method");
  UrlParts parts;
  if (!SplitUrl(req.url, parts)) return fail(HttpErrorKind::kInvalidRequest, "malformed URL");
  if (parts.scheme != "http" && parts.scheme != "https")
    return fail(HttpErrorKind::kInvalidRequest,
                "unsupported protocol scheme \"" + parts.scheme + "\"");
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return fail(HttpErrorKind::kInvalidRequest, "invalid header field name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail(HttpErrorKind::kInvalidRequest,
                  "invalid header field value for " + std::string(name));
  }
  if (ctx.Done()) return ctx_fail();

  std::string proxy;
  if (req.unix_socket_path.empty()) {
    if (req.proxy_mode == HttpRequest::ProxyMode::kEnvironment)
      proxy = ProxyFromEnvironment(req.url, options.getenv);
    else if (req.proxy_mode == HttpRequest::ProxyMode::kExplicit)
      proxy = req.proxy_url;
  }

  auto handle = Acquire();
  if (!handle) return fail(HttpErrorKind::kTransport, "cannot create transfer");
  CURL* easy = handle->easy;
  CURLM* multi = handle->multi;
  curl_easy_reset(easy);
  t.impl = this;
  t.owner = handle.get();
  t.unix_path = req.unix_socket_path;
  t.easy = easy;
  t.follow_redirects = req.follow_redirects;
  t.use.request_token = g_next_request_token.fetch_add(1);
  t.use.method = req.method;
  t.use.url = RedactUrl(req.url);

  // Request head.
  std::unique_ptr<curl_slist, SlistDeleter> slist;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(slist.get(), line.c_str());
    if (next) {
      (void)slist.release();
      slist.reset(next);
    }
  };
  for (const auto& [name, value] : req.headers)
    add_header(value.empty() ? name + ";" : name + ": " + value);
  // curl's own defaults that a Go client does not send.
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!req.headers.Has(name)) add_header(std::string(name) + ":");
  if (!options.user_agent.empty() && !req.headers.Has("User-Agent"))
    add_header("User-Agent: " + options.user_agent);

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Abandon a name lookup still running on cancellation instead of waiting for it.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, slist.get());
  const std::string& m = req.method;
  bool sends_body = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (sends_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (m != "GET" && m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (m == "GET" && sends_body) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
  }
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (!req.unix_socket_path.empty())
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket_path.c_str());
  auto connect_timeout =
      req.connect_timeout.count() > 0 ? req.connect_timeout : options.connect_timeout;
  if (connect_timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   std::max<long>(1, static_cast<long>(options.idle_timeout.count() / 1000)));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.insecure_skip_verify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, handle.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::CloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, handle.get());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &PrereqCallback);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    Release(std::move(handle));
    return fail(HttpErrorKind::kTransport, "cannot start transfer");
  }

  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  enum class Abort { kNone, kContext, kTimeout };
  Abort abort = Abort::kNone;
  bool done = false;
  CURLcode result = CURLE_OK;
  {
    ContextCallback wake(ctx, [waker] {
      std::lock_guard lock(waker->mu);
      if (waker->multi) curl_multi_wakeup(waker->multi);
    });
    std::optional<Deadline> deadline = ctx.GetDeadline();
    std::optional<Deadline> timeout_at;
    if (req.timeout.count() > 0) timeout_at = Clock::now() + req.timeout;
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done) break;
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        done = true;
        break;
      }
      if (ctx.Done()) {
        abort = Abort::kContext;
        break;
      }
      auto now = Clock::now();
      if (timeout_at && now >= *timeout_at) {
        abort = Abort::kTimeout;
        break;
      }
      auto wait = std::chrono::milliseconds(1000);
      for (const auto& limit : {deadline, timeout_at}) {
        if (!limit) continue;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now);
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(1)));
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }

  // Account the exchange on its connection.
  HttpConnTraffic traffic;
  if (t.started) {
    long code = 0, req_size = 0, head_size = 0;
    curl_off_t up = 0, down = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &req_size);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &head_size);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    traffic.status = t.got_response ? static_cast<int>(code) : 0;
    traffic.bytes_sent = static_cast<uint64_t>(req_size) + static_cast<uint64_t>(up);
    traffic.bytes_received = static_cast<uint64_t>(head_size) + static_cast<uint64_t>(down);
    std::lock_guard lock(conn_mu);
    t.conn->totals.bytes_sent += traffic.bytes_sent;
    t.conn->totals.bytes_received += traffic.bytes_received;
  }
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  char* primary_ip = nullptr;
  long primary_port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &primary_ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &primary_port);
  std::string remote = primary_ip && *primary_ip ? std::string(primary_ip) : parts.host;
  if (remote.find(':') != std::string::npos) remote = "[" + remote + "]";
  remote += ":" + (primary_port ? std::to_string(primary_port) : parts.port);
  long http_version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &http_version);
  t.proto = http_version == CURL_HTTP_VERSION_2_0 ? "HTTP/2.0" : "HTTP/1.1";
  if (t.got_response) traffic.proto = t.proto;
  curl_multi_remove_handle(multi, easy);
  // Removing the handle returns a finished connection to the cache or closes an aborted one.
  if (t.started && options.hooks.on_request_end) options.hooks.on_request_end(t.use, traffic);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  Release(std::move(handle));
  t.impl = nullptr;

  if (abort == Abort::kContext) return ctx_fail();
  if (abort == Abort::kTimeout) {
    std::string reason = std::string("context deadline exceeded (Client.Timeout exceeded while ") +
                         (t.headers_delivered ? "reading body)" : "awaiting headers)");
    return std::unexpected(Join({WrapAs(ContextDeadlineExceeded(), op + ": " + reason),
                                 HttpError(HttpErrorKind::kTimeout, op + ": " + reason)}));
  }
  if (result == CURLE_OK) return Ok();
  if (t.stopped_by_caller) return Ok();
  if (t.too_large)
    return fail(HttpErrorKind::kTooLarge,
                "response body exceeds " + std::to_string(req.max_response_bytes) + " bytes");

  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  bool via_proxy = !proxy.empty();
  if (via_proxy) detail = WithoutProxyCredentials(detail, proxy, curl_easy_strerror(result));
  std::string dial =
      req.unix_socket_path.empty() ? "dial tcp " + remote : "dial unix " + req.unix_socket_path;
  switch (result) {
    case CURLE_COULDNT_CONNECT: {
      HttpErrorKind kind =
          os_errno == ECONNREFUSED ? HttpErrorKind::kConnectionRefused : HttpErrorKind::kConnect;
      std::string why = os_errno ? ErrnoText(os_errno) : detail;
      if (via_proxy)
        return fail(HttpErrorKind::kProxy, "proxyconnect tcp: " + dial + ": connect: " + why);
      return fail(kind, dial + ": connect: " + why);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return fail(HttpErrorKind::kResolve, "dial tcp: lookup " + parts.host + ": no such host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fail(HttpErrorKind::kProxy, "proxyconnect tcp: " + detail);
    case CURLE_OPERATION_TIMEDOUT:
      return fail(HttpErrorKind::kTimeout, dial + ": i/o timeout");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return fail(HttpErrorKind::kTls, "tls: " + detail);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      if (via_proxy && result == CURLE_RECV_ERROR && detail.find("CONNECT") != std::string::npos)
        return fail(HttpErrorKind::kProxy, "proxyconnect tcp: " + detail);
      return fail(HttpErrorKind::kTransport, detail);
    default:
      if (via_proxy && detail.find("CONNECT") != std::string::npos)
        return fail(HttpErrorKind::kProxy, "proxyconnect tcp: " + detail);
      return fail(HttpErrorKind::kTransport, detail);
  }
}

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) {
  std::shared_ptr<Impl> impl = impl_;  // outlives the exchange even if the client goes away
  HttpResponse resp;
  Transfer t;
  t.body = &resp.body;
  t.max_body = request.max_response_bytes;
  TRY_STATUS(impl->Perform(ctx, request, t));
  resp.status = t.status;
  resp.headers = std::move(t.headers);
  resp.proto = t.proto;
  return resp;
}

Status HttpClient::Stream(const Context& ctx, const HttpRequest& request,
                          HttpHeadersCallback on_headers, HttpChunkCallback on_chunk) {
  std::shared_ptr<Impl> impl = impl_;
  Transfer t;
  t.on_headers = std::move(on_headers);
  t.on_chunk = std::move(on_chunk);
  return impl->Perform(ctx, request, t);
}

void HttpClient::CloseIdleConnections() {
  impl_->CloseIdle();
}

}  // namespace tessivane::base
