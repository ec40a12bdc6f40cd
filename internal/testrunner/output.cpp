#include "internal/testrunner/output.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::testrunner {

namespace {

const RE2& ansiRe() {
  static const RE2 re("\x1b\\[[0-9;?]*[ -/]*[@-~]");
  return re;
}
const RE2& blankRunRe() {
  static const RE2 re("\n{3,}");
  return re;
}
const RE2& domDumpMarkerRe() {
  static const RE2 re("(?m)^\\s*Ignored nodes:");
  return re;
}
const RE2& stackFrameRe() {
  static const RE2 re("(?m)^\\s+at\\s");
  return re;
}
// The description stays on the line of its "ok"/"not ok": an empty one must not take the next line.
const RE2& tapOKRe() {
  static const RE2 re("(?m)^(ok|not ok)\\s+(\\d+)[^\\S\\n]*-?[^\\S\\n]*(.*)$");
  return re;
}
const RE2& tapCountRe() {
  static const RE2 re("(?m)^# (tests|pass|fail)\\s+(\\d+)\\s*$");
  return re;
}

// Start of the first match of re in s, if any.
std::optional<size_t> firstMatch(const RE2& re, std::string_view s) {
  re2::StringPiece m;
  if (!re.Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  return static_cast<size_t>(m.data() - s.data());
}

// Every match of re with its groups (group 0 first), leftmost-first, non-overlapping.
std::vector<std::vector<std::string_view>> allMatches(const RE2& re, std::string_view s) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  std::vector<std::vector<std::string_view>> out;
  size_t pos = 0;
  while (pos <= s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, groups.data(), n)) {
    auto& row = out.emplace_back();
    for (const auto& g : groups) row.emplace_back(g.data(), g.size());
    size_t end = static_cast<size_t>(groups[0].data() - s.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
  }
  return out;
}

constexpr size_t kMaxEventLine = 1 << 20;
constexpr size_t kGoExcerptLimit = 2000;
constexpr int kGoDiagnosticLimit = 2000;
constexpr size_t kJestMessageLimit = 600;

struct goTestEvent {
  std::string Action, Package, Test, Output;
};

// Calls fn for each decodable event of the stream; a line over 1 MiB ends the reading.
template <typename Fn>
void forEachEvent(std::string_view stream, Fn&& fn) {
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t nl = stream.find('\n', pos);
    size_t end = nl == std::string_view::npos ? stream.size() : nl;
    std::string_view line = stream.substr(pos, end - pos);
    if (line.size() > kMaxEventLine) return;
    pos = nl == std::string_view::npos ? stream.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto doc = base::DecodeStrict(line);
    if (!doc || !doc->is_object()) continue;
    goTestEvent ev;
    bool ok = true;
    auto field = [&](const char* key, std::string& out) {
      auto it = doc->find(key);
      if (it == doc->end() || it->is_null()) return;
      if (!it->is_string()) {
        ok = false;
        return;
      }
      out = it->get<std::string>();
    };
    field("Action", ev.Action);
    field("Package", ev.Package);
    field("Test", ev.Test);
    field("Output", ev.Output);
    if (ok) fn(ev);
  }
}

std::string goDisplayName(std::string_view test) {
  size_t slash = test.rfind('/');
  std::string name(slash == std::string_view::npos ? test : test.substr(slash + 1));
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string stripANSI(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, ansiRe(), "");
  return out;
}

std::string tail(std::string_view s, size_t n) {
  std::string clean = stripANSI(s);
  std::string_view t = base::TrimSpace(clean);
  if (t.size() <= n) return std::string(t);
  return "…" + std::string(t.substr(t.size() - n));
}

std::string condenseFailureMessage(std::string_view msg) {
  std::string s = stripANSI(msg);
  size_t cut = s.size();
  if (auto dom = firstMatch(domDumpMarkerRe(), s)) cut = *dom;
  if (auto frame = firstMatch(stackFrameRe(), s); frame && *frame > 0 && *frame < cut)
    cut = *frame;
  std::string head = s.substr(0, cut);
  RE2::GlobalReplace(&head, blankRunRe(), "\n\n");
  return std::string(base::TrimSpace(head));
}

std::string goTestIdentity(std::string_view pkg, std::string_view test) {
  std::string_view p = base::TrimSpace(pkg);
  std::string_view t = base::TrimSpace(test);
  if (p.empty()) return std::string(t);
  return std::string(p) + "::" + std::string(t);
}

