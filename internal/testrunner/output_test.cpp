#include "internal/testrunner/output.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tessivane::testrunner {
namespace {

std::string ev(std::string action, std::string pkg, std::string test, std::string output = "") {
  base::OrderedJson j = base::Obj().Field("Action", action).Field("Package", pkg).Build();
  if (!test.empty()) j["Test"] = test;
  if (!output.empty()) j["Output"] = output;
  return *base::Marshal(j) + "\n";
}

struct Want {
  std::string name, identity;
  bool passed;
  std::string message;
};

void expectResults(const std::vector<TestResult>& got, const std::vector<Want>& want,
                   const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name) << label;
    EXPECT_EQ(got[i].Identity, want[i].identity) << label;
    EXPECT_EQ(got[i].Passed, want[i].passed) << label;
    EXPECT_EQ(got[i].Message, want[i].message) << label;
  }
}

TEST(ParseGoTestJSONTest, Table) {
  struct Case {
    std::string name, stream;
    std::vector<Want> want;
  } cases[] = {
      {"subtest names and identities",
       ev("run", "example/p", "TestA") + ev("run", "example/p", "TestA/has_space") +
           ev("pass", "example/p", "TestA/has_space") + ev("pass", "example/p", "TestA"),
       {{"TestA", "example/p::TestA", true, ""},
        {"has space", "example/p::TestA/has_space", true, ""}}},
      {"panic with package diagnostics",
       ev("run", "m/q", "TestBoom") +
           ev("output", "m/q", "TestBoom", "panic: runtime error: index out of range\n") +
           ev("output", "m/q", "TestBoom", "goroutine 7 [running]:\n") +
           ev("fail", "m/q", "TestBoom"),
       {{"TestBoom", "m/q::TestBoom", false,
         "panic: runtime error: index out of range\ngoroutine 7 [running]:"}}},
      {"package failure before result; other packages untouched",
       ev("run", "m/a", "TestSlow") + ev("run", "m/b", "TestOther") +
           ev("run", "m/a", "TestSkipped") + ev("skip", "m/a", "TestSkipped") +
           ev("fail", "m/a", ""),
       {{"TestSlow", "m/a::TestSlow", false,
         "package failed before this test reported a result"}}},
      {"stray lines and no test events", "go: downloading x\n{not json\n" + ev("fail", "m", ""),
       {}},
      {"passing test keeps an Error line",
       ev("run", "", "TestLog") + ev("output", "", "TestLog", "    x_test.go:3: Error seen\n") +
           ev("output", "", "TestLog", "plain\n") + ev("pass", "", "TestLog"),
       {{"TestLog", "TestLog", true, "x_test.go:3: Error seen"}}},
      {"failure without failure words uses the excerpt",
       ev("run", "p", "TestX") + ev("output", "p", "TestX", "  got 1 want 2\n") +
           ev("fail", "p", "TestX"),
       {{"TestX", "p::TestX", false, "got 1 want 2"}}},
      {"unfinished test is not reported", ev("run", "p", "TestHang"), {}},
  };
  for (const auto& c : cases) expectResults(parseGoTestJSON(c.stream), c.want, c.name);
}

TEST(ParseGoTestJSONTest, OverlongLineEndsReading) {
  std::string stream = ev("run", "p", "TestA") + ev("pass", "p", "TestA") +
                       std::string((1 << 20) + 1, 'x') + "\n" + ev("run", "p", "TestB") +
                       ev("pass", "p", "TestB");
  expectResults(parseGoTestJSON(stream), {{"TestA", "p::TestA", true, ""}}, "overlong");
}

TEST(GoTestDiagnosticsTest, TextAndJoin) {
  std::string stream = ev("output", "b", "", "ok line\n") +
                       ev("output", "b", "", "\x1b[31mbuild failed\x1b[0m\n") +
                       ev("output", "b", "", "more\n") + ev("output", "a", "", "x.go:1: undefined: y\n");
  EXPECT_EQ(goTestPackageDiagnosticText(stream, 1000),
            "Package a:\nx.go:1: undefined: y\nPackage b:\nbuild failed\nmore");
  EXPECT_EQ(goTestPackageDiagnosticText(stream, 12), "Package a:\nx");
  EXPECT_TRUE(goTestPackageDiagnostics(stream, 0).empty());

  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"", " d ", "d"}, {"e", "", "e"}, {"xe y", "e", "xe y"}, {"e", "xey", "xey"}, {"a", "b", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinGoTestEvidence(c.a, c.b), c.want);
}

