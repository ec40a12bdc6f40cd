#include "internal/agentloop/write_evidence.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine_util_test.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;

struct EvidenceFixture : EngineFixture {
  base::TempDir ws{"agentloop-ws-"};
  std::unique_ptr<Engine> e;
  NodePtr task, coder;
  std::vector<std::string> approved = {"src/a.go", "src/b.go"};

  EvidenceFixture() {
    Config c = MakeConfig("run-1");
    c.Workdir = ws.path();
    e = *New(std::move(c));
    e->Graph = std::make_shared<Graph>();
    task = *e->Graph->AddNode(Node{.ID = "t1", .Kind = "task", .Title = "Card"});
    task->SetOutput("task.id", "T-1");
    task->SetOutput("task.files", approved);
    task->SetOutput("task.title", "Add parser");
    task->SetOutput("task.contract", std::vector<std::string>{"parse returns an error"});
    coder = *e->Graph->AddNode(
        Node{.ID = "t1.code", .Kind = "action", .ParentID = "t1", .Agent = "coder"});
  }

  // Writes files and records them as this execution's accepted writes.
  acceptedCoderWriteLedger Write(const std::map<std::string, std::string>& files) {
    coderWriteAuthorityTable auth;
    std::vector<std::string> paths;
    for (const auto& [p, content] : files) {
      ws.Write(p, content);
      paths.push_back(p);
      recordAcceptedCoderWriteAuthority(
          auth, p, coderWriteAuthorityForPath(ws.path(), p, taskScopePathSet(approved), ""));
    }
    acceptedCoderWriteLedger ledger;
    EXPECT_TRUE(recordAcceptedCoderWrites(*e, ledger, paths, auth));
    return ledger;
  }
  base::Status Attach(const acceptedCoderWriteLedger& ledger) {
    auto [handled, st] = attachCoderWriteEvidence(e.get(), *coder, *task, approved, ledger);
    EXPECT_TRUE(handled);
    return st;
  }
  std::string Evidence() const { return coder->OutputText("engine_write_evidence"); }
};

TEST(WriteEvidenceTest, AttestTwiceIsByteIdenticalAndVerifies) {
  EvidenceFixture f;
  auto ledger = f.Write({{"src/a.go", "package a\n"}, {"notes.md", "x & <y>"}});
  ASSERT_TRUE(f.Attach(ledger));
  const std::string first = f.Evidence();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(f.Attach(ledger));
  EXPECT_EQ(f.Evidence(), first);

  auto ev = decodeEngineWriteEvidence(*f.coder);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(coderWriteEvidenceMatchesScope(f.e.get(), f.coder.get(), *f.task, f.approved, *ev));
  EXPECT_EQ(ev->Files.at("src/a.go"), engineWriteFileSHA256("package a\n"));
  EXPECT_EQ(ev->Authorities.at("src/a.go"), "task_scope");
  EXPECT_EQ(ev->Authorities.at("notes.md"), "workspace");
  EXPECT_EQ(first.find(' '), std::string::npos);
  EXPECT_NE(first.find(R"("version":2,"run_id":"run-1","node_id":"t1.code","task_id":"T-1")"),
            std::string::npos);
  EXPECT_EQ(f.coder->Out("touched"), nlohmann::json({"notes.md", "src/a.go"}));
  EXPECT_EQ(f.e->BlackboardValue("touched:t1.code"), nlohmann::json({"notes.md", "src/a.go"}));

  // An execution that writes nothing re-attests the prior files and keeps the reuse note.
  f.coder->SetOutput("reused_prior_write", "{}");
  ASSERT_TRUE(f.Attach({}));
  EXPECT_EQ(f.Evidence(), first);
  EXPECT_TRUE(f.coder->Out("reused_prior_write").is_string());
}

