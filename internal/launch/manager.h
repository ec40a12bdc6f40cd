// Development servers: start a project's preferred launch spec on a free local port with its
// output in a private log file, wait until it answers over HTTP, keep it under a caller-chosen
// key and stop it (with its whole process group) on request or at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/launch/options.h"
#include "internal/launch/run_recipe.h"

namespace tessivane::launch {

// Carried (Error::As) by the error of a server that exited before it answered.
struct ProcessExitError : base::ErrorDetail {
  std::string SpecName;
  std::optional<base::Error> Cause;
  std::string LogPath;
  std::string Detail;  // the head of the log

  std::string Error() const;
};

// A started development server.
class Running {
 public:
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  const launch::Spec& Spec() const { return spec_; }
  // The address that answered; empty until readiness was seen.
  std::string BaseURL() const;
  const std::string& LogPath() const { return log_path_; }
  // The port chosen for the server.
  int Hint() const { return hint_; }
  // Whether the server process has ended.
  bool Exited() const;
  // The server process (also its process group); 0 when it never started.
  pid_t Pid() const { return process_ ? process_->pid() : 0; }

  // Returns once the server answered any HTTP request (at once for a native spec); fails when
  // the process exits first or the time-out passes.
  base::Status WaitReady(std::chrono::nanoseconds timeout);
  // Stops the server and its process group; waits at most 5 seconds for it to end.
  void Stop();

 private:
  friend base::Result<std::shared_ptr<Running>> Start(const std::string& root,
                                                      const launch::Spec& spec,
                                                      const Options& opts);
  Running() = default;
  std::optional<std::string> resolveURL() const;
  base::Error processExitError() const;

  launch::Spec spec_;
  std::string log_path_;
  int hint_ = 0;
  base::CancelFunc cancel_;
  std::optional<base::Process> process_;
  std::thread waiter_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string base_url_;
  bool done_ = false;
  std::optional<base::Error> wait_result_;  // the wait error; empty for a clean exit
};

// Starts one spec without waiting for readiness. Stop it when done (destroying it stops it too).
base::Result<std::shared_ptr<Running>> Start(const std::string& root, const Spec& spec,
                                             const Options& opts = {});

// Stops a server; a null pointer is ignored.
inline void Stop(const std::shared_ptr<Running>& r) {
  if (r) r->Stop();
}

// A local address printed in the text, as "http://host:port".
std::optional<std::string> DetectURL(std::string_view text);

// Running servers by key (the project or worktree root, in practice).
class Manager {
 public:
  explicit Manager(Options opts = {}) : opts_(std::move(opts)) {}
  ~Manager() { StopAll(); }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The server under `key`, starting the preferred spec of `root` (or `wanted`) when there is
  // none or the registered one has exited. A null pointer without error means the project has
  // nothing to run.
  base::Result<std::shared_ptr<Running>> EnsureStarted(const std::string& key,
                                                       const std::string& root,
                                                       std::string_view wanted,
                                                       std::chrono::nanoseconds timeout);
  // The live server under `key`; never starts anything. A server found to have exited is
  // removed and stopped.
  std::shared_ptr<Running> Peek(const std::string& key);
  void Stop(const std::string& key);
  void StopAll();

 private:
  // The live server under key, removing an exited one (returned in `exited` to be stopped
  // outside the lock).
  std::shared_ptr<Running> liveLocked(const std::string& key, std::shared_ptr<Running>& exited);

  Options opts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Running>> running_;
};

// The process-wide manager shared by the web checks and the agent loop's web tests.
Manager& SharedManager();

namespace detail {
std::vector<std::string> stripPortFlag(const std::vector<std::string>& run);
std::vector<std::string> runArgsForPort(const Spec& spec, int port);
base::Result<int> freePort();
// The default private log folder ("dev-servers" in the logs folder).
base::Result<std::string> defaultLogDir();
// Creates `dir` (mode 0700) and opens dir/name for writing without following links, created
// with mode 0600 and truncated; -1 on failure.
int openPrivateLog(const std::string& dir, const std::string& name);
}  // namespace detail

}  // namespace tessivane::launch
