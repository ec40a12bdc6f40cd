#include "services/app_neighbours.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tessivane::services {
namespace {

TEST(AppNeighbours, WindowsProjectsAndKeys) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(WindowNameFromContext(ctx), "main");
  EXPECT_EQ(WindowNameFromContext(WithWindowName(ctx, "second")), "second");

  EXPECT_EQ(projectUIDForRoot("/p"), (std::pair<std::string, bool>{"", false}));
  SetProjectUIDResolver([](std::string_view root) -> std::pair<std::string, bool> {
    return {"uid:" + std::string(root), true};
  });
  EXPECT_EQ(projectUIDForRoot("/p"), (std::pair<std::string, bool>{"uid:/p", true}));
  EXPECT_EQ(projectUIDForRoot("  "), (std::pair<std::string, bool>{"", false}));
  SetProjectUIDResolver(nullptr);

  EXPECT_EQ(firstNonEmpty({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" "}), "");
  EXPECT_EQ(projectKeyFor(" "), "");
  EXPECT_EQ(projectKeyFor("/p").size(), 16u);
  EXPECT_EQ(projectKeyFor(" /p "), projectKeyFor("/p"));
  EXPECT_EQ(deviceProperties().value("os", ""), "linux");

  std::vector<std::string> seen;
  EXPECT_FALSE(AppEvents());
  SetAppEvents(std::make_shared<FuncEventEmitter>(
      [&](std::string_view name, const std::vector<base::Json>&) { seen.emplace_back(name); }));
  AppEvents()->Emit("verify:updated", {});
  SetAppEvents(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"verify:updated"});

  AuthService auth;
  EXPECT_EQ(auth.sessionToken(), "");
  auth.SetSessionToken("tok");
  EXPECT_EQ(auth.sessionToken(), "tok");
}

TEST(AppNeighbours, RecorderNotesEachRunOnceFromStartToEnd) {
  std::vector<SystemActivityEntry> entries;
  systemActivityRecorder rec({.Record = [&](const SystemActivityEntry& e) { entries.push_back(e); },
                              .Cause = [](const base::Context&) { return std::string("save"); },
                              .Branch = [](std::string_view) { return std::string("main"); }});
  auto ctx = base::Context::Background();
  rec.verificationStarted(ctx, "/p", 0, "");  // no run id
  rec.verificationStarted(ctx, "/p", 7, "edited a.go");
  rec.verificationStarted(ctx, "/p", 7, "edited a.go");
  VerificationActivityStats s{"/p", 7, true, "running", "judging", 1, 2, 0};
  rec.verificationStats(s);  // still running
  s = {"/p", 8, false, "complete", "complete", 3, 4, 1};
  rec.verificationStats(s);  // never seen to start
  s = {"/p", 7, false, "interrupted", "interrupted", 3, 4, 1};
  rec.verificationStats(s);
  rec.verificationStats(s);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Kind, "engine_started");
  EXPECT_EQ(entries[0].Cause, "save");
  EXPECT_EQ(entries[0].Branch, "main");
  EXPECT_EQ(entries[0].ChangeContext, "edited a.go");
  EXPECT_EQ(entries[1].Kind, "engine_interrupted");
  EXPECT_EQ(entries[1].CompletedFiles, 3);
  EXPECT_EQ(entries[1].JudgmentsCompleted, 4);
  EXPECT_EQ(entries[1].FailingRules, 1);

  EXPECT_FALSE(systemActivity());
}

}  // namespace
}  // namespace tessivane::services
