#include "internal/base/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "internal/base/filepath.h"

namespace tessivane::base {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll, at least 1 so that a deadline just ahead still
// polls once; 0 once it has passed.
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// Waits until `fd` is ready for `events` or `deadline` passes; false on time-out.
bool WaitReady(int fd, short events, std::optional<Clock::time_point> deadline) {
  while (true) {
    int timeout = -1;
    if (deadline) {
      timeout = MillisUntil(*deadline);
      if (timeout == 0) return false;
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;  // ready, or hung up: the next call reports which
    if (n < 0 && errno != EINTR) return true;
  }
}

// A socket as a Beast synchronous stream, with time limits: reads fail with timed_out after the
// read deadline, writes when the client takes no data for the write time-out.
class FdStream {
 public:
  FdStream(int fd, std::chrono::milliseconds write_timeout)
      : fd_(fd), write_timeout_(write_timeout) {}

  // Starts the time limits for reading one request: `idle` until its first byte arrives (unless
  // `started`, when bytes of it are already buffered), then `read` for the whole of it.
  void BeginRequest(bool started, std::chrono::milliseconds idle, std::chrono::milliseconds read) {
    read_timeout_ = read;
    awaiting_first_byte_ = !started;
    if (started) {
      SetDeadline(read);
    } else {
      SetDeadline(idle);
    }
  }
  // Ends the read time limits (the request has been read).
  void EndRequest() {
    deadline_.reset();
    awaiting_first_byte_ = false;
  }

  template <typename MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      while (true) {
        if (!WaitReady(fd_, POLLIN, deadline_)) {
          ec = net::error::timed_out;
          return 0;
        }
        ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) {
          if (awaiting_first_byte_) {
            awaiting_first_byte_ = false;
            SetDeadline(read_timeout_);
          }
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }
  template <typename MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[16];
    int count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < 16; ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // The time-out runs from the start of this write: a client that keeps taking data keeps a
    // response going however long it is.
    std::optional<Clock::time_point> deadline;
    if (write_timeout_.count() > 0) deadline = Clock::now() + write_timeout_;
    while (true) {
      if (!WaitReady(fd_, POLLOUT, deadline)) {
        ec = net::error::timed_out;
        return 0;
      }
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <typename ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  void SetDeadline(std::chrono::milliseconds d) {
    if (d.count() > 0)
      deadline_ = Clock::now() + d;
    else
      deadline_.reset();
  }

  int fd_;
  std::chrono::milliseconds write_timeout_;
  std::chrono::milliseconds read_timeout_{0};
  std::optional<Clock::time_point> deadline_;
  bool awaiting_first_byte_ = false;
};

// A request body read into a string that grows as the bytes arrive: unlike Beast's string_body
// it does not reserve the declared length up front, so a client that announces a large body
// and sends little of it costs little memory.
struct GrowingStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 64 << 10)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

void ParseTarget(ServerRequest& req) {
  std::string_view t = req.target;
  std::string_view path_and_query;
  if (t.starts_with("/")) {
    path_and_query = t;
  } else if (auto sep = t.find("://"); sep != std::string_view::npos) {
    std::string_view rest = t.substr(sep + 3);
    auto slash = rest.find_first_of("/?");
    path_and_query = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (path_and_query.empty() || path_and_query.front() == '?') {
      req.path = "/";
    }
  } else if (t == "*") {
    req.path = "*";
    return;
  } else {
    return;  // authority form (CONNECT): no path
  }
  auto q = path_and_query.find('?');
  std::string_view path = path_and_query.substr(0, q);
  if (!path.empty()) req.path = PercentDecode(path, false);
  if (q == std::string_view::npos) return;
  std::string_view query = path_and_query.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  req.raw_query = std::string(query);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string key = PercentDecode(item.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? "" : PercentDecode(item.substr(eq + 1), true);
    req.query.emplace_back(std::move(key), std::move(value));
  }
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "@";
}

// After an error reply to a request that was not read to its end: stop sending and discard what
// the client still sends for a moment, so that closing does not reset the connection before the
// client has read the reply.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[16384];
  size_t total = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (total < (1u << 20)) {
    int timeout = std::min(MillisUntil(deadline), 500);
    if (timeout == 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout) <= 0) return;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
}

void Signal(int efd) {
  uint64_t one = 1;
  ssize_t n = ::write(efd, &one, sizeof one);
  (void)n;
}

void Drain(int efd) {
  uint64_t v;
  ssize_t n = ::read(efd, &v, sizeof v);
  (void)n;
}

// Watches connections whose handlers are running and ends their contexts when the peer hangs up.
class HangupWatcher {
 public:
  HangupWatcher() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~HangupWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Signal(wake_);
    thread_.join();
    ::close(wake_);
  }
  uint64_t Add(int fd, CancelFunc cancel) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    entries_[id] = Entry{fd, std::move(cancel)};
    Signal(wake_);
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
    Signal(wake_);
  }

 private:
  struct Entry {
    int fd;
    CancelFunc cancel;
  };
  void Run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (true) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.assign(1, 0);
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (const auto& [id, e] : entries_) {
          fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents) Drain(wake_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        CancelFunc cancel;
        {
          std::lock_guard lock(mu_);
          auto it = entries_.find(ids[i]);
          if (it == entries_.end() || it->second.fd != fds[i].fd) continue;
          cancel = std::move(it->second.cancel);
          entries_.erase(it);
        }
        if (cancel) cancel();
      }
    }
  }
  int wake_;
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

