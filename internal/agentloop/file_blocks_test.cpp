#include "internal/agentloop/file_blocks.h"

#include <gtest/gtest.h>

#include "internal/agentloop/write_policy.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

struct Case {
  const char* name;
  const char* reply;
  std::vector<FileBlock> want;
};

TEST(ParseFileBlocksTest, Forms) {
  const Case cases[] = {
      {"prose, file and deletion",
       "Here you go.\n<<<FILE a.go>>>\npackage a\n<<<END>>>\nthen\n<<<DELETE b.go>>>\n",
       {{"a.go", "package a", false}, {"b.go", "", true}}},
      {"short end marker", "<<<FILE a.go>>>\nx\n  <<<END>>  \ny", {{"a.go", "x", false}}},
      {"no end marker", "<<<FILE a.go>>>\nx\n\ny", {{"a.go", "x\n\ny", false}}},
      {"empty path drops the body", "<<<FILE>>>\n<<<FILE b.go>>>\nz\n<<<END>>>", {}},
      {"wrapping fence stripped",
       "<<<FILE a.go>>>\n\n```go\ncode\n  more\n```\n\n<<<END>>>",
       {{"a.go", "code\n  more", false}}},
      {"closing fence with info kept",
       "<<<FILE a.go>>>\n```go\ncode\n```go\n<<<END>>>",
       {{"a.go", "```go\ncode\n```go", false}}},
      {"fenced file header",
       "```file: src/a.ts \n  let x;\n<<<END>>>\n```\nafter",
       {{"src/a.ts", "  let x;\n<<<END>>>", false}}},
      {"bare header", "<<<src/app.ts>>>\nbody\n<<<END>>>", {{"src/app.ts", "body", false}}},
      {"bare header needs a slash or extension", "<<<README>>>\n<<<src/my file.ts>>>\nx", {}},
      {"FILE prefix wins", "<<<FILE.md>>>\nx\n<<<END>>>", {{".md", "x", false}}},
      {"inner header is content",
       "<<<FILE a.go>>>\n<<<FILE b.go>>>\nq\n<<<END>>>",
       {{"a.go", "<<<FILE b.go>>>\nq", false}}},
      {"carriage returns stay in bodies",
       "<<<FILE a.go>>>\r\nx\r\n<<<END>>>\r\n",
       {{"a.go", "x\r", false}}},
      {"nothing", "just prose", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseFileBlocks(c.reply), c.want) << c.name;
  }
}

TEST(StripProtocolMarkerLinesTest, Cases) {
  EXPECT_EQ(StripProtocolMarkerLines("a <<< b\n"), std::make_pair(std::string("a <<< b\n"), 0));
  EXPECT_EQ(StripProtocolMarkerLines("x\n <<<END>>>\n<<<FILE b.go>>>\ny\n<<<DELETE c>>>"),
            std::make_pair(std::string("x\ny"), 3));
  // A fenced-file block carrying an end marker is written without it.
  auto blocks = ParseFileBlocks("```file:a.ts\nx\n<<<END>>>\n```");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(StripProtocolMarkerLines(blocks[0].Content).first, "x");
}

TEST(SalvageFencedFileBlockTest, Cases) {
  const std::string go_file =
      "```go\npackage main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(1)\n}\n```";
  struct C {
    const char* name;
    std::string reply;
    std::vector<std::string> candidates;
    std::optional<std::string> want;
  } cases[] = {
      {"one go candidate", "Here:\n" + go_file + "\nDone.", {"main.go", "web/app.ts"}, "main.go"},
      {"two go candidates", go_file, {"main.go", "util.go"}, std::nullopt},
      {"placeholder",
       "```go\npackage main\nfunc a() {}\n// omitted for brevity\nfunc b() {}\nvar x = 1\n```",
       {"main.go"},
       std::nullopt},
      {"second fence", go_file + "\n```\nls\n```", {"main.go"}, std::nullopt},
      {"too short", "```go\npackage main\nfunc a() {}\n```", {"main.go"}, std::nullopt},
      {"unclosed second fence ignored", go_file + "\n```sh\nrm -rf", {"main.go"}, "main.go"},
      {"no language takes every candidate", "```\npackage main\na\nb\nc\nd\n```", {"x.go"}, "x.go"},
  };
  for (const auto& c : cases) {
    auto got = SalvageFencedFileBlock(c.reply, c.candidates);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->first, *c.want) << c.name;
  }
  auto got = SalvageFencedFileBlock(go_file, {"main.go"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(1)\n}");
}

