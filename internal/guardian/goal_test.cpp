// The goal preflight through the broker: the decision as a terminal conflict and its audit row.
#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"
#include "internal/data/store.h"
#include "internal/guardian/audit/audit.h"
#include "internal/guardian/guardian.h"

namespace tessivane::guardian {
namespace {

TEST(GoalPreflight, RefusalIsATerminalConflictAndEveryCheckIsAudited) {
  auto ctx = base::Context::Background();
  base::TempDir dir;
  auto central = data::Open(dir.Join("tessivane.db"));
  ASSERT_TRUE(central) << central.error().message();
  Guardian g;
  ASSERT_TRUE(g.WireAudit(central->DB));

  const std::map<std::string, bool> seeded{{"src/app.go", true}, {"README.md", false}};
  const base::Json context{{"loop_id", "l1"}};

  // The free function decides alike and writes nothing.
  auto plain = WorkspaceGoalPolicyConflictWithManifest("Delete src/app.go.", seeded, std::nullopt);
  ASSERT_FALSE(plain);

  auto refused = g.PreflightWorkspaceGoal(ctx, "  Delete src/app.go.  ", seeded, context);
  ASSERT_FALSE(refused);
  auto* conflict = refused.error().As<llm::PolicyConflictError>();
  ASSERT_NE(conflict, nullptr) << refused.error().message();
  EXPECT_EQ(conflict->Rule, "workspace.protect.no-delete-seeded");
  EXPECT_EQ(conflict->Action, "delete seeded workspace files");
  EXPECT_TRUE(conflict->Terminal);
  EXPECT_EQ(conflict->Reason,
            "the goal explicitly requires deleting protected run-start files: src/app.go");

  ASSERT_TRUE(g.PreflightWorkspaceGoal(ctx, "Add a test for src/app.go.", seeded, context));

  auto events = g.ListAudit(ctx, 10);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  // Newest first or oldest first, the two rows are one refusal and one permission.
  int allowed = 0;
  for (const auto& e : *events) {
    EXPECT_EQ(e.Type, "workspace.preflight");
    EXPECT_EQ(e.Payload["seeded_count"], 2);
    EXPECT_EQ(e.Payload["context"], context);
    EXPECT_EQ(e.Payload["workspace_manifest"], (base::Json{{"present", false}}));
    if (e.Payload["allow"] == true) {
      ++allowed;
      EXPECT_EQ(e.Payload["rule"], "default-allow");
      EXPECT_EQ(e.Payload["reason"], "");
    } else {
      EXPECT_EQ(e.Payload["rule"], "workspace.protect.no-delete-seeded");
      EXPECT_EQ(e.Payload["goal_length"], std::string("Delete src/app.go.").size());
    }
  }
  EXPECT_EQ(allowed, 1);
}

}  // namespace
}  // namespace tessivane::guardian
