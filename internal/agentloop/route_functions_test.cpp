#include "internal/agentloop/route_functions.h"

#include <gtest/gtest.h>

#include <thread>

#include <filesystem>

#include "internal/agentloop/regex_translate.h"
#include "internal/agentloop/route_worker.h"

namespace tessivane::agentloop {
namespace {

const base::Context kBg = base::Context::Background();

std::string TestData() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / TESSIVANE_TESTDATA_REL).lexically_normal().string();
}

std::string CompileError(const std::string& src) {
  auto fn = compileRouteFunction(src);
  return fn ? "" : fn.error().message();
}

TEST(RouteFunctions, CompileChecks) {
  struct Case {
    std::string src;
    std::string want;  // the error, or a part of it ending in "…"; empty compiles
  };
  const Case cases[] = {
      {"(ctx: any) => ctx.outputs.score > 0.5", ""},
      {"function (ctx) { return ctx.passed; }", ""},
      {"  ", "route function is empty"},
      {"async (ctx) => true",
       "route function must not be async: it must return true or false, not a promise"},
      {"function* (ctx) { yield 1; }",
       "route function must not be a generator: it must return true or false"},
      {"(ctx, ...rest) => true", "route function takes at most one parameter (ctx); it declares 2"},
      {"(a) => true, (b) => false", "route function must be a function `(ctx) => boolean`"},
      {"a; b", "route function: Expected \")\" but found \";\" (line 1, column 2)"},
      {"(ctx) => /(?=a)b/.test(ctx.text)",
       "route function: regular expression /(?=a)b/ needs a backtracking engine (lookahead)…"},
      {"(ctx) => /a{1001}/.test(ctx.text)",
       "route function: regular expression /a{1001}/ repeats a part more than 1000 times…"},
      {"(ctx) => /a{1000}/.test(ctx.text)", ""},
      {"(ctx) => new RegExp(ctx.text).test('x')", ""},
      {"(ctx) => RegExp('(a)\\\\1').test(ctx.text)", "route function: regular expression /(a)\\1/ needs a backtracking engine (backreference)…"},
      {"(ctx) => BigInt(5) > 0", "route function: BigInt (a BigInt literal, or a call of BigInt) is unavailable: a BigInt can grow without bound inside one operation"},
      {"(ctx) => 10n > 0", "route function: the BigInt literal 10n is unavailable: a BigInt can grow without bound inside one operation"},
      {"(ctx) => new (BigInt as any)(5) > 0", "route function: BigInt is unavailable: a BigInt can grow without bound inside one operation"},
      {"(ctx) => ctx.BigInt === 1", ""},
      {"(ctx) => RegExp('(?=a)b').test(ctx.text)", "route function: regular expression /(?=a)b/ needs a backtracking engine (lookahead)…"},
      {"(ctx) => { const p = '(?=a)b'; return new RegExp(p).test(ctx.text); }", ""},
      {"(ctx) => true" + std::string(8192 - 13, ' '), ""},
      {"(ctx) => true" + std::string(8193 - 13, ' '),
       "route function is 8193 bytes; the limit is 8 KiB"},
  };
  for (const auto& c : cases) {
    const std::string got = CompileError(c.src);
    if (c.want.ends_with("…")) {
      const std::string head = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(head)) << c.src << "\n got: " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.src;
    }
  }
}

struct Eval {
  bool result = false;
  std::vector<std::string> logs;
  std::string err;
};

Eval EvalSource(const std::string& src,
                const std::string& ctx_json = R"({"passed":true,"text":"x"})") {
  auto fn = compileRouteFunction(src);
  EXPECT_TRUE(fn.has_value()) << src << ": " << fn.error().message();
  if (!fn) return {};
  auto out = evalRouteFunction(kBg, fn->get(), ctx_json);
  return {out.result, out.logs, out.err ? out.err->message() : ""};
}

