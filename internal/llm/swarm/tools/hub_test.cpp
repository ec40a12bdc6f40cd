#include "internal/llm/swarm/tools/hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"

namespace tessivane::llm::swarm::tools {
namespace {

std::vector<std::string> names(const std::vector<ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.Name);
  return out;
}

base::Error denial(const std::string& rule) {
  guardian::PolicyDenied d;
  d.Tool = "write_file";
  d.Rule = rule;
  d.Reason = "no";
  return d.ToError();
}

TEST(ToolHub, RoleSetsAndGuides) {
  const std::pair<const char*, size_t> roles[] = {{"coder", 21},     {"tester", 18},
                                                  {"worker", 20},    {"reviewer", 16},
                                                  {"architect", 14}, {"researcher", 19}};
  for (const auto& [role, n] : roles) {
    const auto defs = ToolsForRole(role);
    EXPECT_EQ(defs.size(), n) << role;
    for (const auto& d : defs) {
      EXPECT_FALSE(d.Description.empty()) << d.Name;
      EXPECT_TRUE(nlohmann::json::accept(d.Parameters)) << d.Name;
    }
    // No role set carries the partial-edit or working-memory tools.
    for (const char* absent : {"edit_file", "move_file", "delete_file", "edit_active_file",
                               "memory_set", "memory_append", "memory_get"}) {
      const auto got = names(defs);
      EXPECT_EQ(std::find(got.begin(), got.end(), absent), got.end()) << role << " " << absent;
    }
  }
  EXPECT_TRUE(ToolsForRole("Coder").empty());
  EXPECT_TRUE(ToolsForRole("planner").empty());
  EXPECT_EQ(ToolGuideForRole("planner"), "\n\nTOOL GUIDE — which tool for which intent:\n");
  const std::string guide = ToolGuideForRole("architect");
  EXPECT_TRUE(
      guide.starts_with("\n\nTOOL GUIDE — which tool for which intent:\n- todo_write: "
                        "First call of any multi-step task"));
  EXPECT_TRUE(
      guide.ends_with("- get_skill: After find_skills or the AVAILABLE SKILLS catalog "
                      "named the exact playbook you need. Load one body. Never load a "
                      "second unless the task truly spans two toolchains.\n"));
}

TEST(ToolHub, RegistrationGroupsKeepTheFirstToolOfAName) {
  Hub hub;
  auto reg = llm::NewToolRegistry();
  hub.RegisterInspectionTools(reg.get());
  EXPECT_EQ(reg->Len(), 13);
  hub.RegisterCoderTools(reg.get());
  EXPECT_EQ(reg->Len(), 17);
  EXPECT_EQ(reg->Names().back(), "delete_file");

  auto mem = llm::NewToolRegistry();
  hub.RegisterWorkingMemoryTools(mem.get());
  EXPECT_EQ(mem->Len(), 0);
  hub.WorkingMemory = std::make_shared<WorkingMemory>();
  hub.RegisterWorkingMemoryTools(mem.get());
  EXPECT_EQ(mem->Names(), (std::vector<std::string>{"memory_set", "memory_append", "memory_get"}));

  auto browser = llm::NewToolRegistry();
  hub.RegisterBrowserTools(browser.get());
  hub.RegisterWebTools(browser.get());
  EXPECT_EQ(browser->Len(), 9);

  for (const auto& [file, registered] : std::vector<std::pair<std::string, bool>>{
           {".env", false}, {"config/.env.local", false}, {".env.example", true}, {"", false}}) {
    Hub h;
    h.CoEditFile = file;
    auto r = llm::NewToolRegistry();
    h.RegisterCoEditTool(r.get());
    EXPECT_EQ(r->Len(), registered ? 1 : 0) << file;
  }
  // Arguments nested without bound are refused, not walked.
  auto deep = hub.handler("read_file")(base::Context::Background(),
                                       "{\"path\":" + std::string(100000, '[') + "}");
  EXPECT_FALSE(deep);
  // Unknown names answer nothing and no error.
  auto none = hub.handler("no_such_tool")(base::Context::Background(), "{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(ToolHub, ToolContext) {
  Hub h;
  h.SwarmID = "s1";
  h.CoEditFile = "a.go";
  auto c = h.toolContext();
  EXPECT_EQ(c["recolloProjectId"], "tessivane_v1");
  EXPECT_FALSE(c.contains("co_edit_file"));
  EXPECT_FALSE(c.contains("agentType"));
  EXPECT_FALSE(c.contains("policy_overrides"));
  h.LockedPaths = {"a.go"};
  h.AgentType = "coder";
  h.Policy = std::make_shared<PolicyGuard>();
  h.Policy->Overrides = {"rule.x"};
  c = h.toolContext();
  EXPECT_EQ(c["co_edit_file"], "a.go");
  EXPECT_EQ(c["locked_paths"], nlohmann::json::array({"a.go"}));
  EXPECT_EQ(c["policy_overrides"], nlohmann::json::array({"rule.x"}));
  EXPECT_EQ(c["agentType"], "coder");
}

TEST(ToolHub, PolicyGuardStreaks) {
  auto run = [](const std::vector<std::string>& rules) {
    PolicyGuard g;  // threshold 0 means 3
    std::vector<bool> conflicts;
    for (const auto& r : rules) {
      std::optional<base::Error> in;
      if (!r.empty()) in = denial(r);
      auto out = g.observe(in);
      conflicts.push_back(out && out->As<llm::PolicyConflictError>() != nullptr);
    }
    return conflicts;
  };
  EXPECT_EQ(run({"A", "A", "A"}), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(run({"A", "B", "A", "B", "A", "B"}), std::vector<bool>(6, false));
  EXPECT_EQ(run({"A", "A", "", "A", "A"}), std::vector<bool>(5, false));
  PolicyGuard g;
  g.observe(denial("A"));
  g.observe(denial("A"));
  auto out = g.observe(denial("A"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->message(), "policy conflict: blocked by A: no");
  ASSERT_NE(out->As<llm::PolicyConflictError>(), nullptr);
  EXPECT_EQ(out->As<llm::PolicyConflictError>()->Action, "write_file");
}

TEST(ToolHub, GuardedCallsGoThroughTheGuardian) {
  base::TempDir dir("hub-");
  Hub h;
  h.WorkDir = dir.path();
  h.Guardian = std::make_shared<guardian::Guardian>();
  h.Policy = std::make_shared<PolicyGuard>();
  auto reg = llm::NewToolRegistry();
  h.RegisterCoderTools(reg.get());
  const auto* write = reg->Find("write_file");
  ASSERT_NE(write, nullptr);
  const auto ctx = base::Context::Background();
  auto ok = write->Execute(ctx, R"({"path":"a.txt","content":"x"})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "ok");
  const std::string bad = R"({"path":"/etc/passwd-tessivane-test","content":"x"})";
  for (int i = 1; i <= 3; ++i) {
    auto r = write->Execute(ctx, bad);
    ASSERT_FALSE(r);
    if (i < 3)
      EXPECT_TRUE(r.error().message().starts_with(
          "guardian: blocked by block.filesystem.write-outside-home: "))
          << r.error().message();
    else
      EXPECT_TRUE(r.error().message().starts_with(
          "policy conflict: blocked by block.filesystem.write-outside-home: "))
          << r.error().message();
  }
  EXPECT_FALSE(base::Exists("/etc/passwd-tessivane-test"));

  // Without a guardian the handler runs directly and the guard is never consulted.
  Hub plain = h;
  plain.Guardian = nullptr;
  auto r2 = llm::NewToolRegistry();
  plain.RegisterCoderTools(r2.get());
  auto direct = r2->Find("write_file")->Execute(ctx, bad);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "path outside workspace");
}

TEST(ToolHub, ProtocolMarkerStripping) {
  auto [text, n] = stripProtocolMarkerLines("a\n<<<FILE src/x.go>>>\nb\n   <<<END>>>  ");
  EXPECT_EQ(text, "a\nb");
  EXPECT_EQ(n, 2);
  auto [same, zero] = stripProtocolMarkerLines("a\nsome text <<<END>>>\nb");
  EXPECT_EQ(same, "a\nsome text <<<END>>>\nb");
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(stripProtocolMarkerLines("<<<DELETE a.txt>>>\nz").first, "z");
}

TEST(WorkingMemoryTools, SetAppendGetRender) {
  Hub h;
  const auto ctx = base::Context::Background();
  EXPECT_EQ(*h.memorySet(ctx, R"({"key":"a","value":"b"})"), "working memory unavailable");
  h.WorkingMemory = std::make_shared<WorkingMemory>();
  EXPECT_EQ(*h.memorySet(ctx, R"({"key":".tasks.t1.","value":"done"})"), "ok — set tasks.t1");
  EXPECT_EQ(h.memorySet(ctx, R"({"key":"  ","value":"x"})").error().message(), "key required");
  EXPECT_EQ(h.memoryAppend(ctx, R"({"key":"k","item":" "})").error().message(),
            "key and item required");
  EXPECT_EQ(*h.memoryAppend(ctx, R"({"key":"failed_approaches","item":"retry"})"),
            "ok — appended to failed_approaches:\n- retry");
  h.memoryAppend(ctx, R"({"key":"failed_approaches","item":" retry "})");
  EXPECT_EQ(*h.memoryAppend(ctx, R"({"key":"failed_approaches","item":"Retry"})"),
            "ok — appended to failed_approaches:\n- retry\n- Retry");
  h.memorySet(ctx, R"({"key":"tasks.t2.status","value":"open"})");
  h.memorySet(ctx, R"({"key":"tasks.t1.status","value":"done"})");
  EXPECT_EQ(*h.memoryGet(ctx, R"({"key":"tasks"})"),
            "tasks.t1 = done\ntasks.t1.status = done\ntasks.t2.status = open");
  EXPECT_EQ(*h.memoryGet(ctx, R"({"key":"task"})"), "(no working-memory entries under task)");
  EXPECT_EQ(*h.memoryGet(ctx, R"({"key":"failed_approaches"})"), "- retry\n- Retry");
  EXPECT_EQ(*Hub{.WorkingMemory = std::make_shared<WorkingMemory>()}.memoryGet(ctx, "not json"),
            "(no working-memory entries)");
  WorkingMemory wm;
  wm.Set("b", "one\ntwo\n");
  wm.Set("a", "x");
  EXPECT_EQ(wm.Render(), "- a: x\n- b:\n    one\n    two\n");
  EXPECT_EQ(WorkingMemory().Render(), "");
}

TEST(TodoTools, NormaliseAndRender) {
  Hub h;
  const auto ctx = base::Context::Background();
  EXPECT_EQ(*h.todoWrite(ctx, R"({"todos":[{"content":"  ","status":"pending"}]})"),
            "Todo list is empty. Call todo_write with the concrete steps to complete this task "
            "before doing the work.");
  h.Todos = std::make_shared<TodoStore>();
  EXPECT_EQ(*h.todoWrite(ctx, R"({"todos":[{"content":" a ","status":"DONE"},)"
                              R"({"content":"b","status":"In_Progress"},)"
                              R"({"content":"c","status":"completed"}]})"),
            "[ ] a\n[~] b\n[x] c\n\n1/3 done — keep going; do not finish the task until every "
            "step is completed.");
  h.Todos->Seed({{"seeded", "pending"}});
  EXPECT_EQ(h.Todos->Items().front().Content, "a");
  EXPECT_EQ(renderTodos({{"a", "completed"}, {"b", "completed"}, {"c", "completed"}}),
            "[x] a\n[x] b\n[x] c\n\nAll 3 steps completed. Verify the result, then finish.");
  EXPECT_TRUE(h.todoWrite(ctx, "[").error().message().starts_with("todo_write: "));
}

}  // namespace
}  // namespace tessivane::llm::swarm::tools