TEST(WriteEvidenceTest, EditedFileMakesTheNextAttestationStale) {
  EvidenceFixture f;
  ASSERT_TRUE(f.Attach(f.Write({{"src/a.go", "package a\n"}})));
  ASSERT_TRUE(base::WriteFile(f.ws.Join("src/a.go"), "package a // edited\n"));
  auto st = f.Attach({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "stale engine write evidence for \"src/a.go\" no longer matches the guarded workspace");
  EXPECT_TRUE(f.coder->Out("engine_write_evidence").is_null());
  EXPECT_TRUE(f.coder->Out("touched").is_null());
  EXPECT_EQ(f.e->BlackboardValue("touched:t1.code"), nlohmann::json::array());
  // The next execution starts clean.
  EXPECT_TRUE(f.Attach({}));
}

TEST(WriteEvidenceTest, RewrittenOrDeletedPriorFiles) {
  EvidenceFixture f;
  ASSERT_TRUE(f.Attach(f.Write({{"src/a.go", "a1"}, {"src/b.go", "b1"}})));
  // This execution rewrites a and deletes b: the current state wins.
  auto ledger = f.Write({{"src/a.go", "a2"}});
  ASSERT_TRUE(base::Remove(f.ws.Join("src/b.go")));
  ledger["src/b.go"] = {"task_scope", true};
  ASSERT_TRUE(f.Attach(ledger));
  auto ev = decodeEngineWriteEvidence(*f.coder);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Files,
            (std::map<std::string, std::string>{{"src/a.go", engineWriteFileSHA256("a2")}}));
  // Deleting the last file retains nothing.
  ASSERT_TRUE(base::Remove(f.ws.Join("src/a.go")));
  ASSERT_TRUE(f.Attach({{"src/a.go", {"task_scope", true}}}));
  EXPECT_TRUE(f.coder->Out("engine_write_evidence").is_null());
}

TEST(WriteEvidenceTest, MalformedAndOutOfScopeEvidence) {
  EvidenceFixture f;
  ASSERT_TRUE(f.Attach(f.Write({{"src/a.go", "a"}})));
  const std::string good = f.Evidence();
  const std::string malformed =
      "engine write evidence is malformed or has an invalid attestation hash";
  const std::vector<std::string> bads = {base::ReplaceAll(good, "\"version\":2", "\"version\":1"),
                                         base::ReplaceAll(good, "sha256:", "sha256:0"), "not json"};
  for (const std::string& bad : bads) {
    f.coder->SetOutput("engine_write_evidence", bad);
    auto st = f.Attach({});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), malformed);
  }
  // Evidence of another goal is dropped silently and replaced.
  f.coder->SetOutput("engine_write_evidence", good);
  f.e->Goal = "another goal";
  ASSERT_TRUE(f.Attach(f.Write({{"src/b.go", "b"}})));
  auto ev = decodeEngineWriteEvidence(*f.coder);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Files.size(), 1u);
  EXPECT_TRUE(ev->Files.contains("src/b.go"));
}

TEST(WriteEvidenceTest, NotHandledWithoutTaskContractOrScope) {
  EvidenceFixture f;
  f.task->EraseOutput("task.id");
  auto [handled, st] = attachCoderWriteEvidence(f.e.get(), *f.coder, *f.task, f.approved, {});
  EXPECT_FALSE(handled);
  f.task->SetOutput("task.id", "T-1");
  std::tie(handled, st) = attachCoderWriteEvidence(f.e.get(), *f.coder, *f.task, {}, {});
  EXPECT_FALSE(handled);
  EXPECT_TRUE(f.coder->Out("touched").is_null());
}

TEST(WriteEvidenceTest, AuthorityRanksAndPaths) {
  coderWriteAuthorityTable t;
  recordAcceptedCoderWriteAuthority(t, " ./a.go  ", "workspace");
  recordAcceptedCoderWriteAuthority(t, "a.go", "task_scope");
  EXPECT_EQ(t.at("a.go"), "workspace");
  recordAcceptedCoderWriteAuthority(t, "a.go", "architect_override");
  EXPECT_EQ(t.at("a.go"), "architect_override");
  recordAcceptedCoderWriteAuthority(t, "b.go", "made_up");
  recordAcceptedCoderWriteAuthority(t, ".", "workspace");
  EXPECT_EQ(t.size(), 1u);

  EvidenceFixture f;
  acceptedCoderWriteLedger ledger;
  auto st = recordAcceptedCoderWrites(*f.e, ledger, {"src/x.go"}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "engine-accepted write \"src/x.go\" lacks a host authority");
  auto out = readCoderWriteDigest(*f.e, "../escape");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "write evidence path is outside the guarded workspace: \"../escape\"");
  ASSERT_TRUE(base::MkdirAll(f.ws.Join("dir")));
  EXPECT_EQ(readCoderWriteDigest(*f.e, "dir").error().message(),
            "write-evidence path is not a regular file: \"dir\"");
}

}  // namespace
}  // namespace tessivane::agentloop

