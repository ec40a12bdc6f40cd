#include "internal/verify/file_role.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::verify {

namespace {

template <typename C>
bool In(std::string_view s, const C& set) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}
bool EndsWithAny(std::string_view s, std::initializer_list<std::string_view> ps) {
  return std::any_of(ps.begin(), ps.end(), [&](std::string_view p) { return EndsWith(s, p); });
}
bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> ps) {
  return std::any_of(ps.begin(), ps.end(), [&](std::string_view p) { return Contains(s, p); });
}

constexpr std::array<std::string_view, 7> kFixtureDirs = {
    "testdata", "fixtures", "fixture", "__fixtures__", "__mocks__", "__snapshots__", "mocks"};
constexpr std::array<std::string_view, 4> kGeneratedDirs = {"__generated__", "generated", "dist",
                                                            ".next"};
constexpr std::array<std::string_view, 4> kBenchDirs = {"bench", "benches", "benchmark",
                                                        "benchmarks"};
constexpr std::array<std::string_view, 11> kTestDirs = {
    "test",  "tests",   "__tests__", "__test__",          "e2e",       "spec",
    "specs", "cypress", "testing",   "integration-tests", "unit-tests"};
constexpr std::array<std::string_view, 6> kExampleDirs = {"examples", "example", "samples",
                                                          "sample",   "demo",    "demos"};

const RE2& GeneratedMarker() {
  static const RE2* re = new RE2(
      R"((?m)^[ \t]*(?://|#|/?\*+|<!--|--)[^\n]*(?:\bDO NOT EDIT\b|\bauto-?generated\b|\bautomatically generated\b)|^[ \t]*(?://|#|/?\*+|<!--|--)[ \t]*@generated(?:[ \t]*(?:\*/|-->)?[ \t]*$|[ \t]+(?:by|from|SignedSource)\b))");
  return *re;
}

const RE2& TestMarker() {
  static const RE2* re = new RE2(
      "(?m)"
      R"(^\s*"testing"\s*$)"
      R"(|^\s*import\s+"testing"\s*$)"
      R"(|^\s*(?:import\s+pytest\b|from\s+pytest\b|import\s+unittest\b|from\s+unittest\b))"
      R"(|from\s+['"](?:vitest|@jest/globals|mocha|@playwright/test|cypress|ava|tap|uvu|node:test)['"])"
      R"(|require\(['"](?:vitest|jest|mocha|@playwright/test|cypress|ava|tap|node:test)['"]\))"
      R"(|^\s*#\[cfg\(test\)\])"
      R"(|^\s*import\s+(?:static\s+)?(?:org\.junit|org\.testng|kotlin\.test|io\.kotest|org\.mockito|org\.assertj)\b)"
      R"(|^\s*#include\s*[<"](?:gtest/gtest\.h|gmock/gmock\.h|catch2/|catch\.hpp|doctest\.h|doctest/|unity\.h|cmocka\.h|check\.h|CppUTest/))");
  return *re;
}

}  // namespace

bool fixtureBase(std::string_view b) {
  return ContainsAny(b, {".fixture.", ".mock."}) || EndsWith(b, "_mock.go") ||
         (StartsWith(b, "mock_") && EndsWith(b, ".go"));
}

bool generatedBase(std::string_view b) {
  return EndsWithAny(b, {".pb.go", ".pb.ts", ".pb.js", "_pb2.py", "_pb2_grpc.py", "_generated.go",
                         ".gen.go", ".min.js", ".min.css"}) ||
         Contains(b, ".generated.") || StartsWith(b, "zz_generated");
}

bool benchBase(std::string_view b) {
  return EndsWithAny(b,
                     {"_bench_test.go", ".bench.ts", ".bench.js", ".bench.mjs", ".bench.tsx",
                      "_bench.py", "_benchmark.py", "_bench.rs", "_benchmark.rs", "benchmark.java",
                      "_bench.cpp", "_bench.cc", "_bench.c", "-bench.cpp", "-bench.c"}) ||
         ((StartsWith(b, "bench_") || StartsWith(b, "benchmark_")) && EndsWith(b, ".py"));
}

bool testBase(std::string_view b) {
  if (EndsWithAny(b, {"_test.go", "_test.py"})) return true;
  if (StartsWith(b, "test_") && EndsWith(b, ".py")) return true;
  if (b == "conftest.py" || b == "tests.rs" || b == "test.rs") return true;
  if (EndsWithAny(b, {"_test.rs", "_tests.rs", "test.java", "tests.java", "it.java", "test.kt",
                      "tests.kt", "spec.kt", "_test.c", "_test.cc", "_test.cpp", "_tests.c",
                      "_tests.cc", "_tests.cpp", "_unittest.cc", "_unittest.cpp"}))
    return true;
  if ((StartsWith(b, "test-") || StartsWith(b, "test_")) &&
      EndsWithAny(b, {".c", ".cc", ".cpp", ".rs", ".kt", ".java"}))
    return true;
  return ContainsAny(b, {".test.", ".spec.", ".e2e.", ".e2e-spec.", ".cy."});
}

std::string FileRole(std::string_view path, std::string_view content) {
  if (base::TrimSpace(path).empty()) return "unknown";
  std::string_view head = content.substr(0, std::min<size_t>(content.size(), 4096));
  std::string_view short_head = head;
  size_t pos = 0;
  for (int lines = 0; lines < 30; ++lines) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) {
      pos = head.size();
      break;
    }
    pos = nl + 1;
  }
  short_head = head.substr(0, pos);
  if (RE2::PartialMatch(short_head, GeneratedMarker())) return "generated";

  std::string p = base::ToLower(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view trimmed = p;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string base_name(
      trimmed.substr(trimmed.rfind('/') == std::string_view::npos ? 0 : trimmed.rfind('/') + 1));
  std::vector<std::string> segments;
  size_t slash = trimmed.rfind('/');
  std::string dir = slash == std::string_view::npos
                        ? "."
                        : base::filepath::Clean(slash == 0 ? "/" : trimmed.substr(0, slash));
  for (std::string_view seg : base::Split(dir, "/"))
    if (!seg.empty()) segments.emplace_back(seg);

  auto any_in = [&](const auto& set) {
    return std::any_of(segments.begin(), segments.end(),
                       [&](const std::string& s) { return In(s, set); });
  };
  if (any_in(kFixtureDirs) || fixtureBase(base_name)) return "fixture";
  if (generatedBase(base_name) || any_in(kGeneratedDirs)) return "generated";
  if (benchBase(base_name) || any_in(kBenchDirs)) return "bench";
  if (testBase(base_name)) return "test";
  bool past_src = false;
  for (const auto& seg : segments) {
    if (seg == "src") past_src = true;
    if (In(seg, kTestDirs) && !(past_src && (seg == "spec" || seg == "specs"))) return "test";
  }
  if (RE2::PartialMatch(head, TestMarker())) return "test";
  if (any_in(kExampleDirs)) return "example";
  return "source";
}

}  // namespace tessivane::verify