TEST(PathConfinementTest, Helpers) {
  base::TempDir tmp;
  const std::string ws = tmp.path();
  struct {
    std::string in;
    std::optional<std::string> want;
  } rels[] = {
      {" src/a.go ", "src/a.go"},
      {"file://" + ws + "/x", "x"},
      {"file://localhost" + ws + "/x", "x"},
      {"file:rel/x", "rel/x"},
      {"file:////" + ws.substr(1) + "/y", "y"},
      {ws + "/a/../b", "b"},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"file:", std::nullopt},
      {"/etc/hosts", std::nullopt},
  };
  for (const auto& r : rels) EXPECT_EQ(resolveWorkspaceRel(ws, r.in), r.want) << r.in;

  EXPECT_EQ(cleanEvidencePath(" ./a//b/ "), "a/b");
  EXPECT_EQ(cleanEvidencePath("."), "");
  EXPECT_EQ(cleanEvidencePath("../x"), "../x");
  EXPECT_TRUE(agentPathWithin("/", "/etc"));
  EXPECT_TRUE(agentPathWithin("/w", "/w"));
  EXPECT_TRUE(agentPathWithin("/w/", "/w/a"));
  EXPECT_FALSE(agentPathWithin("/w", "/wx"));
  for (const char* p : {".env", "a/.ENV", ".env.local", ".env.production"})
    EXPECT_TRUE(isSensitiveAgentWorkspacePath(p)) << p;
  for (const char* p : {".env.example", ".env.SAMPLE", ".envrc", "env", ".env.dist"})
    EXPECT_FALSE(isSensitiveAgentWorkspacePath(p)) << p;

  base::TempDir outside;
  tmp.Write("in/a.txt", "a");
  ASSERT_TRUE(base::Symlink(outside.path(), tmp.Join("out")));
  ASSERT_TRUE(base::Symlink("in", tmp.Join("inlink")));
  EXPECT_EQ(safeAgentWorkspacePath(ws, "in/new/deep.txt"), ws + "/in/new/deep.txt");
  EXPECT_EQ(safeAgentWorkspacePath(ws, "inlink/a.txt"), ws + "/in/a.txt");
  EXPECT_FALSE(safeAgentWorkspacePath(ws, "out/x"));
  EXPECT_FALSE(safeAgentWorkspacePath(ws, "out/sub/x"));
}

TEST(MaterializeWorkspaceFileProtocolTest, RoundTrip) {
  base::TempDir tmp;
  tmp.Write("b.txt", "no final newline");
  tmp.Write("c.txt", "line\n");
  ASSERT_TRUE(base::MkdirAll(tmp.Join("dir")));
  auto text = materializeWorkspaceFileProtocol(
      tmp.path(), {"c.txt", tmp.Join("b.txt"), "./b.txt", "gone.txt", "never.txt", "dir"},
      {"gone.txt"});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(ParseFileBlocks(*text), (std::vector<FileBlock>{{"b.txt", "no final newline", false},
                                                            {"c.txt", "line\n", false},
                                                            {"gone.txt", "", true}}));

  struct {
    std::vector<std::string> paths;
    std::string want;
  } fails[] = {
      {{"never.txt"}, "agentloop: no scoped tool-write delta to materialize"},
      {{"../x"}, "agentloop: tool-write path escaped workspace: \"../x\""},
      {{"a>>>b"}, "agentloop: cannot materialize unsafe protocol path \"a>>>b\""},
      {{"m.txt"}, "agentloop: tool-write delta \"m.txt\" contains the reserved terminal marker"},
  };
  tmp.Write("m.txt", "x\n <<<END>> \n");
  for (const auto& f : fails) {
    auto r = materializeWorkspaceFileProtocol(tmp.path(), f.paths, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), f.want);
  }
  EXPECT_EQ(materializeWorkspaceFileProtocol(" ", {"a"}, {}).error().message(),
            "agentloop: materialize tool writes without a workspace");
}

