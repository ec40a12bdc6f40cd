#include "internal/agentloop/loop_validate.h"

#include <gtest/gtest.h>

#include "internal/agentloop/loop_spec.h"

namespace tessivane::agentloop {
namespace {

NodeYAML Node1(const std::string& yaml) {
  auto s = ParseLoopSpec("nodes:\n    - " + yaml);
  EXPECT_TRUE(s) << s.error().message();
  return s ? s->Nodes.at(0) : NodeYAML{};
}

LoopSpec Spec(const std::string& yaml) {
  auto s = ParseLoopSpec(yaml);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : LoopSpec{};
}

void ExpectErr(const base::Status& st, const std::string& err) {
  if (err.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), err);
  }
}

TEST(NodeConfiguration, Rules) {
  StrictValidation kinds{.NodeKinds = {"action", "test", "script"}};
  StrictValidation types{.ValidatorTypes = {"unit_test"}};
  struct Case {
    StrictValidation opts;
    std::string node, err;
  } cases[] = {
      {{},
       "id: a\n      kind: madeup\n      permission: bogus\n",
       "agentloop: node \"a\" has unknown permission \"bogus\" (read-only, read-write, full)"},
      {kinds, "id: a\n      kind: madeup\n      permission: bogus\n",
       "agentloop: node \"a\" uses unregistered node kind \"madeup\" — install or enable its "
       "executor/plugin before saving or running this loop"},
      {{},
       "id: t\n      kind: test\n      validator:\n        type: '  '\n",
       "agentloop: node \"t\" (test) requires a validator type"},
      {types, "id: t\n      kind: test\n      validator:\n        type: 'unit_test '\n",
       "agentloop: node \"t\" uses unknown validator type \"unit_test \""},
      {{},
       "id: a\n      kind: action\n",
       "agentloop: agent step \"a\" needs a classification — choose one such as researcher, coder "
       "or reviewer"},
      {{},
       "id: a\n      kind: action\n      agent: Coder\n",
       "agentloop: node \"a\" uses unknown agent role \"Coder\" — declare it under the spec's "
       "custom agents"},
      {StrictValidation{.AgentRoles = {"Coder"}}, "id: a\n      kind: action\n      agent: Coder\n",
       ""},
      {{}, "id: s\n      kind: script\n", "agentloop: script node \"s\" needs a cmd"},
      {{}, "id: f\n      kind: subflow\n", "agentloop: subflow node \"f\" needs a flow id"},
      {{},
       "id: m\n      kind: memory_write\n      extra:\n        provider: mem0\n",
       "agentloop: memory node \"m\" provider \"mem0\" requires api_url"},
      {{}, "id: m\n      kind: memory_write\n      extra:\n        provider: recollo\n", ""},
      {{},
       "id: m\n      kind: memory_read\n      extra:\n        provider: mem0\n",
       "agentloop: memory recall node \"m\" has unknown provider \"mem0\" (recollo)"},
      {{},
       "id: t\n      kind: mcp_tool\n      extra:\n        server: s\n        tool_candidates:\n"
       "            - name: ' '\n",
       "agentloop: MCP tool node \"t\" needs an explicit tool or declared tool_candidates"},
      {{},
       "id: t\n      kind: mcp_tool\n      extra:\n        server: s\n        tool_candidates:\n"
       "            - name: search\n",
       ""},
      {{},
       "id: p\n      kind: pi_agent\n      extra:\n        prompt: go\n        timeout_s: -1\n",
       "agentloop: Pi Agent node \"p\" has a negative timeout_s"},
      {{},
       "id: p\n      kind: pi_agent\n      extra:\n        prompt: go\n        thinking: High\n",
       "agentloop: Pi Agent node \"p\" has unknown thinking level \"High\" (off, minimal, low, "
       "medium, high, xhigh, max)"},
      {{}, "id: g\n      kind: git_rebase\n      extra: {}\n", ""},
      {{},
       "id: g\n      kind: git_rebase\n      extra:\n        x: 1\n",
       "agentloop: git_rebase node \"g\" accepts no configuration or validator"},
      {{}, "id: d\n      kind: decision\n      extra:\n        when: '!verify.clean'\n", ""},
      {{},
       "id: d\n      kind: decision\n      extra:\n        when: verify.clean\n        x: 1\n",
       "agentloop: decision node \"d\" has unknown setting \"x\" (only `when`)"},
      {{},
       "id: d\n      kind: decision\n      extra:\n        when: verify.dirty\n",
       "agentloop: decision node \"d\" branches on \"verify.dirty\", which nothing produces (known "
       "facts: agent.rule_disputed, contract.ui_required, memory.recalled, verify.clean)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    ExpectErr(ValidateNodeConfiguration(c.opts, Node1(c.node)), c.err);
  }
}

TEST(NodeDataContracts, OneNode) {
  std::string keys257 = "      output:\n        format: json\n        keys:\n";
  for (int i = 0; i < 257; ++i) keys257 += "            - name: k\n";
  struct Case {
    std::string node, err;
  } cases[] = {
      {"id: g\n      kind: gate\n      output:\n        format: text\n",
       "agentloop: step \"g\" (gate) never runs, so it cannot declare an output"},
      {"id: g\n      kind: gate\n      requires:\n        - from: a\n",
       "agentloop: step \"g\" (gate) never runs, so it cannot require inputs"},
      {"id: a\n      kind: script\n      extra:\n        cmd: x\n      requires:\n        - from: "
       "'b '\n",
       "agentloop: step \"a\" has a required input that names no step"},
      {"id: a\n      kind: script\n      extra:\n        cmd: x\n      requires:\n        - from: "
       "b\n"
       "          key: a.b\n",
       "agentloop: step \"a\" requires key \"a.b\" of \"b\": a key is letters, digits and "
       "underscores, starting with a letter or underscore (nested paths like a.b are not "
       "supported yet)"},
      {"id: a\n      kind: script\n      extra:\n        cmd: x\n      requires:\n        - from: "
       "b\n"
       "          type: string\n",
       "agentloop: step \"a\" requires the text of \"b\" with type \"string\": a text requirement "
       "has no type"},
      {"id: a\n      kind: script\n      extra:\n        cmd: x\n      output:\n        format: "
       "JSON\n",
       "agentloop: step \"a\" has output format \"JSON\" — use text or json"},
      {"id: a\n      kind: script\n      extra:\n        cmd: x\n      output:\n        format: "
       "text\n"
       "        keys:\n            - name: k\n",
       "agentloop: step \"a\": a text output has no keys — choose json to publish keys"},
      {"id: a\n      kind: script\n      extra:\n        cmd: x\n" + keys257,
       "agentloop: step \"a\" declares 257 keys; a published object has at most 256"},
      {"id: a\n      kind: script\n      extra:\n        cmd: x\n      output:\n        format: "
       "json\n"
       "        keys:\n            - name: k\n            - name: k\n",
       "agentloop: step \"a\" declares key \"k\" twice"},
      {"id: a\n      kind: script\n      extra:\n        cmd: x\n      output:\n        format: "
       "json\n"
       "        keys:\n            - name: k\n              example: hello\n",
       "agentloop: step \"a\" declares key \"k\" with an example that is not one JSON value (a "
       "string needs its quotes, e.g. \"\\\"hello\\\"\")"},
      {"id: a\n      kind: script\n      extra:\n        cmd: x\n      output:\n        format: "
       "json\n"
       "        keys:\n            - name: k\n              type: string\n              example: "
       "'null'\n",
       "agentloop: step \"a\" declares key \"k\" with example null: must be a string, got null"},
      {"id: a\n      kind: script\n      extra:\n        cmd: x\n      output:\n        format: "
       "json\n"
       "        keys:\n            - name: k\n              type: integer\n              example: "
       "'1.5'\n",
       "agentloop: step \"a\" declares key \"k\" with example 1.5: must be an integer, got 1.5"},
      {"id: c\n      kind: action\n      agent: coder\n      output:\n        format: json\n",
       "agentloop: step \"c\" cannot publish JSON: a file-writing step answers with file blocks; "
       "give it read-only permission or move the JSON to a separate step"},
      {"id: c\n      kind: action\n      agent: coder\n      permission: read-only\n      output:\n"
       "        format: json\n",
       ""},
      {"id: b\n      kind: action\n      agent: browser-tester\n      output:\n        format: "
       "json\n",
       "agentloop: step \"b\" cannot publish JSON: the browser verification agent answers with a "
       "PASS, FAIL or SKIP verdict line"},
      {"id: s\n      kind: script\n      extra:\n        cmd: x\n        capture_key: k\n"
       "      output:\n        format: json\n",
       "agentloop: step \"s\" cannot publish JSON: capture_key \"k\" is set; a JSON output is read "
       "from the step's own output, so leave capture_key empty"},
      {"id: m\n      kind: mcp_tool\n      extra:\n        server: s\n        tool: t\n"
       "        capture_key: pub:x\n",
       "agentloop: step \"m\": capture_key \"pub:x\" is reserved — pub:* holds the objects steps "
       "publish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.substr(0, 40));
    ExpectErr(ValidateNodeConfiguration({}, Node1(c.node)), c.err);
  }
}

TEST(DataContracts, AcrossTheGraph) {
  const std::string producer =
      "    - id: p\n      kind: script\n      extra:\n        cmd: x\n"
      "      output:\n        format: json\n        keys:\n            - name: n\n"
      "              type: integer\n";
  struct Case {
    std::string nodes, err;
  } cases[] = {
      {"    - id: c\n      kind: script\n      extra:\n        cmd: y\n      requires:\n"
       "        - from: p\n          key: n\n          type: number\n",
       ""},
      {"    - id: c\n      kind: script\n      extra:\n        cmd: y\n      requires:\n"
       "        - from: q\n          key: n\n          type: integer\n",
       "agentloop: step \"c\" requires \"q\", which is not a step in this graph"},
      {"    - id: q\n      kind: script\n      extra:\n        cmd: x\n      output:\n"
       "        format: json\n        keys:\n            - name: n\n              type: number\n"
       "    - id: c\n      kind: script\n      extra:\n        cmd: y\n      requires:\n"
       "        - from: q\n          key: n\n          type: integer\n",
       "agentloop: step \"c\" requires \"q#n\" as integer, but \"q\" declares it as number"},
      {"    - id: c\n      kind: script\n      extra:\n        cmd: 'echo {{out:ghost#k}}'\n", ""},
      {"    - id: t\n      kind: script\n      extra:\n        cmd: x\n      output:\n        "
       "format: text\n"
       "    - id: c\n      kind: script\n      extra:\n        cmd: 'echo {{out:t#k}}'\n",
       "agentloop: step \"c\" reads {{out:t#k}}, but \"t\" does not publish JSON — give it a JSON "
       "output or read {{out:t}}"},
      {"    - id: review\n      kind: action\n      agent: reviewer\n      output:\n        "
       "format: json\n"
       "    - id: review-verdict\n      kind: rule\n      validator:\n        type: "
       "review_verdict\n",
       "agentloop: step \"review\" answers its review_verdict gate with the gate's structured "
       "verdict; it cannot also publish a JSON output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes.substr(0, 50));
    ExpectErr(validateDataContracts(Spec("nodes:\n" + producer + c.nodes)), c.err);
  }
}

TEST(DataContracts, Warnings) {
  const std::string nodes =
      "nodes:\n    - id: s\n      kind: start\n"
      "    - id: a\n      kind: action\n      agent: worker\n"
      "    - id: b\n      kind: action\n      agent: worker\n      requires:\n        - from: a\n"
      "    - id: c\n      kind: action\n      agent: worker\n      requires:\n        - from: b\n"
      "edges:\n    - from: s\n      to: a\n    - from: a\n      to: b\n";
  EXPECT_TRUE(dataContractWarnings(Spec(nodes)).empty() == false);  // c requires b, never before
  auto w = dataContractWarnings(Spec(nodes));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "step \"c\" requires \"b\", which never runs before it — the requirement always "
            "fails as not_run");
  auto bypass = dataContractWarnings(
      Spec(nodes + "    - from: s\n      to: b\n    - from: b\n      to: c\n"));
  ASSERT_EQ(bypass.size(), 1u);
  EXPECT_EQ(bypass[0],
            "step \"b\" requires \"a\", which is not on every path to it — a run that "
            "skips \"a\" fails the step as not_run");
}

TEST(WriteTesterRule, WritersNeedATesterDownstream) {
  struct Case {
    std::string spec, err;
  } cases[] = {
      {"nodes:\n    - id: c\n      kind: action\n      agent: coder\n    - id: t\n      kind: "
       "test\n"
       "edges:\n    - from: c\n      to: t\n",
       ""},
      {"nodes:\n    - id: c\n      kind: action\n      agent: coder\n    - id: t\n      kind: "
       "test\n"
       "edges:\n    - from: c\n      to: t\n      type: on_failure\n",
       "node \"c\" writes files (permission read-write) but has no tester node downstream — add a "
       "tester agent after it before the end state"},
      {"nodes:\n    - id: r\n      kind: action\n      agent: researcher\n", ""},
      {"nodes:\n    - id: r\n      kind: action\n      agent: researcher\n      permission: full\n",
       "node \"r\" writes files (permission full) but has no tester node downstream — add a "
       "tester agent after it before the end state"},
      {"nodes:\n    - id: b\n      kind: action\n      agent: browser-tester\n      permission: "
       "read-write\n",
       ""},
  };
  for (const auto& c : cases) {
    auto spec = Spec(c.spec);
    ExpectErr(ValidateWriteTesterRule(&spec), c.err);
  }
}

TEST(ValidateLoopSpecStrict, BadSpecs) {
  const std::string action = "    - id: a\n      kind: action\n      agent: coder\n";
  struct Case {
    std::string name;
    std::optional<LoopSpec> spec;
    std::string err;
  } cases[] = {
      {"nil", std::nullopt, "agentloop: nil loop spec"},
      {"64 characters", Spec("id: " + std::string(64, 'a') + "\nname: N\nnodes:\n" + action), ""},
      {"65 characters", Spec("id: " + std::string(65, 'a') + "\nname: N\nnodes:\n" + action),
       "agentloop: loop id \"" + std::string(65, 'a') + "\" must be a slug ([a-z0-9_-], max 64)"},
      {"capital", Spec("id: My-Loop\nname: N\nnodes:\n" + action),
       "agentloop: loop id \"My-Loop\" must be a slug ([a-z0-9_-], max 64)"},
      {"leading hyphen", Spec("id: -loop\nname: N\nnodes:\n" + action),
       "agentloop: loop id \"-loop\" must be a slug ([a-z0-9_-], max 64)"},
      {"dot", Spec("id: loop.next\nname: N\nnodes:\n" + action),
       "agentloop: loop id \"loop.next\" must be a slug ([a-z0-9_-], max 64)"},
      {"blank name", Spec("id: x\nname: '   '\nnodes:\n" + action),
       "agentloop: loop \"x\" needs a name"},
      {"loose node first",
       Spec("id: x\nname: N\nnodes:\n" + action +
            "    - id: b\n      kind: action\n      agent: nobody\n"),
       "agentloop: node \"a\" is not connected to anything — wire it in or remove it"},
      {"terminals only",
       Spec("id: x\nname: N\nnodes:\n    - id: s\n      kind: start\n    - id: e\n      kind: end\n"
            "    - id: f\n      kind: fail\nedges:\n    - from: s\n      to: e\n"
            "    - from: s\n      to: f\n      type: on_failure\n"),
       "agentloop: loop \"x\" has no executable nodes — add at least one agent, script, or memory "
       "node"},
      {"per_task scaffold with a task",
       Spec("id: x\nname: N\nmode: per_task\nnodes:\n    - id: t\n      kind: task\n" + action +
            "edges:\n    - from: t\n      to: a\n"),
       "agentloop: per_task scaffold cannot contain task nodes (node \"t\") — the planned task is "
       "the container"},
      {"per_task compiles with one dummy task",
       Spec("id: x\nname: N\nmode: per_task\nnodes:\n" + action), ""},
      {"route in a single loop",
       Spec("id: x\nname: N\nnodes:\n" + action +
            "    - id: b\n      kind: action\n      agent: coder\nedges:\n    - from: a\n"
            "      to: b\n      route:\n        kind: function\n        function: x\n"),
       "agentloop: route on edge a -> b: route evaluators run only in flow graphs (a graph with "
       "Start and Done)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectErr(ValidateLoopSpecStrict(c.spec ? &*c.spec : nullptr, {}), c.err);
  }
}

TEST(LintSpecWarnings, FailureRoutes) {
  auto spec = Spec(
      "nodes:\n"
      "    - id: a\n      kind: action\n      agent: coder\n"
      "    - id: s\n      kind: script\n      extra:\n        cmd: x\n"
      "    - id: m\n      kind: memory_write\n      extra:\n        best_effort: true\n"
      "    - id: q\n      kind: memory_write\n      extra:\n        best_effort: 'true'\n"
      "    - id: t\n      kind: test\n"
      "    - id: g\n      kind: gate\n"
      "edges:\n    - from: a\n      to: s\n      type: on_failure\n");
  auto w = LintSpecWarnings(&spec);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0],
            "node \"s\" (script) has no on_failure route — one hard failure (provider "
            "outage, empty reply) strands the token and ends the run with no recovery; "
            "route it to an Error Triage or diagnose step");
  EXPECT_TRUE(w[1].starts_with("node \"q\" (memory_write)"));
  EXPECT_TRUE(LintSpecWarnings(nullptr).empty());
}

}  // namespace
}  // namespace tessivane::agentloop
