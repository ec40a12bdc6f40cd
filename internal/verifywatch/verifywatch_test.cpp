#include "internal/verifywatch/verifywatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::verifywatch {
namespace {

TEST(EncodeTest, OmitsEmptyMembersAndKeepsTheGivenTime) {
  Event e;
  e.TS = base::ParseRFC3339("2026-03-01T10:00:00.5Z").value();
  e.Event = "verify.run";
  e.Kind = "worktree";
  e.Reason = "a<b";
  e.Fields = base::Json{{"z", 1}, {"a", true}};
  EXPECT_EQ(Encode(e).value(),
            R"({"ts":"2026-03-01T10:00:00.5Z","event":"verify.run","kind":"worktree",)"
            R"("reason":"a\u003cb","fields":{"a":true,"z":1}})");
  Event bare;
  bare.Event = "x";
  EXPECT_EQ(Encode(bare).value(), R"({"ts":"1970-01-01T00:00:00Z","event":"x"})");
}

// The process-wide file is opened once, so this is the only test that emits.
TEST(EmitTest, AppendsWholeLinesToANewLogFolder) {
  base::TempDir dir;
  const auto logs = dir.path() + "/not/yet";
  ASSERT_EQ(::setenv("TESSIVANE_LOG_DIR", logs.c_str(), 1), 0);
  base::LogCapture capture;
  Emit(Event{});  // no name: dropped
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      Event e;
      e.Event = "watcher.event";
      e.Paths = {std::string(2000, static_cast<char>('a' + i))};
      Emit(e);
    });
  }
  threads.clear();
  auto text = base::ReadFile(logs + "/verify-watch.jsonl");
  ASSERT_TRUE(text) << text.error().message();
  auto lines = base::Split(base::TrimRight(*text, "\n"), "\n");
  ASSERT_EQ(lines.size(), 8u);
  for (auto line : lines) {
    auto j = base::DecodeStrict(line);
    ASSERT_TRUE(j) << line;
    EXPECT_EQ((*j)["event"], "watcher.event");
    EXPECT_TRUE(base::ParseRFC3339((*j)["ts"].get<std::string>()));
  }
  int echoed = 0;
  for (const auto& l : capture.Lines()) echoed += l.find("[verify-watch] ") != std::string::npos;
  EXPECT_EQ(echoed, 8);
  ::unsetenv("TESSIVANE_LOG_DIR");
}

}  // namespace
}  // namespace tessivane::verifywatch