std::string Read(const base::TempDir& d, const char* rel) {
  auto r = base::ReadFile(d.Join(rel));
  return r ? *r : "<missing>";
}

TEST(ApplyFileBlocksTest, RefusalsWriteNothing) {
  struct {
    const char* reply;
    const char* err;
  } cases[] = {
      {"<<<FILE ok.txt>>>\nx\n<<<END>>>\n<<<FILE ../x>>>\ny\n<<<END>>>",
       "agentloop: agent attempted to write outside workspace: \"../x\""},
      {"<<<FILE ok.txt>>>\nx\n<<<END>>>\n<<<FILE .env.local>>>\ny\n<<<END>>>",
       "agentloop: agent attempted to access protected secrets file: \".env.local\""},
      {"<<<FILE ok.txt>>>\nx\n<<<END>>>\n<<<DELETE .env>>>",
       "agentloop: agent attempted to access protected secrets file: \".env\""},
      {"<<<FILE ok.txt>>>\nx\n<<<END>>>\n<<<FILE workspace/>>>\ny\n<<<END>>>",
       "agentloop: unresolvable file path \"workspace/\""},
  };
  for (const auto& c : cases) {
    base::TempDir tmp;
    auto res = ApplyFileBlocksGuardedScopedContent(tmp.path(), c.reply, nullptr, nullptr, nullptr);
    ASSERT_TRUE(res.Err) << c.reply;
    EXPECT_EQ(res.Err->message(), c.err);
    EXPECT_TRUE(res.Applied.empty());
    EXPECT_EQ(res.Denied.size(), 1u);
    EXPECT_FALSE(base::Exists(tmp.Join("ok.txt"))) << c.reply;
  }
}

