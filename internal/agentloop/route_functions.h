// Route functions: short TypeScript or JavaScript functions on flow edges, compiled and checked
// once per source and evaluated in the route worker, each evaluation in a fresh context under a
// time budget.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

inline constexpr size_t kRouteFunctionMaxBytes = 8192;
inline constexpr auto kRouteFunctionBudget = std::chrono::milliseconds(100);
inline constexpr auto kRouteFunctionGrace = std::chrono::milliseconds(100);
// What making the fresh context and passing the messages may take on a busy machine, on top of
// the budget and the grace, before the worker is ended.
inline constexpr auto kRouteFunctionTransport = std::chrono::milliseconds(200);
inline constexpr int kRouteFunctionStackFrames = 256;

// A compiled route function.
struct routeFunction {
  std::string code;  // the transformed program
  std::string sha256;
};

std::string routeSourceSHA256(std::string_view source);
base::Result<std::shared_ptr<const routeFunction>> compileRouteFunction(std::string_view source);

struct RouteFunctionOutcome {
  bool result = false;
  std::vector<std::string> logs;
  std::optional<base::Error> err;
};
RouteFunctionOutcome evalRouteFunction(const base::Context& ctx, const routeFunction* fn,
                                       const std::string& context_json);

// Evaluations started and not yet finished, program-wide. An evaluation abandoned after its
// budget counts until its script has really stopped (its worker has been ended).
int routeFunctionsRunning();

// The problem a regular expression of a route function has, or nothing.
std::optional<base::Error> routeRegExpProblem(std::string_view pattern, std::string_view flags);

}  // namespace tessivane::agentloop
