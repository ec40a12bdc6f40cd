#include "internal/launch/manager.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/paths/folders.h"

namespace tessivane::launch {

namespace fp = base::filepath;
using namespace std::chrono_literals;

namespace {

constexpr size_t kHeadBytes = 2000;

// "[a b c]": an argument list as Go's %v prints it.
std::string listText(const std::vector<std::string>& v) {
  return "[" + base::Join(v, " ") + "]";
}

std::string headWithEllipsis(std::string_view s) {
  if (s.size() <= kHeadBytes) return std::string(s);
  return std::string(s.substr(0, kHeadBytes)) + "…";
}

// The text of a finished run: nothing for a clean exit.
std::optional<base::Error> waitError(const base::Result<base::ProcessResult>& res) {
  if (!res) return res.error();
  if (auto st = res->ExitStatus(); !st) return st.error();
  return std::nullopt;
}

}  // namespace

std::string ProcessExitError::Error() const {
  std::string text = "launch: " + base::Quote(SpecName) + " exited before readiness: " +
                     (Cause ? Cause->message() : std::string("process exited")) +
                     " (log: " + LogPath + ")";
  if (!base::TrimSpace(Detail).empty()) text += "\n" + Detail;
  return text;
}

// ---- helpers ----

namespace detail {

std::vector<std::string> stripPortFlag(const std::vector<std::string>& run) {
  std::vector<std::string> out;
  for (size_t i = 0; i < run.size(); ++i) {
    const auto& a = run[i];
    if (a == "-p" || a == "--port") {
      ++i;
      continue;
    }
    if (a.starts_with("-p=") || a.starts_with("--port=")) continue;
    out.push_back(a);
  }
  return out.empty() ? run : out;
}

std::vector<std::string> runArgsForPort(const Spec& spec, int port) {
  auto args = stripPortFlag(spec.Run);
  if (!spec.PortArgs.empty()) {
    args.insert(args.end(), spec.PortArgs.begin(), spec.PortArgs.end());
    args.push_back(std::to_string(port));
  }
  return args;
}

base::Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return base::Fail(base::Wrap(base::ErrnoError(errno), "listen tcp 127.0.0.1:0: socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Wrap(base::ErrnoError(e), "listen tcp 127.0.0.1:0: bind"));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

base::Result<std::string> defaultLogDir() {
  ASSIGN_OR_RETURN(std::string logs, paths::LogsDir());
  return fp::Join(logs, "dev-servers");
}

int openPrivateLog(const std::string& dir, const std::string& name) {
  if (!base::MkdirAll(dir, 0700)) return -1;
  // The folder must be a real folder of ours that nobody else can write into.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return -1;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return -1;
  return ::open(fp::Join(dir, name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                0600);
}

}  // namespace detail

std::optional<std::string> DetectURL(std::string_view text) {
  static const RE2 kEscape("\x1b\\[[0-9;?]*[ -/]*[@-~]");
  static const RE2 kURL(R"(https?://(localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1\]):(\d+))");
  std::string clean(text);
  RE2::GlobalReplace(&clean, kEscape, "");
  std::string host, port;
  if (!RE2::PartialMatch(clean, kURL, &host, &port)) return std::nullopt;
  if (host == "0.0.0.0") host = "127.0.0.1";
  return "http://" + host + ":" + port;
}

// ---- Running ----

Running::~Running() {
  Stop();
  if (waiter_.joinable()) waiter_.join();
}

std::string Running::BaseURL() const {
  std::lock_guard lk(mu_);
  return base_url_;
}

bool Running::Exited() const {
  std::lock_guard lk(mu_);
  return done_;
}

std::optional<std::string> Running::resolveURL() const {
  if (!spec_.ReadyURL.empty()) return spec_.ReadyURL;
  if (auto log = base::ReadFile(log_path_)) {
    if (auto url = DetectURL(*log)) return url;
  }
  if (hint_ > 0) return "http://127.0.0.1:" + std::to_string(hint_);
  return std::nullopt;
}

base::Error Running::processExitError() const {
  auto d = std::make_shared<ProcessExitError>();
  d->SpecName = spec_.Name;
  {
    std::lock_guard lk(mu_);
    d->Cause = wait_result_;
  }
  d->LogPath = log_path_;
  if (auto log = base::ReadFile(log_path_))
    d->Detail = std::string(base::TrimSpace(headWithEllipsis(*log)));
  std::string text = d->Error();
  std::vector<base::Error> parts;
  if (d->Cause) parts.push_back(*d->Cause);
  parts.push_back(base::Error::WithDetail(text, d));
  return base::WrapAs(base::Join(std::move(parts)), std::move(text));
}

base::Status Running::WaitReady(std::chrono::nanoseconds timeout) {
  if (spec_.Kind == kKindNative) return base::Ok();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::HttpClient client;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exited()) return base::Fail(processExitError());
    if (auto url = resolveURL()) {
      base::HttpRequest req;
      req.url = *url;
      req.timeout = 3s;
      req.follow_redirects = false;
      req.proxy_mode = base::HttpRequest::ProxyMode::kNone;
      if (client.Do(base::Context::Background(), req)) {
        std::lock_guard lk(mu_);
        base_url_ = *url;
        return base::Ok();
      }
    }
    auto left = deadline - std::chrono::steady_clock::now();
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, std::min<std::chrono::nanoseconds>(1500ms, left), [&] { return done_; })) {
      lk.unlock();
      return base::Fail(processExitError());
    }
  }
  return base::Fail("launch: " + base::Quote(spec_.Name) + " not ready within " +
                    base::FormatDuration(timeout) + " (log: " + log_path_ + ")");
}

