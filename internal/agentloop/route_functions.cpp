#include "internal/agentloop/route_functions.h"

#include <re2/re2.h>

#include <atomic>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/regex_translate.h"
#include "internal/agentloop/route_worker.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tessivane::agentloop {
namespace {

constexpr auto kCompileWait = std::chrono::seconds(30);

std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

base::Error BudgetError() {
  return base::Error("route function exceeded its " + base::FormatDuration(kRouteFunctionBudget) +
                     " time budget");
}

// The first `max` code points of a line, followed by "…" when it was longer.
std::string CutCodePoints(std::string_view s, size_t max) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == max) return std::string(s.substr(0, i)) + "…";
    ++count;
  }
  return std::string(s);
}

std::string DescribeValue(const std::string& text) {
  if (text == "undefined" || text == "null") return text;
  auto sp = text.find(' ');
  std::string type = sp == std::string::npos ? text : text.substr(0, sp);
  std::string value = sp == std::string::npos ? "" : text.substr(sp + 1);
  if (value.size() > 60) value = std::string(base::TruncateBytes(value, 60)) + "…";
  return type + " " + value;
}

}  // namespace

std::string routeSourceSHA256(std::string_view source) {
  return base::Sha256Hex(source);
}

std::optional<base::Error> routeRegExpProblem(std::string_view pattern, std::string_view flags) {
  auto has = [&](char f) { return flags.find(f) != std::string_view::npos; };
  auto tr = translateJSRegExp(pattern, has('s'), has('u'));
  if (!tr) return std::nullopt;
  const std::string shown = "/" + std::string(pattern) + "/" + std::string(flags);
  if (tr->needs_backtracking)
    return base::Error("route function: regular expression " + shown +
                       " needs a backtracking engine (" + tr->reason +
                       "); route functions run RE2 regular expressions only — no lookaround, "
                       "backreferences or Unicode property escapes");
  std::string inline_flags;
  for (char f : {'m', 's', 'i'})
    if (has(f)) inline_flags += f;
  const std::string full =
      inline_flags.empty() ? tr->pattern : "(?" + inline_flags + ":" + tr->pattern + ")";
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(full, opts);
  if (re.error_code() == RE2::ErrorRepeatSize)
    return base::Error("route function: regular expression " + shown +
                       " repeats a part more than 1000 times, which needs a backtracking engine; "
                       "route functions run RE2 regular expressions only");
  return std::nullopt;
}

base::Result<std::shared_ptr<const routeFunction>> compileRouteFunction(std::string_view source) {
  if (base::TrimSpace(source).empty()) return base::Fail("route function is empty");
  if (source.size() > kRouteFunctionMaxBytes)
    return base::Fail("route function is " + std::to_string(source.size()) +
                      " bytes; the limit is 8 KiB");
  auto reply = RouteWorker::Shared().Call(base::Context::Background(),
                                          {{"op", "compile"}, {"source", std::string(source)}},
                                          kCompileWait);
  if (!reply) return base::Fail(base::Wrap(reply.error(), "route function"));
  const auto& r = *reply;
  if (!r.value("ok", false)) return base::Fail("route function: " + Str(r, "error"));
  if (auto e = Str(r, "error"); !e.empty()) return base::Fail(e);
  if (auto e = Str(r, "shape"); !e.empty()) return base::Fail(e);
  if (auto it = r.find("regexps"); it != r.end() && it->is_array()) {
    for (const auto& re : *it) {
      if (!re.is_object()) continue;
      if (auto p = routeRegExpProblem(Str(re, "pattern"), Str(re, "flags"))) return base::Fail(*p);
    }
  }
  if (auto b = Str(r, "bigint"); !b.empty())
    return base::Fail("route function: " + b +
                      " is unavailable: a BigInt can grow without bound inside one operation");
  if (auto e = Str(r, "compile"); !e.empty()) return base::Fail(e);
  auto fn = std::make_shared<routeFunction>();
  fn->code = Str(r, "code");
  fn->sha256 = routeSourceSHA256(source);
  return std::shared_ptr<const routeFunction>(std::move(fn));
}

namespace {
std::atomic<int> runningEvaluations{0};
}  // namespace

int routeFunctionsRunning() { return runningEvaluations.load(); }

RouteFunctionOutcome evalRouteFunction(const base::Context& ctx, const routeFunction* fn,
                                       const std::string& context_json) {
  RouteFunctionOutcome out;
  if (ctx.Done()) {
    out.err = *ctx.Err();
    return out;
  }
  if (!fn) {
    out.err = base::Error("route function is not compiled");
    return out;
  }
  // Call returns only once the worker answered or was ended, so the script has stopped.
  runningEvaluations.fetch_add(1);
  struct Done {
    ~Done() { runningEvaluations.fetch_sub(1); }
  } done;
  auto reply = RouteWorker::Shared().Call(
      ctx,
      {{"op", "eval"},
       {"code", fn->code},
       {"key", fn->sha256},
       {"context", context_json},
       {"budget_ms", kRouteFunctionBudget.count()}},
      kRouteFunctionBudget + kRouteFunctionGrace + kRouteFunctionTransport);
  if (ctx.Done()) {
    out.err = *ctx.Err();
    return out;
  }
  if (!reply) {
    if (base::Is(reply.error(), ErrRouteWorkerTimeout())) {
      const auto budget = BudgetError();
      out.err = base::WrapAs(budget, budget.message() +
                                         ": it was stopped inside a built-in call, which may run "
                                         "on in the background until it returns");
    } else {
      out.err = base::Error("route function: internal error: " + reply.error().message());
    }
    return out;
  }
  const auto& r = *reply;
  if (auto it = r.find("logs"); it != r.end() && it->is_array())
    for (const auto& l : *it)
      if (l.is_string() && out.logs.size() < 20)
        out.logs.push_back(CutCodePoints(l.get<std::string>(), 200));
  const std::string kind = Str(r, "kind");
  const std::string text = Str(r, "text");
  if (!r.value("ok", false)) {
    out.err = base::Error("route function: internal error: " + Str(r, "error"));
  } else if (kind == "value") {
    auto it = r.find("result");
    out.result = it != r.end() && it->is_boolean() && it->get<bool>();
  } else if (kind == "timeout") {
    out.err = BudgetError();
  } else if (kind == "stack") {
    out.err = base::Error("route function exceeded the call stack limit (" +
                          std::to_string(kRouteFunctionStackFrames) + " frames)");
  } else if (kind == "threw") {
    out.err = base::Error("route function threw: " + text);
  } else if (kind == "notfn") {
    out.err = base::Error("route function did not evaluate to a function");
  } else if (kind == "badreturn") {
    out.err = base::Error("route function must return true or false, got " + DescribeValue(text));
  } else {
    out.err = base::Error("route function: " + text);
  }
  return out;
}

base::Result<std::shared_ptr<const routeFunction>> Engine::compiledRouteFunction(
    const std::string& source) {
  const std::string key = routeSourceSHA256(source);
  {
    std::lock_guard lock(routeMu);
    if (auto it = routeFunctions.find(key); it != routeFunctions.end()) {
      if (it->second.err) return base::Fail(*it->second.err);
      return it->second.fn;
    }
  }
  auto fn = compileRouteFunction(source);
  std::lock_guard lock(routeMu);
  auto& entry = routeFunctions[key];
  if (fn) {
    entry = {*fn, std::nullopt};
    return *fn;
  }
  entry = {nullptr, fn.error()};
  return base::Fail(fn.error());
}

}  // namespace tessivane::agentloop