TEST(RouteFunctions, Evaluation) {
  struct Case {
    std::string src;
    bool result;
    std::string err;  // a prefix of the error
  };
  const Case cases[] = {
      {"(ctx) => ctx.passed", true, ""},
      {"(ctx) => ctx.text === 'y'", false, ""},
      {"(ctx) => 1", false, "route function must return true or false, got number 1"},
      {"(ctx) => {}", false, "route function must return true or false, got undefined"},
      {"(ctx) => { throw 'boom'; }", false, "route function threw: boom"},
      {"function f(ctx) { return f(ctx); }", false,
       "route function exceeded the call stack limit (256 frames)"},
      {"(ctx) => { ctx.passed = false; return true; }", false, "route function threw: TypeError"},
      {"(ctx) => new Date().toISOString() === '1970-01-01T00:00:00.000Z' && Date.now() === 0", true,
       ""},
      {"(ctx) => Math.random() > 2", false,
       "route function threw: Error: Math.random is unavailable"},
      {"(ctx) => Function('return true')()", false,
       "route function threw: TypeError: Function is unavailable in a route function"},
      {"(ctx) => 'a'.repeat(1048577) === ''", false,
       "route function threw: RangeError: String.prototype.repeat would build 1048577 characters"},
      {"(ctx) => 'a'.repeat(1048576).length === 1048576", true, ""},
      {"(ctx) => new RegExp('(a+)+' + '$').test('a'.repeat(40) + 'b') === false", true, ""},
      {"(ctx) => Array(1048576).length === 1048576", true, ""},
      {"(ctx) => Array(1048577).length > 0", false,
       "route function threw: RangeError: Array(1048577) over 1048577 elements exceeds the route "
       "function limit of 1048576"},
      {"(ctx) => { const a: any[] = [1]; a.push(a); return a.join('-') === '1-'; }", true, ""},
      {"(ctx) => Proxy === undefined", false, ""},
      {"(ctx) => 'ab'.replace(/(a)/, '$1$1') === 'aab' && 'ab'.replace(/(a)/, '$0$2') === '$0$2b'", true, ""},
      {"(ctx) => 'x'.repeat(1000).replace(/x/g, 'y'.repeat(2000)).length > 0", false,
       "route function threw: RangeError: String.prototype.replace would build"},
      {"(ctx) => [1].concat(Array(1048576)).length > 0", false,
       "route function threw: RangeError: Array.prototype.concat over 1048577 elements"},
      {"(ctx) => [[1, [2]], [3]].flat(2).join() === '1,2,3'", true, ""},
      {"(ctx) => new Uint8Array(4).length === 4", false,
       "route function threw: TypeError: Uint8Array is unavailable in a route function"},
      {"(ctx) => { const o: any = {}; o.self = o; console.log(o); return true; }", true, ""},
  };
  for (const auto& c : cases) {
    auto got = EvalSource(c.src);
    EXPECT_EQ(got.result, c.result) << c.src;
    EXPECT_TRUE(got.err.starts_with(c.err)) << c.src << "\n got: " << got.err;
    if (c.err.empty()) {
      EXPECT_EQ(got.err, "") << c.src;
    }
  }
  auto logged = EvalSource(
      "(ctx) => { for (let i = 0; i < 25; i++) console.log('line', i, {i}); return true; }");
  ASSERT_EQ(logged.logs.size(), 20u);
  EXPECT_EQ(logged.logs[3], "line 3 {\"i\":3}");
}

TEST(RouteFunctions, AnEndlessLoopIsStoppedAndTheNextEvaluationRuns) {
  const int before = routeFunctionsRunning();
  auto fn = compileRouteFunction("(ctx) => { while (true) {} }");
  ASSERT_TRUE(fn.has_value());
  int seen = -1;
  std::thread watch([&] {
    // Raised while the endless evaluation is in flight.
    for (int i = 0; i < 2000 && seen <= before; ++i) {
      seen = std::max(seen, routeFunctionsRunning());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  (void)evalRouteFunction(kBg, fn->get(), "{}");
  watch.join();
  EXPECT_GT(seen, before);
  EXPECT_EQ(routeFunctionsRunning(), before);
  auto loop = EvalSource("(ctx) => { while (true) {} }");
  EXPECT_TRUE(loop.err.starts_with("route function exceeded its 100ms time budget")) << loop.err;
  auto next = EvalSource("(ctx) => ctx.passed");
  EXPECT_EQ(next.err, "");
  EXPECT_TRUE(next.result);
}

TEST(RouteWorker, AWorkerThatDoesNotAnswerInTimeIsReplaced) {
  RouteWorker w;
  const nlohmann::json spin = {{"op", "eval"},
                               {"code", "(() => { while (true) {} });\n"},
                               {"key", "spin"},
                               {"context", "{}"},
                               {"budget_ms", 60000}};
  auto r = w.Call(kBg, spin, std::chrono::milliseconds(300));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrRouteWorkerTimeout()));
  auto ok = w.Call(kBg, {{"op", "ping"}}, std::chrono::seconds(20));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(w.Starts(), 2);
}

TEST(RouteWorker, AGarbledReplyIsAnErrorAndTheWorkerIsRestarted) {
  RouteWorker w(TestData() + "/garbled_worker.js");
  for (int i = 0; i < 2; ++i) {
    auto r = w.Call(kBg, {{"op", "ping"}}, std::chrono::seconds(20));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "route worker sent a malformed reply");
  }
  EXPECT_EQ(w.Starts(), 2);
}

TEST(RegexTranslate, BacktrackingPatternsAreReported) {
  struct Case {
    std::string pattern;
    bool dot_all, unicode;
    std::string reason;  // empty: translated
  };
  const Case cases[] = {
      {"(?=a)b", false, false, "lookahead"},
      {"a(?!b)", false, false, "lookahead"},
      {"(?<=a)b", false, false, "lookbehind"},
      {"(?<!a)b", false, false, "lookbehind"},
      {"(a)\\1", false, false, "backreference"},
      {"(?<x>a)\\k<x>", false, false, "backreference"},
      {"\\p{L}", false, true, "Unicode property escape"},
      {"\\p{L}", false, false, ""},
      {"(?<year>\\d{4})-[^\\s]+.", true, false, ""},
      {"[(?=a)]", false, false, ""},
  };
  for (const auto& c : cases) {
    auto t = translateJSRegExp(c.pattern, c.dot_all, c.unicode);
    ASSERT_TRUE(t.has_value()) << c.pattern;
    EXPECT_EQ(t->needs_backtracking, !c.reason.empty()) << c.pattern;
    EXPECT_EQ(t->reason, c.reason) << c.pattern;
  }
  auto named = translateJSRegExp("(?<year>\\d{4})", false, false);
  EXPECT_EQ(named->pattern, "(?P<year>\\d{4})");
  EXPECT_FALSE(routeRegExpProblem("^\\w+@\\w+\\.com$", "i").has_value());
}

}  // namespace
}  // namespace tessivane::agentloop