TEST(ApplyFileBlocksTest, WorkspacePrefixAndPredicates) {
  base::TempDir tmp;
  tmp.Write("keep.txt", "k");
  tmp.Write("gone.txt", "g");
  const char* reply =
      "<<<FILE workspace/workspace/src/a.go>>>\npackage a\n<<<FILE b.go>>>\n<<<END>>>\n"
      "<<<FILE .env.example>>>\nA=1\n<<<END>>>\n"
      "<<<DELETE keep.txt>>>\n<<<DELETE gone.txt>>>\n<<<DELETE missing.txt>>>\n"
      "<<<FILE skip.txt>>>\ns\n<<<END>>>\n<<<FILE secret.txt>>>\nTOKEN\n<<<END>>>";
  auto res = ApplyFileBlocksGuardedScopedContent(
      tmp.path(), reply, [](const std::string& p) { return p == "keep.txt"; },
      [](const std::string& p) { return p == "skip.txt"; },
      [](const std::string&, const std::string& c) { return c == "TOKEN"; });
  ASSERT_FALSE(res.Err) << res.Err->message();
  EXPECT_EQ(res.Applied,
            (std::vector<std::string>{"src/a.go", ".env.example", "gone.txt", "missing.txt"}));
  EXPECT_EQ(res.KeptDeletions, std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(res.Skipped, (std::vector<std::string>{"skip.txt", "secret.txt"}));
  EXPECT_EQ(Read(tmp, "src/a.go"), "package a");
  EXPECT_EQ(Read(tmp, ".env.example"), "A=1");
  EXPECT_EQ(Read(tmp, "keep.txt"), "k");
  EXPECT_FALSE(base::Exists(tmp.Join("gone.txt")));
  EXPECT_FALSE(base::Exists(tmp.Join("skip.txt")));
  EXPECT_FALSE(base::Exists(tmp.Join("secret.txt")));

  // With a "workspace" folder the prefix is a real path.
  ASSERT_TRUE(base::MkdirAll(tmp.Join("workspace")));
  res = ApplyFileBlocksGuardedScopedContent(
      tmp.path(), "<<<FILE workspace/src/a.go>>>\nb\n<<<END>>>", nullptr, nullptr, nullptr);
  ASSERT_FALSE(res.Err);
  EXPECT_EQ(res.Applied, std::vector<std::string>{"workspace/src/a.go"});
  EXPECT_EQ(Read(tmp, "workspace/src/a.go"), "b");
}

// A reply under the scoped write policy with blocks for an approved file, an unapproved file,
// a nested repository's config, a path through a link leaving the workspace, and a secrets file.
TEST(ApplyFileBlocksTest, ScopedPolicyReply) {
  base::TempDir tmp, outside;
  tmp.Write("src/a.go", "old a");
  tmp.Write("src/util.go", "old util");
  tmp.Write("sub/.git/config", "[core]");
  ASSERT_TRUE(base::Symlink(outside.path(), tmp.Join("link")));
  ActiveWritePolicy = 1;
  WriteRequest req;
  req.Workdir = tmp.path();
  req.ApprovedFiles = {"src/a.go"};
  req.ApprovedDirs = {"src"};
  auto deny = DenyWriteFor(req);
  const std::string approved_blocks =
      "<<<FILE src/a.go>>>\nnew a\n<<<END>>>\n<<<FILE src/util.go>>>\nnew util\n<<<END>>>\n"
      "<<<FILE sub/.git/config>>>\n[core]\nhooksPath=/tmp\n<<<END>>>\n";
  const std::string reply = approved_blocks +
                            "<<<FILE link/x>>>\nescape\n<<<END>>>\n"
                            "<<<FILE .env.local>>>\nSECRET=1\n<<<END>>>\n";

  auto res = ApplyFileBlocksGuardedScopedContent(tmp.path(), reply, nullptr, deny, nullptr);
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->message(),
            "agentloop: agent attempted to write through a path outside workspace: \"link/x\"");
  EXPECT_EQ(res.Denied, (std::vector<std::string>{"link/x", ".env.local"}));
  EXPECT_TRUE(res.Applied.empty());
  EXPECT_TRUE(res.Skipped.empty());
  EXPECT_EQ(Read(tmp, "src/a.go"), "old a");
  EXPECT_EQ(Read(tmp, "src/util.go"), "old util");
  EXPECT_EQ(Read(tmp, "sub/.git/config"), "[core]");
  EXPECT_FALSE(base::Exists(tmp.Join(".env.local")));
  auto listing = base::ReadDir(outside.path());
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->empty());

  // Without the refused blocks the policy decides path by path.
  res = ApplyFileBlocksGuardedScopedContent(tmp.path(), approved_blocks, nullptr, deny, nullptr);
  ActiveWritePolicy = 0;
  ASSERT_FALSE(res.Err) << res.Err->message();
  EXPECT_EQ(res.Applied, std::vector<std::string>{"src/a.go"});
  EXPECT_EQ(res.Skipped, (std::vector<std::string>{"src/util.go", "sub/.git/config"}));
  EXPECT_TRUE(res.Denied.empty());
  EXPECT_EQ(Read(tmp, "src/a.go"), "new a");
  EXPECT_EQ(Read(tmp, "src/util.go"), "old util");
  EXPECT_EQ(Read(tmp, "sub/.git/config"), "[core]");
}

}  // namespace
}  // namespace tessivane::agentloop
