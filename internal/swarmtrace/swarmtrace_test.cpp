#include "internal/swarmtrace/swarmtrace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::swarmtrace {
namespace {

std::string Read(const std::string& p) {
  return base::ReadFile(p).value_or("");
}

TEST(SwarmTraceTest, GenerationNames) {
  EXPECT_EQ(detail::generationPath("/l/swarm-trace.jsonl", 0), "/l/swarm-trace.jsonl");
  EXPECT_EQ(detail::generationPath("/l/swarm-trace.jsonl", 2), "/l/swarm-trace.2.jsonl");
  EXPECT_EQ(detail::generationPath("/l.d/trace", 2), "/l.d/trace.2");
  EXPECT_EQ(detail::rotationLockPath("/l/swarm-trace.jsonl"), "/l/swarm-trace.lock");
  EXPECT_EQ(detail::rotationLockPath("/l.d/trace"), "/l.d/trace.lock");
}

TEST(SwarmTraceTest, VacateFirstGeneration) {
  base::TempDir tmp;
  const std::string p = tmp.Join("t.jsonl");
  for (int i = 1; i <= 3; ++i) tmp.Write("t." + std::to_string(i) + ".jsonl", std::to_string(i));
  ASSERT_TRUE(detail::vacateFirstGeneration(p, 3));
  EXPECT_FALSE(base::Exists(tmp.Join("t.1.jsonl")));
  EXPECT_EQ(Read(tmp.Join("t.2.jsonl")), "1");
  EXPECT_EQ(Read(tmp.Join("t.3.jsonl")), "2");  // the old 3 was deleted

  base::TempDir one;
  one.Write("t.1.jsonl", "1");
  ASSERT_TRUE(detail::vacateFirstGeneration(one.Join("t.jsonl"), 3));
  EXPECT_EQ(Read(one.Join("t.2.jsonl")), "1");
  EXPECT_FALSE(base::Exists(one.Join("t.3.jsonl")));
}

TEST(SwarmTraceTest, FirstLineNeverRotates) {
  base::TempDir tmp;
  const std::string p = tmp.Join("logs/t.jsonl");
  detail::RotatingFile f(p, 10, 3);
  ASSERT_TRUE(f.writeLine(std::string(50, 'a') + "\n"));
  EXPECT_FALSE(base::Exists(tmp.Join("logs/t.1.jsonl")));
  ASSERT_TRUE(f.writeLine("b\n"));  // now it overflows: rotate
  EXPECT_EQ(Read(tmp.Join("logs/t.1.jsonl")), std::string(50, 'a') + "\n");
  EXPECT_EQ(Read(p), "b\n");
  EXPECT_TRUE(base::Exists(tmp.Join("logs/t.lock")));
}

// Four processes recording spans at once rotate into generations 1 to 3 without tearing a line, and
// each process's lines keep their order from the oldest generation to the newest.
TEST(SwarmTraceTest, ConcurrentProcessesRotate) {
  base::TempDir tmp;
  const std::string p = tmp.Join("swarm-trace.jsonl");
  constexpr int kProcs = 4, kLines = 400;
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcs; ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetConsoleOutput(nullptr);
      SetEventEmitter(nullptr);
      detail::SetTraceFileForTesting(p, 8000);
      const base::Context bg = base::Context::Background();
      for (int i = 0; i < kLines; ++i) {
        auto fields = std::make_shared<base::Json>(
            base::Json{{"p", k}, {"i", i}, {"pad", std::string(40 + (i % 40), 'x')}});
        Span(bg, "agent", "step", "info", "", "", "", "", fields);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_FALSE(base::Exists(tmp.Join("swarm-trace.4.jsonl")));
  std::map<int, int> last;
  int lines = 0;
  for (int gen = 3; gen >= 0; --gen) {
    const std::string text = Read(detail::generationPath(p, gen));
    ASSERT_FALSE(text.empty()) << "generation " << gen;
    ASSERT_EQ(text.back(), '\n');
    for (auto l : base::Split(std::string_view(text).substr(0, text.size() - 1), "\n")) {
      auto j = base::DecodeStrict(l);
      ASSERT_TRUE(j) << "torn line in generation " << gen << ": " << l;
      const int k = (*j)["fields"]["p"].get<int>(), i = (*j)["fields"]["i"].get<int>();
      auto it = last.find(k);
      if (it != last.end()) {
        EXPECT_GT(i, it->second) << "process " << k;
      }
      last[k] = i;
      ++lines;
    }
  }
  EXPECT_GT(lines, 0);
  EXPECT_LT(lines, kProcs * kLines);  // the oldest generations were dropped
  // The newest line of the file is some process's last line.
  bool some_last = false;
  for (const auto& [k, i] : last) some_last = some_last || i == kLines - 1;
  EXPECT_TRUE(some_last);
}

TEST(SwarmTraceTest, ReadTail) {
  base::TempDir tmp;
  tmp.Write("swarm-trace.3.jsonl", "g3a\ng3b\n");
  tmp.Write("swarm-trace.2.jsonl", "g2\n");
  tmp.Write("swarm-trace.1.jsonl", "g1a\ng1b\n");
  tmp.Write("swarm-trace.jsonl", "g0a\ng0b-long-line\n");
  EXPECT_EQ(ReadTail(tmp.path(), 1 << 20), "g3a\ng3b\ng2\ng1a\ng1b\ng0a\ng0b-long-line\n");
  EXPECT_EQ(ReadTail(tmp.path(), 10), "");                 // less than the newest line
  EXPECT_EQ(ReadTail(tmp.path(), 16), "g0b-long-line\n");  // a line starting at the window
  EXPECT_EQ(ReadTail(tmp.path(), 18 + 5), "g1b\ng0a\ng0b-long-line\n");
  EXPECT_EQ(ReadTail(tmp.Join("none"), 100), "");

  base::TempDir linked;
  linked.Write("swarm-trace.jsonl", "only\n");
  ASSERT_EQ(
      ::link(linked.Join("swarm-trace.jsonl").c_str(), linked.Join("swarm-trace.1.jsonl").c_str()),
      0);
  EXPECT_EQ(ReadTail(linked.path(), 1000), "only\n");
}

TEST(SwarmTraceTest, SpanGoesEverywhere) {
  base::TempDir tmp;
  const std::string file = tmp.Join("logs/swarm-trace.jsonl");
  detail::SetTraceFileForTesting(file);
  // Sinks stay installed for the life of the process, so this one owns what it collects and is
  // added once, however often the test runs.
  static auto* collected = new std::vector<Entry>();
  static const bool installed =
      (AddSink([](Entry e) { collected->push_back(std::move(e)); }), true);
  (void)installed;
  collected->clear();
  auto& sunk = *collected;
  std::vector<std::pair<std::string, Entry>> emitted;
  std::string console;
  SetEventEmitter([&](const std::string& name, const Entry& e) { emitted.emplace_back(name, e); });
  SetConsoleOutput([&](std::string_view line) { console += line; });

  const base::Context bg = base::Context::Background();
  auto traced = WithTraceID(bg, "trace_7");
  EXPECT_EQ(FromContext(traced), "trace_7");
  EXPECT_EQ(FromContext(nullptr), "");

  Span(traced, "planner", "Plan.start", "", "", "", "", "");
  auto fields = std::make_shared<base::Json>(base::Json{{"b", 1}, {"a", "x"}});
  Span(traced, "git", "Worktree.create", "error", "made <it>", "s1", "t1", "explicit", fields);
  Span(bg, "llm", "call", "info", "", "", "", "");

  detail::SetEnabledForTesting(false);
  Span(bg, "llm", "ignored", "info", "", "", "", "");
  detail::SetEnabledForTesting(true);

  ASSERT_EQ(sunk.size(), 3u);
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].first, "swarm:trace");
  EXPECT_EQ(sunk[0].Level, "info");
  EXPECT_EQ(sunk[0].TraceID, "trace_7");
  EXPECT_EQ(sunk[1].TraceID, "explicit");
  EXPECT_EQ(sunk[1].Fields.get(), fields.get());  // handed on, not copied
  EXPECT_EQ(sunk[2].TraceID, "");
  EXPECT_TRUE(sunk[0].ID.starts_with("tr_"));
  EXPECT_EQ(console,
            "[swarmtrace] layer=planner op=Plan.start level=info trace=trace_7 msg=\n"
            "[swarmtrace] layer=git op=Worktree.create level=error trace=explicit msg=made <it>\n"
            "[swarmtrace] layer=llm op=call level=info trace= msg=\n");

  const std::string text = Read(file);
  auto lines = base::Split(text, "\n");
  ASSERT_EQ(lines.size(), 4u);
  auto first = base::DecodeLenient(lines[0]);
  ASSERT_TRUE(first);
  std::vector<std::string> keys;
  for (auto it = first->begin(); it != first->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "traceId", "ts", "layer", "op", "level"}));
  EXPECT_NE(
      lines[1].find(
          R"("swarmId":"s1","taskId":"t1","message":"made \u003cit\u003e","fields":{"a":"x","b":1}})"),
      std::string::npos);
  auto ts = base::ParseRFC3339((*first)["ts"].get<std::string>());
  EXPECT_TRUE(ts);

  SetConsoleOutput(nullptr);
  Span(bg, "llm", "quiet", "info", "", "", "", "");
  EXPECT_EQ(sunk.size(), 4u);
  EXPECT_EQ(console.find("quiet"), std::string::npos);
  EXPECT_TRUE(TraceID().starts_with("trace_"));
  SetEventEmitter(nullptr);
}

}  // namespace
}  // namespace tessivane::swarmtrace