void Running::Stop() {
  if (cancel_) cancel_();
  if (process_) (void)process_->Kill();  // the child and its whole process group
  std::unique_lock lk(mu_);
  if (!waiter_.joinable()) return;
  cv_.wait_for(lk, 5s, [&] { return done_; });
}

base::Result<std::shared_ptr<Running>> Start(const std::string& root, const Spec& spec,
                                             const Options& opts) {
  const std::string dir = spec.Cwd.empty() ? root : fp::Join(root, spec.Cwd);
  std::vector<std::string> env = opts.Environ();
  for (const auto& [k, v] : spec.Env) env.push_back(k + "=" + v);
  auto& resolver = opts.Resolver();

  if (!spec.Build.empty()) {
    hostpath::Cmd build =
        resolver.Command(spec.Build.front(), {spec.Build.begin() + 1, spec.Build.end()});
    build.dir = dir;
    build.env = env;
    build.stdin_input = base::Input::Null();
    build.stderr_output = base::Output::ToStdout();
    resolver.PrepareProject(&build);
    auto res = hostpath::Run(base::Context::Background(), build);
    std::optional<base::Error> err = waitError(res);
    if (err) {
      std::string out;
      if (res) {
        out = res->out;
      } else if (const auto* partial = base::PartialResult(res.error())) {
        out = partial->out;
      }
      return base::Fail(base::WrapAs(*err, "launch: build " + listText(spec.Build) + " failed: " +
                                               err->message() + "\n" + headWithEllipsis(out)));
    }
  }
  if (spec.Run.empty())
    return base::Fail("launch: spec " + base::Quote(spec.Name) + " has no run command");

  ASSIGN_OR_RETURN(int port, detail::freePort());
  std::string log_dir = opts.log_dir;
  if (log_dir.empty()) log_dir = detail::defaultLogDir().value_or("");
  const std::string log_name = "launch-" + std::to_string(port) + ".log";
  auto run = std::shared_ptr<Running>(new Running());
  run->spec_ = spec;
  run->hint_ = port;
  run->log_path_ = log_dir.empty() ? log_name : fp::Join(log_dir, log_name);

  auto args = detail::runArgsForPort(spec, port);
  hostpath::Cmd cmd = resolver.Command(args.front(), {args.begin() + 1, args.end()});
  cmd.dir = dir;
  cmd.env = env;
  cmd.env.push_back("PORT=" + std::to_string(port));
  cmd.env.push_back("BROWSER=none");
  cmd.env.push_back("CI=1");
  cmd.own_process_group = true;
  cmd.stdin_input = base::Input::Null();
  resolver.PrepareProject(&cmd);

  int log_fd = log_dir.empty() ? -1 : detail::openPrivateLog(log_dir, log_name);
  if (log_fd >= 0) {
    cmd.stdout_output = base::Output::Fd(log_fd);
    cmd.stderr_output = base::Output::Fd(log_fd);
  } else {
    cmd.stdout_output = base::Output::Discard();
    cmd.stderr_output = base::Output::Discard();
  }

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto proc = hostpath::Start(ctx, cmd);
  if (log_fd >= 0) ::close(log_fd);  // the child holds its own copy
  if (!proc) {
    cancel();
    return base::Fail(base::Wrap(proc.error(), "launch: start " + listText(spec.Run)));
  }
  run->cancel_ = cancel;
  run->process_.emplace(std::move(*proc));
  Running* self = run.get();
  run->waiter_ = std::thread([self] {
    auto res = self->process_->Wait();
    std::lock_guard lk(self->mu_);
    self->wait_result_ = waitError(res);
    self->done_ = true;
    self->cv_.notify_all();
  });
  return run;
}

// ---- Manager ----

std::shared_ptr<Running> Manager::liveLocked(const std::string& key,
                                             std::shared_ptr<Running>& exited) {
  auto it = running_.find(key);
  if (it == running_.end()) return nullptr;
  if (it->second->Exited()) {
    exited = std::move(it->second);
    running_.erase(it);
    return nullptr;
  }
  return it->second;
}

base::Result<std::shared_ptr<Running>> Manager::EnsureStarted(const std::string& key,
                                                              const std::string& root,
                                                              std::string_view wanted,
                                                              std::chrono::nanoseconds timeout) {
  std::shared_ptr<Running> exited, live;
  {
    std::lock_guard lk(mu_);
    live = liveLocked(key, exited);
  }
  launch::Stop(exited);
  if (live) return live;

  auto spec = Preferred(root, wanted);
  if (!spec) return std::shared_ptr<Running>();
  ASSIGN_OR_RETURN(auto started, Start(root, *spec, opts_));
  if (auto st = started->WaitReady(timeout); !st) {
    started->Stop();
    return base::Fail(st.error());
  }
  {
    std::lock_guard lk(mu_);
    live = liveLocked(key, exited);
    if (!live) running_[key] = started;
  }
  launch::Stop(exited);
  if (live) {
    started->Stop();
    return live;
  }
  return started;
}

std::shared_ptr<Running> Manager::Peek(const std::string& key) {
  std::shared_ptr<Running> exited, live;
  {
    std::lock_guard lk(mu_);
    live = liveLocked(key, exited);
  }
  launch::Stop(exited);
  return live;
}

void Manager::Stop(const std::string& key) {
  std::shared_ptr<Running> removed;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(key);
    if (it == running_.end()) return;
    removed = std::move(it->second);
    running_.erase(it);
  }
  removed->Stop();
}

void Manager::StopAll() {
  std::map<std::string, std::shared_ptr<Running>> old;
  {
    std::lock_guard lk(mu_);
    old.swap(running_);
  }
  for (auto& [_, r] : old) r->Stop();
}

Manager& SharedManager() {
  static auto* m = new Manager();
  return *m;
}

}  // namespace tessivane::launch