namespace tessivane::agentloop {
namespace {

TEST(WriteEvidenceReuseTest, ReusePriorWrite) {
  EvidenceFixture f;
  ASSERT_TRUE(f.Attach(f.Write({{"src/a.go", "a"}})));
  f.coder->Permission = "read-write";
  f.coder->Attempts = 2;
  // The task's review verdict broke the structured-verdict protocol.
  const std::string ev = "review produced no structured verdict; reply again";
  NodePtr verdict = *f.e->Graph->AddNode(Node{.ID = "t1.review-verdict", .Kind = "rule"});
  verdict->SetOutput("evidence", ev);
  f.e->emit(Event{.Type = "node_failed", .NodeID = "t1.review-verdict", .Detail = ev});
  f.e->SetBlackboard("flow:last_failed_node", "t1.review-verdict");
  f.e->SetBlackboard("flow:last_failure", ev);

  auto reuse = reusablePriorCoderWrite(*f.e, *f.coder, *f.task, f.approved);
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->second, std::vector<std::string>{"src/a.go"});

  f.coder->Attempts = 1;
  EXPECT_FALSE(reusablePriorCoderWrite(*f.e, *f.coder, *f.task, f.approved));
  f.coder->Attempts = 2;
  f.e->SetBlackboard("touched:t1.code", nlohmann::json{"src/a.go", "src/b.go"});
  EXPECT_FALSE(reusablePriorCoderWrite(*f.e, *f.coder, *f.task, f.approved));
  f.e->SetBlackboard("touched:t1.code", nlohmann::json{"src/a.go"});
  ASSERT_TRUE(base::WriteFile(f.ws.Join("src/a.go"), "changed"));
  EXPECT_FALSE(reusablePriorCoderWrite(*f.e, *f.coder, *f.task, f.approved));
}

TEST(WriteEvidenceReuseTest, RollbackInvalidation) {
  EvidenceFixture f;
  f.approved = {"src/a.go", "src/x/b.go", "srcx/c.go"};
  f.task->SetOutput("task.files", f.approved);
  ASSERT_TRUE(f.Attach(f.Write({{"src/a.go", "a"}, {"src/x/b.go", "b"}, {"srcx/c.go", "c"}})));
  f.coder->SetOutput("reused_prior_write", "{}");

  invalidateRolledBackCoderWriteEvidence(*f.e, {"other"});
  EXPECT_TRUE(f.coder->Out("reused_prior_write").is_null());
  EXPECT_EQ(f.e->BlackboardValue("reused_prior_write:t1.code"), "");
  EXPECT_EQ(f.coder->Out("touched").size(), 3u);

  invalidateRolledBackCoderWriteEvidence(*f.e, {"src"});
  auto ev = decodeEngineWriteEvidence(*f.coder);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Files.size(), 1u);
  EXPECT_TRUE(ev->Files.contains("srcx/c.go"));
  EXPECT_EQ(f.e->BlackboardValue("touched:t1.code"), nlohmann::json({"srcx/c.go"}));
  EXPECT_TRUE(f.Attach({}));  // the smaller document still matches its scope

  invalidateRolledBackCoderWriteEvidence(*f.e, {"srcx/c.go"});
  EXPECT_TRUE(f.coder->Out("engine_write_evidence").is_null());
  EXPECT_TRUE(f.coder->Out("touched").is_null());
  EXPECT_EQ(f.e->BlackboardValue("touched:t1.code"), nlohmann::json::array());
}

TEST(WriteEvidenceReuseTest, CompileFailureReplacements) {
  EvidenceFixture f;
  ASSERT_TRUE(f.Attach(f.Write({{"src/a.go", "a"}, {"src/b.go", "b"}})));
  f.coder->Permission = "read-write";
  const std::string detail = "src/a.go:3:1: syntax error";
  f.coder->LastErr = detail + "\n";
  f.e->emit(Event{.Type = "node_failed", .NodeID = "t1.code", .Detail = detail});
  f.e->SetBlackboard("agentloop/protected/seeded-paths", nlohmann::json{{"src/b.go", true}});
  const std::string evidence =
      R"([{"stage":"compile","status":"failed","detail":" )" + detail +
      R"( ","compile":{"ran":true,"exit_code":2},"touched_files":["./src/a.go","src/b.go","README.md"]}])";
  auto got =
      compilerBackedTaskOwnedSourceReplacements(*f.e, *f.coder, *f.task, f.approved, evidence);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"src/a.go", engineWriteFileSHA256("a")}}));
  f.coder->LastErr = "something else";
  EXPECT_FALSE(
      compilerBackedTaskOwnedSourceReplacements(*f.e, *f.coder, *f.task, f.approved, evidence));
}

}  // namespace
}  // namespace tessivane::agentloop