// Watches a connection for hang-up while its handler runs.
class WatchGuard {
 public:
  WatchGuard(HangupWatcher& watcher, int fd, CancelFunc cancel)
      : watcher_(watcher), id_(watcher.Add(fd, std::move(cancel))) {}
  ~WatchGuard() { watcher_.Remove(id_); }
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;

 private:
  HangupWatcher& watcher_;
  uint64_t id_;
};

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Copies handler-supplied fields into a response head the way Go's server writes them: a field
// with an invalid name is dropped and line breaks in a value become spaces, so text taken from a
// request can never start a field or a body of its own.
template <typename Message>
void InsertFields(Message& res, const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) continue;
    std::string v = value;
    std::replace_if(
        v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    v.erase(0, std::min(v.size(), v.find_first_not_of(" \t")));
    v.erase(v.find_last_not_of(" \t") + 1);
    res.insert(name, v);
  }
}

// Go's ServeMux cleanPath: the lexically clean form of a request path, rooted, keeping a
// trailing slash.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? p : "/" + p;
  std::string np = filepath::Clean(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

// A decoded path as it goes into a Location header.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  HttpStreamHandler handler;
};

class Writer : public ResponseWriter {
 public:
  Writer(FdStream& stream, Context ctx, bool head_only, int version, bool keep_alive)
      : stream_(stream),
        ctx_(std::move(ctx)),
        head_only_(head_only),
        version_(version),
        keep_alive_(keep_alive) {}

  void SetStatus(int status) override {
    std::lock_guard lock(mu_);
    if (!head_sent_) status_ = status;
  }
  HttpHeaders& headers() override { return headers_; }
  const Context& context() const override { return ctx_; }

  bool Write(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    if (failed_ || finished_ || ctx_.Done()) return false;
    beast::error_code ec;
    if (!head_sent_) {
      http::response<http::empty_body> res{static_cast<http::status>(status_), version_};
      try {
        InsertFields(res, headers_);
      } catch (const std::exception&) {
        return FailHead();
      }
      if (version_ >= 11 && !head_only_) {
        res.chunked(true);
        chunked_ = true;
      } else {
        keep_alive_ = false;
      }
      res.keep_alive(keep_alive_);
      http::response_serializer<http::empty_body> sr{res};
      http::write_header(stream_, sr, ec);
      head_sent_ = true;
      if (ec) return Failed();
    }
    if (chunk.empty() || head_only_) return true;
    if (chunked_)
      net::write(stream_, http::make_chunk(net::const_buffer(chunk.data(), chunk.size())), ec);
    else
      net::write(stream_, net::const_buffer(chunk.data(), chunk.size()), ec);
    if (ec) return Failed();
    return true;
  }