TEST(TailTest, Table) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "…bcdef"},
      {"  \x1b[1mab\x1b[0m \n", 2, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(tail(c.in, c.n), c.want) << c.in;
}

TEST(CondenseFailureMessageTest, CutsDumpAndStack) {
  std::string msg =
      "\x1b[2mexpect(\x1b[22mreceived\x1b[2m)\x1b[22m\n\n\n\nExpected: 1\nReceived: 2\n"
      "    at Object.<anonymous> (a.test.ts:3:1)\nIgnored nodes: comments\n<div/>";
  EXPECT_EQ(condenseFailureMessage(msg), "expect(received)\n\nExpected: 1\nReceived: 2");
  EXPECT_EQ(condenseFailureMessage("  at first line"), "at first line");
}

TEST(ParseJestJSONTest, Table) {
  std::string report = R"J({"numTotalTests":2,"testResults":[
    {"name":"/p/a.test.ts","status":"failed","message":"","assertionResults":[
      {"title":"adds","fullName":"math adds","status":"passed","failureMessages":[],"location":{"line":4,"column":3}},
      {"title":"","fullName":"math fails","status":"failed","failureMessages":["boom\n    at x (a.ts:1:1)","second"],"location":null}]},
    {"name":"/p/b.test.ts","status":"failed","message":"\u001b[31mCannot find module 'x'\u001b[39m\n","assertionResults":[]}]})J";
  struct Case {
    std::string name, text;
    size_t results;
    std::string suite_error;
  } cases[] = {
      {"plain", report, 2, "Cannot find module 'x'"},
      {"text around", "> vitest run\n" + report + "\nDone in 2s\n", 2, "Cannot find module 'x'"},
      {"no brace", "nothing here", 0, ""},
      {"broken", "{\"testResults\":[", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = parseJestJSON(c.text);
    EXPECT_EQ(got.results.size(), c.results) << c.name;
    EXPECT_EQ(got.suite_error, c.suite_error) << c.name;
  }
  auto got = parseJestJSON(report);
  ASSERT_EQ(got.results.size(), 2u);
  EXPECT_EQ(got.results[0].Name, "adds");
  EXPECT_TRUE(got.results[0].Passed);
  EXPECT_EQ(got.results[0].Line, 4);
  EXPECT_EQ(got.results[0].File, "/p/a.test.ts");
  EXPECT_EQ(got.results[1].Name, "math fails");
  EXPECT_FALSE(got.results[1].Passed);
  EXPECT_EQ(got.results[1].Message, "boom");

  std::string long_msg = R"({"testResults":[{"name":"f","assertionResults":[{"title":"t","status":"failed","failureMessages":[")" +
                         std::string(700, 'x') + R"("]}]}]})";
  auto cut = parseJestJSON(long_msg);
  ASSERT_EQ(cut.results.size(), 1u);
  EXPECT_EQ(cut.results[0].Message, std::string(600, 'x') + "…");
}

TEST(ParseTAPTest, Table) {
  struct Case {
    std::string name, out;
    int passed, failed;
    std::vector<std::string> names;
  } cases[] = {
      {"summary zero recounts", "ok 1 - a\n    ok 1 - sub\nok 2 - b\n# pass 0\n# fail 0\n", 2, 0, {}},
      {"empty description", "ok 1 - a\nnot ok 3 -\n  ---\n  error: x\n# tests 2\n", 1, 1, {"test #3"}},
      {"summary wins", "not ok 1 - broken thing\n# pass 4\n# fail 1\n# pass 5\n", 5, 1,
       {"broken thing"}},
      {"no tap", "hello\n", 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = parseTAP(c.out);
    EXPECT_EQ(got.passed, c.passed) << c.name;
    EXPECT_EQ(got.failed, c.failed) << c.name;
    EXPECT_EQ(got.failed_names, c.names) << c.name;
  }
}

}  // namespace
}  // namespace tessivane::testrunner