std::vector<TestResult> parseGoTestJSON(std::string_view stream) {
  struct State {
    std::string name, pkg;
    bool passed = false, failed = false, started = false, finished = false, skipped = false;
    std::string excerpt, failure;
  };
  auto diagnostics = goTestPackageDiagnostics(stream, kGoDiagnosticLimit);
  std::unordered_map<std::string, State> states;
  std::vector<std::string> order;

  forEachEvent(stream, [&](const goTestEvent& ev) {
    if (ev.Test.empty()) {
      if (ev.Action != "fail") return;
      for (const auto& id : order) {
        State& st = states[id];
        if (!ev.Package.empty() && !st.pkg.empty() && ev.Package != st.pkg) continue;
        // A skipped test was not running when its package failed.
        if (!st.started || st.passed || st.failed || st.skipped) continue;
        st.finished = true;
        st.failed = true;
        st.passed = false;
        if (base::TrimSpace(st.failure).empty())
          st.failure = "package failed before this test reported a result";
      }
      return;
    }
    std::string id = goTestIdentity(ev.Package, ev.Test);
    const std::string& a = ev.Action;
    if (a == "skip") {
      if (auto it = states.find(id); it != states.end()) it->second.skipped = true;
      return;
    }
    if (a != "run" && a != "pass" && a != "fail" && a != "output") return;
    auto [it, inserted] = states.try_emplace(id);
    State& st = it->second;
    if (inserted) {
      order.push_back(id);
      st.passed = false;
      st.pkg = ev.Package;
      st.name = goDisplayName(ev.Test);
    }
    if (a == "run") {
      st.started = true;
      st.finished = false;
    } else if (a == "fail") {
      st.passed = false;
      st.failed = true;
      st.finished = true;
    } else if (a == "pass") {
      st.passed = !st.failed;
      st.finished = true;
    } else {
      std::string_view text = base::TrimSpace(ev.Output);
      if (!text.empty() && st.excerpt.size() < kGoExcerptLimit) {
        if (!st.excerpt.empty()) st.excerpt += ' ';
        st.excerpt += text;
        if (st.excerpt.size() > kGoExcerptLimit) st.excerpt.resize(kGoExcerptLimit);
      }
      if (base::Contains(ev.Output, "Error") || base::Contains(ev.Output, "FAIL") ||
          base::Contains(ev.Output, "panic:") || base::Contains(ev.Output, "fatal error:")) {
        st.failure += text;
        st.failure += ' ';
      }
    }
  });

  std::vector<TestResult> out;
  for (const auto& id : order) {
    State& st = states[id];
    if (!st.finished) continue;
    if (st.failed) {
      if (base::TrimSpace(st.failure).empty()) st.failure = st.excerpt;
      auto d = diagnostics.find(st.pkg);
      st.failure = joinGoTestEvidence(st.failure, d == diagnostics.end() ? "" : d->second);
    }
    TestResult r;
    r.Name = st.name;
    r.Passed = st.passed;
    r.Message = stripANSI(base::TrimSpace(st.failure));
    r.Identity = id;
    out.push_back(std::move(r));
  }
  return out;
}

bool goTestFailureDiagnostic(std::string_view line) {
  std::string l = lower(stripANSI(line));
  for (const char* w : {"warning: data race", "data race", "panic:", "fatal error:",
                        "runtime error:", "--- fail:", "build failed", "undefined:",
                        "syntax error"})
    if (base::Contains(l, w)) return true;
  return false;
}

std::string appendGoTestDiagnostic(std::string text, std::string_view line_in, int limit) {
  std::string line = stripANSI(line_in);
  size_t lim = limit > 0 ? static_cast<size_t>(limit) : 0;
  if (base::TrimSpace(line).empty() || text.size() >= lim) return text;
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (text.size() >= lim) return text;
  size_t room = lim - text.size();
  text += line.substr(0, std::min(room, line.size()));
  return text;
}

std::map<std::string, std::string> goTestPackageDiagnostics(std::string_view stream, int limit) {
  std::map<std::string, std::string> out;
  if (limit <= 0) return out;
  std::map<std::string, bool> triggered;
  forEachEvent(stream, [&](const goTestEvent& ev) {
    if (ev.Action != "output") return;
    bool& on = triggered[ev.Package];
    if (!on && goTestFailureDiagnostic(ev.Output)) on = true;
    if (on) out[ev.Package] = appendGoTestDiagnostic(std::move(out[ev.Package]), ev.Output, limit);
  });
  return out;
}