  bool Send(const ServerResponse& response) override {
    std::lock_guard lock(mu_);
    return SendLocked(response);
  }

  // Completes the response after the handler returned; false when the connection cannot be
  // used for another request.
  bool Finish() {
    std::lock_guard lock(mu_);
    if (failed_) return false;
    if (!head_sent_) {
      ServerResponse empty;
      empty.status = status_;
      empty.headers = headers_;
      return SendLocked(empty) && keep_alive_;
    }
    if (chunked_ && !finished_) {
      beast::error_code ec;
      net::write(stream_, http::make_chunk_last(), ec);
      finished_ = true;
      if (ec) return Failed();
    }
    return keep_alive_;
  }

  bool head_sent() const {
    std::lock_guard lock(mu_);
    return head_sent_;
  }

 private:
  bool SendLocked(const ServerResponse& response) {
    if (failed_ || head_sent_) return false;
    http::response<http::string_body> res{static_cast<http::status>(response.status), version_};
    try {
      InsertFields(res, response.headers);
    } catch (const std::exception&) {
      return FailHead();
    }
    res.body() = response.body;
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    beast::error_code ec;
    head_sent_ = true;
    finished_ = true;
    if (head_only_) {
      res.content_length(response.body.size());
      http::response_serializer<http::string_body> sr{res};
      http::write_header(stream_, sr, ec);
    } else {
      http::write(stream_, res, ec);
    }
    if (ec) return Failed();
    return true;
  }
  bool Failed() {
    failed_ = true;
    return false;
  }
  // The head could not be built (Beast throws for a field over 64 KiB, which must not escape to a
  // handler's thread or the connection's): answer 500 as for a throwing handler, then close.
  bool FailHead() {
    ServerResponse failed;
    failed.status = 500;
    failed.headers.Add("Content-Type", "text/plain; charset=utf-8");
    failed.body = "Internal Server Error\n";
    keep_alive_ = false;
    (void)SendLocked(failed);
    return false;
  }

