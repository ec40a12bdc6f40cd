#include "internal/agentloop/loop_library.h"

#include <gtest/gtest.h>

#include "internal/agentloop/builtin_flows.h"
#include "internal/agentloop/builtin_loops.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

// A fresh folder per call, removed when the test program ends: parallel test runs never share it.
std::string tempDir(const std::string& name) {
  static std::vector<std::unique_ptr<base::TempDir>> keep;
  keep.push_back(std::make_unique<base::TempDir>("looplib-" + name + "-"));
  return keep.back()->path();
}

const char* kUserLoop =
    "id: mine\nname: Mine\nmode: flow\nnodes:\n"
    "    - id: start\n      kind: start\n      title: Start\n      locked: true\n"
    "    - id: a\n      kind: action\n      title: Work\n      agent: coder\n      locked: true\n"
    "      instructions: do it\n"
    "    - id: end\n      kind: end\n      title: Done\n      locked: true\n"
    "    - id: fail\n      kind: fail\n      title: Failed\n      locked: true\n"
    "edges:\n"
    "    - from: start\n      to: a\n      type: dependency\n"
    "    - from: a\n      to: end\n      type: dependency\n"
    "    - from: a\n      to: fail\n      type: on_failure\n      from_port: failure\n";

std::string jsonOf(const FlowSpec& f) {
  LoopSpec s;
  s.ID = f.ID;
  s.Name = f.Name;
  s.Description = f.Description;
  s.Version = f.Version;
  s.Builtin = f.Builtin;
  s.Agents = f.Agents;
  s.Nodes = f.Nodes;
  s.Edges = f.Edges;
  return LoopSpecJSON(s).dump();
}

TEST(LoopLibrary, SeedingWritesTheBuiltinsAndRetiresOldOnes) {
  auto dir = tempDir("seed");
  auto loops = NewLoopLibrary(base::filepath::Join({dir, "library"}));
  auto flows = NewFlowLibrary(base::filepath::Join({dir, "flows"}));
  ASSERT_TRUE(loops && flows);
  // A retired built-in goes; a user's own loop under a retired id stays.
  auto retired = BuiltinLoopSpecs()[0];
  retired.ID = "research-web";
  ASSERT_TRUE(SaveLoopSpec(retired, loops->Path("research-web")));
  auto own = ParseLoopSpec(kUserLoop);
  ASSERT_TRUE(own);
  own->ID = "rule-fixing";
  ASSERT_TRUE(SaveLoopSpec(*own, loops->Path("rule-fixing")));
  auto oldFlow = BuiltinFlowSpecs()[0];
  oldFlow.ID = "code-single-task-ui";
  ASSERT_TRUE(SaveFlowSpec(oldFlow, flows->Path("code-single-task-ui")));

  auto st = loops->SeedBuiltins();
  ASSERT_TRUE(st) << st.error().message();
  st = flows->SeedBuiltins();
  ASSERT_TRUE(st) << st.error().message();

  for (const auto& want : BuiltinLoopSpecs()) {
    auto got = loops->Get(want.ID);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(LoopSpecJSON(*got).dump(), LoopSpecJSON(want).dump()) << want.ID;
  }
  for (const auto& want : BuiltinFlowSpecs()) {
    auto got = flows->Get(want.ID);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(jsonOf(*got), jsonOf(want)) << want.ID;
  }
  EXPECT_FALSE(base::Exists(loops->Path("research-web")));
  EXPECT_TRUE(base::Exists(loops->Path("rule-fixing")));
  EXPECT_FALSE(base::Exists(flows->Path("code-single-task-ui")));
  // The alias now finds the current flow.
  auto alias = flows->Get("code-single-task-ui");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->ID, "code-single-task");

  auto list = loops->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 7u);
  EXPECT_TRUE((*list)[5].Builtin);
  EXPECT_EQ((*list)[6].ID, "rule-fixing");
}