std::string goTestPackageDiagnosticText(std::string_view stream, int limit) {
  auto diags = goTestPackageDiagnostics(stream, limit);
  if (diags.empty()) return "";
  size_t with_text = 0;
  for (const auto& [pkg, text] : diags)
    if (!text.empty()) ++with_text;
  std::string out;
  for (const auto& [pkg, text] : diags) {  // std::map: byte order
    std::string piece = text;
    if (with_text > 1 && !base::TrimSpace(pkg).empty()) piece = "Package " + pkg + ":\n" + text;
    out = appendGoTestDiagnostic(std::move(out), piece, limit);
  }
  return std::string(base::TrimSpace(out));
}

std::string joinGoTestEvidence(std::string_view evidence, std::string_view diagnostics) {
  std::string_view a = base::TrimSpace(evidence);
  std::string_view b = base::TrimSpace(diagnostics);
  if (a.empty()) return std::string(b);
  if (b.empty() || base::Contains(a, b)) return std::string(a);
  if (base::Contains(b, a)) return std::string(b);
  return std::string(a) + "\n" + std::string(b);
}

JestParse parseJestJSON(std::string_view text) {
  JestParse out;
  size_t open = text.find('{');
  if (open == std::string_view::npos) return out;
  std::string_view from = text.substr(open);
  auto doc = base::DecodeStrict(from);
  if (!doc) {
    size_t close = from.rfind('}');
    if (close != std::string_view::npos && close > 0) doc = base::DecodeStrict(from.substr(0, close + 1));
  }
  if (!doc || !doc->is_object()) return out;
  auto str = [](const base::Json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto files = doc->find("testResults");
  if (files == doc->end() || !files->is_array()) return out;
  bool have_suite_error = false;
  for (const auto& entry : *files) {
    if (!entry.is_object()) continue;
    std::string file = str(entry, "name");
    auto asserts = entry.find("assertionResults");
    bool any = false;
    if (asserts != entry.end() && asserts->is_array()) {
      for (const auto& a : *asserts) {
        if (!a.is_object()) continue;
        any = true;
        TestResult r;
        r.Name = str(a, "title");
        if (r.Name.empty()) r.Name = str(a, "fullName");
        r.Passed = str(a, "status") == "passed";
        std::string joined;
        if (auto fm = a.find("failureMessages"); fm != a.end() && fm->is_array()) {
          bool first = true;
          for (const auto& m : *fm) {
            if (!first) joined += '\n';
            first = false;
            if (m.is_string()) joined += m.get<std::string>();
          }
        }
        r.Message = condenseFailureMessage(joined);
        if (r.Message.size() > kJestMessageLimit) {
          r.Message.resize(kJestMessageLimit);
          r.Message += "…";
        }
        r.File = file;
        if (auto loc = a.find("location"); loc != a.end() && loc->is_object()) {
          if (auto line = loc->find("line"); line != loc->end() && line->is_number_integer())
            r.Line = line->get<int>();
        }
        out.results.push_back(std::move(r));
      }
    }
    if (!have_suite_error && !any && str(entry, "status") == "failed") {
      std::string msg(base::TrimSpace(stripANSI(str(entry, "message"))));
      if (!msg.empty()) {
        out.suite_error = std::move(msg);
        have_suite_error = true;
      }
    }
  }
  return out;
}

TAPCounts parseTAP(std::string_view text) {
  TAPCounts out;
  std::map<std::string, int> counts;
  for (const auto& m : allMatches(tapCountRe(), text))
    counts[std::string(m[1])] = std::atoi(std::string(m[2]).c_str());
  int oks = 0, not_oks = 0;
  for (const auto& m : allMatches(tapOKRe(), text)) {
    if (m[1] == "not ok") {
      ++not_oks;
      std::string_view desc = base::TrimSpace(m[3]);
      out.failed_names.push_back(desc.empty() ? "test #" + std::string(m[2]) : std::string(desc));
    } else {
      ++oks;
    }
  }
  out.passed = counts["pass"];
  out.failed = counts["fail"];
  if (out.passed == 0 && out.failed == 0) {
    out.passed = oks;
    out.failed = not_oks;
  }
  return out;
}

}  // namespace tessivane::testrunner