  FdStream& stream_;
  Context ctx_;
  bool head_only_;
  int version_;
  bool keep_alive_;
  mutable std::mutex mu_;
  int status_ = 200;
  HttpHeaders headers_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

ServerResponse PlainResponse(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<std::string> ServerRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

struct HttpServer::Impl {
  struct Conn {
    int fd = -1;
    std::mutex mu;  // guards fd against close while Stop shuts it down
    std::thread thread;
    std::atomic<bool> done{false};
  };

  explicit Impl(HttpServerOptions o) : options(std::move(o)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    server_ctx = ctx;
    server_cancel = cancel;
  }

  void AddRoute(std::string method, std::string path, bool prefix, HttpStreamHandler h) {
    std::unique_lock lock(routes_mu);
    routes.push_back(Route{std::move(method), std::move(path), prefix, std::move(h)});
  }

  Status Listen() {
    if (!options.unix_socket_path.empty()) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (options.unix_socket_path.size() >= sizeof addr.sun_path)
        return Fail("listen unix " + options.unix_socket_path + ": path too long");
      std::memcpy(addr.sun_path, options.unix_socket_path.data(), options.unix_socket_path.size());
      struct stat st {};
      if (::lstat(options.unix_socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(options.unix_socket_path.c_str());
      listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listen_fd < 0) return Fail("listen unix: " + std::string(std::strerror(errno)));
      if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(listen_fd, 128) != 0) {
        std::string why = std::strerror(errno);
        ::close(listen_fd);
        listen_fd = -1;
        return Fail("listen unix " + options.unix_socket_path + ": " + why);
      }
      return Ok();
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    std::string host = options.host == "localhost" ? "127.0.0.1" : options.host;
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
      return Fail("listen tcp: invalid address " + options.host);
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return Fail("listen tcp: " + std::string(std::strerror(errno)));
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 128) != 0) {
      std::string why = std::strerror(errno);
      ::close(listen_fd);
      listen_fd = -1;
      return Fail("listen tcp " + host + ":" + std::to_string(options.port) + ": " + why);
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    bound_port = ntohs(bound.sin_port);
    return Ok();
  }

  // A refused connection after its 503: the reply is sent and our side shut, and what the client
  // still sends is read and dropped for a moment so that closing does not reset the connection
  // before the client has read the reply.
  struct Refused {
    int fd;
    Clock::time_point deadline;
  };
  static constexpr size_t kMaxRefused = 64;

  // Answers 503 on a connection that cannot be served (too many connections, or no thread for
  // it) without blocking the accept loop, and queues it for closing.
  void Refuse(int fd, std::deque<Refused>& refused) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 20\r\n"
        "Connection: close\r\n"
        "\r\n"
        "server busy, retry\r\n";
    ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    ::shutdown(fd, SHUT_WR);
    if (refused.size() >= kMaxRefused) {
      ::close(refused.front().fd);
      refused.pop_front();
    }
    refused.push_back(Refused{fd, Clock::now() + std::chrono::seconds(1)});
  }

  // Reads and drops what refused clients send; closes those that hung up or had their moment.
  static void DrainRefused(std::deque<Refused>& refused, const std::vector<pollfd>& fds,
                           size_t first) {
    char sink[4096];
    auto now = Clock::now();
    size_t i = 0;
    for (auto it = refused.begin(); it != refused.end(); ++i) {
      bool done = now >= it->deadline;
      if (!done && first + i < fds.size() && fds[first + i].revents) {
        ssize_t n = ::recv(it->fd, sink, sizeof sink, MSG_DONTWAIT);
        done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      }
      if (done) {
        ::close(it->fd);
        it = refused.erase(it);
      } else {
        ++it;
      }
    }
  }

