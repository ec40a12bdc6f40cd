// The supervisor of the route function worker: one long-lived node process per program that
// compiles and evaluates route functions over a line-delimited JSON protocol. A request that
// gets no answer in time, or a worker that answers with something that is not a reply, ends the
// worker; the next request starts a new one.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

class RouteWorker {
 public:
  // The worker shared by the whole program.
  static RouteWorker& Shared();

  RouteWorker();
  // A worker that runs the given script instead of the one routeWorkerScript finds.
  explicit RouteWorker(std::string script);
  ~RouteWorker();
  RouteWorker(const RouteWorker&) = delete;
  RouteWorker& operator=(const RouteWorker&) = delete;

  // Sends `request` (an object; its "id" is set here) and waits for the reply, at most `wait`
  // from the moment the request is written. Past it, or when `ctx` ends, the worker is killed.
  // The worker is started first when it is not running; starting is not part of `wait`.
  base::Result<nlohmann::json> Call(const base::Context& ctx, nlohmann::json request,
                                    std::chrono::milliseconds wait);

  // How many worker processes have been started so far.
  int Starts() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The error of a request that got no answer in time (the worker has been ended).
const base::Error& ErrRouteWorkerTimeout();

// The worker script: $TESSIVANE_ROUTE_WORKER, else route_worker.js beside the program or in its
// lib/tessivane folder, else internal/agentloop/route_worker.js in a folder above the program
// (a build tree inside its checkout). Empty when none is found.
std::string routeWorkerScript();

}  // namespace tessivane::agentloop
