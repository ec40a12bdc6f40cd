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
  EXPECT_EQ(ev->Files, (std::map<std::string, std::string>{
                           {"src/a.go", engineWriteFileSHA256("a2")}}));
  // Deleting the last file retains nothing.
  ASSERT_TRUE(base::Remove(f.ws.Join("src/a.go")));
  ASSERT_TRUE(f.Attach({{"src/a.go", {"task_scope", true}}}));
  EXPECT_TRUE(f.coder->Out("engine_write_evidence").is_null());
}

TEST(WriteEvidenceTest, MalformedAndOutOfScopeEvidence) {
  EvidenceFixture f;
  ASSERT_TRUE(f.Attach(f.Write({{"src/a.go", "a"}})));
  const std::string good = f.Evidence();
  const std::string malformed = "engine write evidence is malformed or has an invalid attestation hash";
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