  void AcceptLoop() {
    std::deque<Refused> refused;
    // After a failed accept (out of descriptors, say) the pending connection stays queued, so
    // wait before trying again, 5 ms doubling up to 1 s, as Go's server does, instead of spinning.
    int retry_ms = 0;
    Clock::time_point retry_at;
    std::vector<pollfd> fds;
    while (true) {
      const bool accepting = retry_ms == 0 || Clock::now() >= retry_at;
      fds.assign({pollfd{stop_fd, POLLIN, 0}, pollfd{accepting ? listen_fd : -1, POLLIN, 0}});
      std::optional<Clock::time_point> wake;
      if (!accepting) wake = retry_at;
      for (const auto& r : refused) {
        fds.push_back(pollfd{r.fd, POLLIN, 0});
        if (!wake || r.deadline < *wake) wake = r.deadline;
      }
      int n = ::poll(fds.data(), fds.size(), wake ? std::max(MillisUntil(*wake), 1) : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      DrainRefused(refused, fds, 2);
      if (!accepting || !(fds[1].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          retry_ms = std::min(retry_ms ? retry_ms * 2 : 5, 1000);
          retry_at = Clock::now() + std::chrono::milliseconds(retry_ms);
        }
        continue;
      }
      retry_ms = 0;
      // Small writes (a streamed event) go out at once instead of waiting for the peer's
      // delayed acknowledgement of the previous one.
      if (options.unix_socket_path.empty()) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      if (active.load() >= options.max_connections || !StartConnection(fd)) Refuse(fd, refused);
    }
    for (const auto& r : refused) ::close(r.fd);
  }

  // Serves `fd` on a thread of its own; false when no thread can be had.
  bool StartConnection(int fd) {
    try {
      auto conn = std::make_shared<Conn>();
      conn->fd = fd;
      std::lock_guard lock(conns_mu);
      Reap();
      conns.push_back(conn);
      ++active;
      try {
        conn->thread = std::thread([this, conn] { Serve(*conn); });
      } catch (...) {
        --active;
        conns.pop_back();
        throw;
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Joins finished connection threads; conns_mu held.
  void Reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Serve(Conn& conn) {
    try {
      ServeRequests(conn);
    } catch (...) {
      // Out of memory, say: only this connection ends.
    }
    // The slot is free before the client sees the close, so a client that saw it can connect
    // again at once.
    --active;
    {
      std::lock_guard lock(conn.mu);
      ::close(conn.fd);
      conn.fd = -1;
    }
    conn.done = true;
  }

  void ServeRequests(Conn& conn) {
    FdStream stream(conn.fd, options.write_timeout);
    std::string remote = PeerText(conn.fd);
    beast::flat_buffer buffer;
    while (!server_ctx.Done()) {
      http::request_parser<GrowingStringBody> parser;
      parser.body_limit(options.max_body_bytes);
      parser.header_limit(
          static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
      beast::error_code ec;
      stream.BeginRequest(buffer.size() > 0, options.idle_timeout, options.read_timeout);
      http::read_header(stream, buffer, parser, ec);
      if (!ec) {
        auto expect = parser.get()[http::field::expect];
        if (EqualFoldAscii(std::string_view(expect.data(), expect.size()), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          net::write(stream, net::const_buffer(kContinue.data(), kContinue.size()), ec);
        }
      }
      if (!ec) http::read(stream, buffer, parser, ec);
      stream.EndRequest();
      if (ec) {
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
          auto r = PlainResponse(ec == http::error::body_limit ? 413 : 431, "request too large\n");
          Writer w(stream, server_ctx, false, 11, false);
          if (w.Send(r)) LingeringClose(conn.fd);
        } else if (ec != net::error::eof && ec != http::error::end_of_stream &&
                   ec.category() != boost::system::system_category()) {
          Writer w(stream, server_ctx, false, 11, false);
          if (w.Send(PlainResponse(400, "400 Bad Request\n"))) LingeringClose(conn.fd);
        }
        // Time-outs, resets and closes end the connection without a reply.
        break;
      }
      auto& msg = parser.get();
      ServerRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.version = static_cast<int>(msg.version());
      for (const auto& f : msg)
        req.headers.Add(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      req.remote_address = remote;
      ParseTarget(req);

      auto [ctx, cancel] = Context::WithCancel(server_ctx);
      Writer w(stream, ctx, req.method == "HEAD", req.version, msg.keep_alive());
      {
        WatchGuard watch(watcher, conn.fd, cancel);
        Dispatch(req, w);
      }
      cancel();
      if (!w.Finish()) break;
    }
  }

  void Dispatch(const ServerRequest& req, Writer& w) {
    // As Go's ServeMux does: a path with ".", ".." or empty elements is redirected to its clean
    // form, so no handler ever sees a path that climbs out of the prefix it was routed by.
    if (req.method != "CONNECT" && !req.path.empty() && req.path != "*") {
      std::string clean = CleanPath(req.path);
      if (clean != req.path) {
        ServerResponse moved = PlainResponse(301, "Moved Permanently\n");
        moved.headers.Add("Location",
                          EscapePath(clean) + (req.raw_query.empty() ? "" : "?" + req.raw_query));
        w.Send(moved);
        return;
      }
    }
    HttpStreamHandler handler;
    bool path_matched = false;
    {
      std::shared_lock lock(routes_mu);
      size_t best = 0;
      for (const auto& r : routes) {
        bool match = r.prefix ? req.path.starts_with(r.path) : req.path == r.path;
        if (!match) continue;
        path_matched = true;
        bool method_ok = r.method.empty() || r.method == req.method ||
                         (r.method == "GET" && req.method == "HEAD");
        if (!method_ok) continue;
        size_t score = r.prefix ? r.path.size() + 1 : SIZE_MAX;
        if (!handler || score > best) {
          handler = r.handler;
          best = score;
        }
      }
    }
    if (!handler) {
      w.Send(path_matched ? PlainResponse(405, "Method Not Allowed\n")
                          : PlainResponse(404, "404 page not found\n"));
      return;
    }
    try {
      handler(req, w);
    } catch (...) {
      if (!w.head_sent()) w.Send(PlainResponse(500, "Internal Server Error\n"));
    }
  }

  void Stop() {
    std::lock_guard stop_lock(stop_mu);
    if (!running) return;
    running = false;
    Signal(stop_fd);
    if (accept_thread.joinable()) accept_thread.join();
    ::close(listen_fd);
    listen_fd = -1;
    if (!options.unix_socket_path.empty()) ::unlink(options.unix_socket_path.c_str());
    std::list<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(conns_mu);
      all.swap(conns);
    }
    // Cut every connection first, so a handler that ends because of the stop cannot finish
    // its response cleanly.
    for (auto& c : all) {
      std::lock_guard lock(c->mu);
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    server_cancel();
    for (auto& c : all) c->thread.join();
    ::close(stop_fd);
    stop_fd = -1;
  }

  HttpServerOptions options;
  Context server_ctx = Context::Background();
  CancelFunc server_cancel;
  std::shared_mutex routes_mu;
  std::vector<Route> routes;
  std::mutex stop_mu;
  bool running = false;
  bool stopped = false;
  int listen_fd = -1;
  int stop_fd = -1;
  uint16_t bound_port = 0;
  std::thread accept_thread;
  std::mutex conns_mu;
  std::list<std::shared_ptr<Conn>> conns;
  std::atomic<size_t> active{0};  // connections being served
  HangupWatcher watcher;
};

HttpServer::HttpServer(HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
  Stop();
}

namespace {
HttpStreamHandler Whole(HttpHandler h) {
  return [h = std::move(h)](const ServerRequest& req, ResponseWriter& w) { w.Send(h(req)); };
}
}  // namespace

void HttpServer::Handle(std::string method, std::string path, HttpHandler handler) {
  impl_->AddRoute(std::move(method), std::move(path), false, Whole(std::move(handler)));
}
void HttpServer::HandlePrefix(std::string method, std::string prefix, HttpHandler handler) {
  impl_->AddRoute(std::move(method), std::move(prefix), true, Whole(std::move(handler)));
}
void HttpServer::HandleStream(std::string method, std::string path, HttpStreamHandler handler) {
  impl_->AddRoute(std::move(method), std::move(path), false, std::move(handler));
}
void HttpServer::HandleStreamPrefix(std::string method, std::string prefix,
                                    HttpStreamHandler handler) {
  impl_->AddRoute(std::move(method), std::move(prefix), true, std::move(handler));
}

Status HttpServer::Start() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->running) return Fail("http server: already started");
  if (impl_->stopped) return Fail("http server: cannot restart a stopped server");
  TRY_STATUS(impl_->Listen());
  impl_->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->running = true;
  impl_->stopped = true;  // a server runs once
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
  return Ok();
}

void HttpServer::Stop() {
  impl_->Stop();
}

uint16_t HttpServer::port() const {
  return impl_->bound_port;
}

std::string HttpServer::url() const {
  if (!impl_->options.unix_socket_path.empty()) return "http://localhost";
  std::string host = impl_->options.host;
  if (host == "0.0.0.0" || host == "localhost") host = "127.0.0.1";
  return "http://" + host + ":" + std::to_string(impl_->bound_port);
}

const std::string& HttpServer::unix_socket_path() const {
  return impl_->options.unix_socket_path;
}

}  // namespace tessivane::base