TEST(LoopLibrary, ListKeepsOnlyLoadableYAMLFiles) {
  auto dir = tempDir("list");
  auto lib = NewLoopLibrary(dir);
  ASSERT_TRUE(lib);
  auto spec = ParseLoopSpec(kUserLoop);
  ASSERT_TRUE(spec);
  for (const char* name : {"a.yaml", "b.YAML", "c.yml"})
    ASSERT_TRUE(SaveLoopSpec(*spec, base::filepath::Join({dir, name})));
  ASSERT_TRUE(base::MkdirAll(base::filepath::Join({dir, "d.yaml"})));
  ASSERT_TRUE(base::WriteFile(base::filepath::Join({dir, "e.yaml"}), "nodes: [\n"));
  auto list = lib->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST(LoopLibrary, SaveGetDeleteAndDuplicate) {
  auto dir = tempDir("save");
  auto lib = NewLoopLibrary(dir);
  ASSERT_TRUE(lib);
  ASSERT_TRUE(lib->SeedBuiltins());
  auto spec = ParseLoopSpec(kUserLoop);
  ASSERT_TRUE(spec);
  auto st = lib->Save(&*spec);
  ASSERT_TRUE(st) << st.error().message();
  auto stored = lib->Get("mine");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Nodes[1].Locked);  // the action loses its lock
  EXPECT_TRUE(stored->Nodes[3].Locked);   // fail keeps it
  auto files = base::ReadDir(dir);
  ASSERT_TRUE(files);
  for (const auto& f : *files) EXPECT_TRUE(f.name.ends_with(".yaml")) << f.name;

  struct Case {
    std::string name;
    std::function<void(LoopSpec&)> edit;
    std::string err;
  };
  std::vector<Case> cases = {
      {"move end",
       [](LoopSpec& s) {
         s.Nodes[2].Position = NodePositionYAML{10, 20};
       },
       ""},
      {"retitle end", [](LoopSpec& s) { s.Nodes[2].Title = "Finished"; },
       "agentloop: locked node \"end\" cannot be edited"},
      {"drop end", [](LoopSpec& s) { s.Nodes.erase(s.Nodes.begin() + 2); },
       "agentloop: locked node \"end\" is required and cannot be removed"},
      {"builtin id", [](LoopSpec& s) { s.ID = "chat"; },
       "agentloop: \"chat\" is a builtin loop and read-only \u2014 duplicate it to customize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopSpec s = *stored;
    c.edit(s);
    auto r = lib->CheckOverwrite(s);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  auto before = base::ReadFile(lib->Path("chat"));
  LoopSpec over = *stored;
  over.ID = "chat";
  EXPECT_FALSE(lib->Save(&over));
  EXPECT_EQ(base::ReadFile(lib->Path("chat")).value(), before.value());

  auto missing = lib->Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrLoopNotFound()));
  EXPECT_EQ(missing.error().message(), "agentloop: loop spec not found: nope");
  EXPECT_EQ(lib->Get("Nope").error().message(), "agentloop: invalid loop id \"Nope\"");
  EXPECT_EQ(lib->Delete("chat").error().message(),
            "agentloop: \"chat\" is a builtin loop and cannot be deleted");

  auto dup = lib->Duplicate("chat", "my-chat", " ");
  ASSERT_TRUE(dup) << dup.error().message();
  EXPECT_EQ(dup->Name, "Ask (copy)");
  EXPECT_FALSE(dup->Builtin);
  EXPECT_EQ(lib->Duplicate("chat", "coding-task-ui-testing", "x").error().message(),
            "agentloop: loop \"coding-task-ui-testing\" already exists");
  EXPECT_TRUE(lib->Delete("my-chat"));
  EXPECT_FALSE(base::Exists(lib->Path("my-chat")));
}

TEST(FlowLibrary, DuplicateAndSelfCall) {
  auto dir = tempDir("flows");
  auto lib = NewFlowLibrary(dir);
  ASSERT_TRUE(lib);
  ASSERT_TRUE(lib->SeedBuiltins());
  auto dup = lib->Duplicate("browser-ui-check", "my-check", "");
  ASSERT_TRUE(dup) << dup.error().message();
  EXPECT_EQ(dup->Name, "Browser UI Check (copy)");
  EXPECT_EQ(dup->Version, 1);
  EXPECT_FALSE(dup->Builtin);
  EXPECT_TRUE(dup->Nodes.front().Locked);
  EXPECT_FALSE(dup->Nodes[1].Locked);

  FlowSpec self = *dup;
  self.ID = "loopy";
  self.Nodes[1] = NodeYAML{.ID = "browser-check", .Kind = "subflow", .Title = "Again"};
  self.Nodes[1].Subflow = SubflowRef{"loopy"};
  self.Edges[1].FromPort = "success";
  auto st = lib->Save(&self);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("agentloop: subflow reference cycle: loopy \u2192 loopy"),
            std::string::npos)
      << st.error().message();
  EXPECT_FALSE(base::Exists(lib->Path("loopy")));
  EXPECT_EQ(lib->Save(dup.has_value() ? &*dup : nullptr).has_value(), true);
  FlowSpec builtin = *dup;
  builtin.ID = "final-recovery";
  EXPECT_EQ(lib->Save(&builtin).error().message(),
            "agentloop: \"final-recovery\" is a builtin flow and read-only \u2014 duplicate it to "
            "customize");
}

}  // namespace
}  // namespace tessivane::agentloop
