#include "internal/agentloop/route_worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

#include "internal/agentloop/codec.h"
#include "internal/base/process.h"

namespace tessivane::agentloop {
namespace {

// Replies longer than this are not read as replies.
constexpr size_t kMaxReply = 1 << 20;
constexpr size_t kMaxRequest = 4 << 20;
constexpr auto kStartWait = std::chrono::seconds(20);

// What one worker process has written, split into lines.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  std::string partial;
  bool discarding = false;  // inside an over-long line
  bool eof = false;

  void Feed(std::string_view chunk) {
    {
      std::lock_guard lock(mu);
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl);
        if (!discarding) {
          if (partial.size() + piece.size() > kMaxReply) {
            discarding = true;
            partial.clear();
          } else {
            partial.append(piece);
          }
        }
        if (nl == std::string_view::npos) break;
        if (discarding) {
          lines.emplace_back();  // an over-long line counts as a bad reply
          discarding = false;
        } else {
          lines.push_back(std::move(partial));
        }
        partial.clear();
        chunk.remove_prefix(nl + 1);
      }
    }
    cv.notify_all();
  }

  void End() {
    {
      std::lock_guard lock(mu);
      eof = true;
    }
    cv.notify_all();
  }
};

}  // namespace

std::string routeWorkerScript() {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("TESSIVANE_ROUTE_WORKER"); env && *env) return env;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  const fs::path dir = exe.parent_path();
  for (const fs::path& p : {dir / "route_worker.js", dir / ".." / "lib" / "tessivane" / "route_worker.js"})
    if (fs::is_regular_file(p, ec)) return p.lexically_normal().string();
  fs::path up = dir;
  for (int i = 0; i < 8 && up.has_relative_path(); ++i, up = up.parent_path()) {
    const fs::path p = up / "internal" / "agentloop" / "route_worker.js";
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return "";
}

class RouteWorker::Impl {
 public:
  explicit Impl(std::string script) : script_(std::move(script)) {}
  ~Impl() { Stop(); }

  base::Result<nlohmann::json> Call(const base::Context& ctx, nlohmann::json request,
                                    std::chrono::milliseconds wait) {
    std::lock_guard call(callMu_);
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (!proc_ || proc_->Exited()) {
      Stop();
      TRY_STATUS(Start(ctx));
    }
    const int64_t id = ++nextID_;
    request["id"] = id;
    std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (line.size() > kMaxRequest) return base::Fail("route worker request is too large");
    line += '\n';
    if (auto st = proc_->WriteStdin(line); !st) {
      Stop();
      return base::Fail(base::Wrap(st.error(), "route worker"));
    }
    auto reply = Await(ctx, id, std::chrono::steady_clock::now() + wait);
    if (!reply) Stop();
    return reply;
  }

  std::atomic<int> starts{0};

 private:
  base::Status Start(const base::Context& ctx) {
    const std::string script = script_.empty() ? routeWorkerScript() : script_;
    if (script.empty())
      return base::Fail("route functions need the route worker script route_worker.js");
    ASSIGN_OR_RETURN(auto node, base::LookPath("node"));
    auto pipe = std::make_shared<Pipe>();
    base::Command cmd;
    cmd.path = node;
    cmd.args = {"--max-old-space-size=256", script};
    cmd.stdin_input = base::Input::Pipe();
    cmd.stdout_output.keep = false;
    cmd.stdout_output.on_chunk = [pipe](std::string_view chunk) { pipe->Feed(chunk); };
    cmd.stderr_output = base::Output::Discard();
    cmd.kill_group_on_exit = true;
    // The worker outlives the request that started it.
    auto started = base::Process::Start(base::Context::Background(), std::move(cmd));
    if (!started) return base::Fail(base::Wrap(started.error(), "start route worker"));
    proc_.emplace(std::move(*started));
    pipe_ = pipe;
    ++starts;
    auto ready = Await(ctx, 0, std::chrono::steady_clock::now() + kStartWait);
    if (!ready || !ready->value("ready", false)) {
      Stop();
      return base::Fail(ready ? base::Error("route worker did not start")
                              : base::Wrap(ready.error(), "start route worker"));
    }
    return base::Ok();
  }

  // Waits for the reply with the given id, skipping replies to earlier requests.
  base::Result<nlohmann::json> Await(const base::Context& ctx, int64_t id,
                                     std::chrono::steady_clock::time_point deadline) {
    auto pipe = pipe_;
    base::ContextCallback wake(ctx, [pipe] { pipe->cv.notify_all(); });
    std::unique_lock lock(pipe->mu);
    while (true) {
      while (!pipe->lines.empty()) {
        std::string line = std::move(pipe->lines.front());
        pipe->lines.pop_front();
        auto parsed = detail::ParseJSON(line);
        if (!parsed || !parsed->is_object() || !parsed->contains("id") ||
            !(*parsed)["id"].is_number_integer())
          return base::Fail("route worker sent a malformed reply");
        if ((*parsed)["id"].get<int64_t>() == id) return std::move(*parsed);
      }
      if (pipe->eof) return base::Fail("route worker ended unexpectedly");
      if (ctx.Done()) return base::Fail(*ctx.Err());
      if (std::chrono::steady_clock::now() >= deadline) return base::Fail(ErrRouteWorkerTimeout());
      pipe->cv.wait_until(lock, deadline);
    }
  }

  void Stop() {
    if (!proc_) return;
    (void)proc_->Kill();
    proc_->CloseStdin();
    (void)proc_->Wait();
    proc_.reset();
    if (pipe_) pipe_->End();
    pipe_.reset();
  }

  const std::string script_;
  std::mutex callMu_;
  std::optional<base::Process> proc_;
  std::shared_ptr<Pipe> pipe_;
  int64_t nextID_ = 0;
};

const base::Error& ErrRouteWorkerTimeout() {
  static const base::Error err = base::Error::Sentinel("route worker did not answer in time");
  return err;
}

RouteWorker& RouteWorker::Shared() {
  static auto* w = new RouteWorker();
  return *w;
}

RouteWorker::RouteWorker() : impl_(std::make_unique<Impl>("")) {}
RouteWorker::RouteWorker(std::string script) : impl_(std::make_unique<Impl>(std::move(script))) {}
RouteWorker::~RouteWorker() = default;

base::Result<nlohmann::json> RouteWorker::Call(const base::Context& ctx, nlohmann::json request,
                                               std::chrono::milliseconds wait) {
  return impl_->Call(ctx, std::move(request), wait);
}

int RouteWorker::Starts() const { return impl_->starts; }

}  // namespace tessivane::agentloop
