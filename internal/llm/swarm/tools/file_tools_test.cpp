#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "internal/llm/swarm/tools/hub.h"

namespace tessivane::llm::swarm::tools {
namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = *base::filepath::EvalSymlinks(dir_.path());
    ASSERT_TRUE(base::MkdirAll(ws()));
    hub_.WorkDir = ws();
  }
  std::string ws() const { return real_ + "/w"; }
  void write(const std::string& rel, const std::string& data) {
    const std::string p = ws() + "/" + rel;
    ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(p)));
    ASSERT_TRUE(base::WriteFile(p, data));
  }
  nlohmann::json call(base::Result<std::string> (Hub::*m)(const base::Context&, std::string_view)
                          const,
                      const std::string& args) {
    auto r = (hub_.*m)(ctx_, args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? nlohmann::json::parse(*r, nullptr, false) : nlohmann::json();
  }

  base::TempDir dir_{"ws-"};
  std::string real_;
  Hub hub_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(WorkspaceTest, SafePathFollowsLinksAndStaysInside) {
  ASSERT_TRUE(base::Symlink("/etc", ws() + "/l"));
  EXPECT_EQ(SafePath(ws(), "l/passwd").error().message(), "path outside workspace");
  EXPECT_EQ(*SafePath(ws(), "n/x.txt"), ws() + "/n/x.txt");
  EXPECT_EQ(SafePath(ws(), "../outside").error().message(), "path outside workspace");
  EXPECT_EQ(SafePath("", "a").error().message(), "workspace not configured");
  ASSERT_TRUE(base::Symlink(ws() + "/missing-target", ws() + "/dangling"));
  ASSERT_TRUE(base::Symlink("dangling", ws() + "/chain"));
  EXPECT_TRUE(SafePath(ws(), "chain/x").error().message().starts_with("resolve path: "));
  // A root reached through a link accepts both spellings.
  ASSERT_TRUE(base::Symlink(ws(), real_ + "/alias"));
  EXPECT_EQ(*SafePath(real_ + "/alias", real_ + "/alias/a.txt"), ws() + "/a.txt");
  EXPECT_EQ(*SafePath(real_ + "/alias", ws() + "/a.txt"), ws() + "/a.txt");
  EXPECT_FALSE(pathWithin("/a/b", "/a/bc"));
  EXPECT_TRUE(pathWithin("/", "/x"));
}

TEST_F(WorkspaceTest, ProjectRootAndScratchTranslation) {
  Hub h;
  h.ProjectRoot = real_ + "/p";
  h.WorkDir = real_ + "/p/.worktrees/a";
  ASSERT_TRUE(base::MkdirAll(h.WorkDir));
  EXPECT_EQ(*h.safePath(real_ + "/p/src/x.go"), h.WorkDir + "/src/x.go");
  h.TmpDir = real_ + "/tmp";
  ASSERT_TRUE(base::MkdirAll(h.TmpDir));
  EXPECT_EQ(*h.safePath(real_ + "/tmp/s.txt"), real_ + "/tmp/s.txt");
  ASSERT_TRUE(base::Symlink(h.WorkDir, real_ + "/tmp/back"));
  EXPECT_EQ(h.safePath(real_ + "/tmp/back/x").error().message(), "path outside workspace");
}

TEST(WorkspaceNames, SecretsFilesAndSkipRules) {
  for (const char* n : {".env", ".ENV", ".env.local", ".env.production"})
    EXPECT_TRUE(isSensitiveWorkspaceName(n)) << n;
  for (const char* n : {".env.example", ".env.sample", ".env.template", ".env.defaults",
                        ".env.dist", ".envrc", "prod.env"})
    EXPECT_FALSE(isSensitiveWorkspaceName(n)) << n;
  EXPECT_EQ(sensitiveWorkspacePathFromText("cat config/.env.local"), "config/.env.local");
  EXPECT_EQ(sensitiveWorkspacePathFromText("cat my.env"), "");
  EXPECT_EQ(sensitiveWorkspacePathFromText("cat .env.example and then .env"), ".env");
  EXPECT_TRUE(ShouldSkipName(".eslintrc", true));
  EXPECT_FALSE(ShouldSkipName(".eslintrc", false));
  EXPECT_FALSE(ShouldSkipName("Build", true));
  EXPECT_TRUE(ShouldSkipRelPath("src/.eslintrc"));
  EXPECT_TRUE(ShouldSkipRelPath("a/build"));
  EXPECT_TRUE(ShouldSkipRelPath("node_modules/pkg/x.js"));
  EXPECT_FALSE(ShouldSkipRelPath("src/app.go"));
}

TEST_F(WorkspaceTest, WalkDepthLimitsAndSkips) {
  std::string deep;
  for (int i = 0; i < 10; ++i) {
    deep += "d" + std::to_string(i) + "/";
    write(deep + "f.txt", "x");
  }
  write("top.txt", "x");
  write("src/app/a.go", "x");
  write("src/app/sub/b.go", "x");
  write("node_modules/pkg/i.js", "x");
  write(".hidden/h.txt", "x");
  auto all = *WalkMatch(ws(), ".", "", 0, 0);
  // Top-level files are depth 0; eight levels down is the default limit.
  EXPECT_NE(std::find(all.begin(), all.end(), "top.txt"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "d0/d1/d2/d3/d4/d5/d6/d7/f.txt"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "d0/d1/d2/d3/d4/d5/d6/d7/d8/f.txt"), all.end());
  for (const auto& p : all) {
    EXPECT_FALSE(p.starts_with("node_modules")) << p;
    EXPECT_FALSE(p.starts_with(".hidden")) << p;
  }
  // Files directly inside the start folder are at depth 1.
  EXPECT_EQ(*WalkMatch(ws(), "src/app", "*.go", 1, 0), (std::vector<std::string>{"src/app/a.go"}));
  EXPECT_EQ(*WalkMatch(ws(), "src/app", "*.go", 2, 0),
            (std::vector<std::string>{"src/app/a.go", "src/app/sub/b.go"}));
  EXPECT_EQ(*WalkMatch(ws(), "src/app", "", 0, 1), (std::vector<std::string>{"src/app/a.go"}));
  EXPECT_TRUE(WalkMatch(ws(), "missing", "", 0, 0)->empty());
  EXPECT_TRUE(WalkMatch(ws(), "node_modules/pkg", "", 0, 0)->empty());
}

TEST_F(WorkspaceTest, ListDirectoryAndFileTree) {
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    write(std::string("many/") + name, "x");
  }
  write("many/.aaa", "x");  // hidden files are listed by a folder listing
  ASSERT_TRUE(base::MkdirAll(ws() + "/many/.git"));
  auto l = call(&Hub::listDirectory, R"({"path":"many"})");
  EXPECT_EQ(l["truncated"], true);
  EXPECT_EQ(l["entries"].size(), 199u);  // .git is skipped, not replaced
  EXPECT_EQ(l["entries"][0]["name"], ".aaa");
  write("small/b.txt", "x");
  ASSERT_TRUE(base::MkdirAll(ws() + "/small/a"));
  EXPECT_EQ(
      *hub_.listDirectory(ctx_, R"({"path":"small"})"),
      R"({"entries":[{"name":"a","kind":"dir"},{"name":"b.txt","kind":"file"}],"path":"small","truncated":false})");
  auto root = call(&Hub::listDirectory, "not json");
  EXPECT_EQ(root["path"], ".");
  auto missing = call(&Hub::listDirectory, R"({"path":" nope "})");
  EXPECT_EQ(missing["notFound"], true);
  EXPECT_EQ(missing["path"], "nope");
  EXPECT_EQ(missing["reason"], "directory does not exist");

  auto capped = call(&Hub::fileTree, R"({"path":"many","maxEntries":10})");
  EXPECT_EQ(capped["count"], 10);
  EXPECT_EQ(capped["truncated"], true);
  for (int i = 0; i < 300; ++i) write("more/g" + std::to_string(i), "x");
  auto byDefault = call(&Hub::fileTree, "{}");
  EXPECT_EQ(byDefault["count"], 500);
  EXPECT_EQ(byDefault["truncated"], false);
  auto none = call(&Hub::fileTree, R"({"path":"absent"})");
  EXPECT_EQ(none["count"], 0);
  EXPECT_TRUE(none["paths"].is_null());
}

TEST_F(WorkspaceTest, GrepSearch) {
  write("src/a.go", "package a\nif a < b && c {\n}\n");
  write("src/b.txt", "nothing\n");
  auto r = hub_.grepSearch(ctx_, R"({"pattern":"a < b","path":"src"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      *r,
      R"({"matches":[{"path":"src/a.go","line":2,"content":"if a \u003c b \u0026\u0026 c {"}],"truncated":false})");
  EXPECT_EQ(hub_.grepSearch(ctx_, R"({"pattern":"  "})").error().message(),
            "grep_search: pattern required");
  EXPECT_TRUE(hub_.grepSearch(ctx_, R"({"pattern":"(a"})")
                  .error()
                  .message()
                  .starts_with("grep_search: invalid regex: "));
  EXPECT_EQ(*hub_.grepSearch(ctx_, R"({"pattern":"zzz"})"),
            R"({"matches":null,"truncated":false})");
  // A hit on a last line without a line feed counts; an over-long line ends that file quietly.
  write("long/x.txt", "needle one\n" + std::string(70000, 'n') + "\nneedle two\n");
  write("long/y.txt", "z\nneedle three");
  auto hits =
      nlohmann::json::parse(*hub_.grepSearch(ctx_, R"({"pattern":"needle","path":"long"})"));
  ASSERT_EQ(hits["matches"].size(), 2u);
  EXPECT_EQ(hits["matches"][0]["content"], "needle one");
  EXPECT_EQ(hits["matches"][1]["content"], "needle three");
  EXPECT_EQ(hits["matches"][1]["line"], 2);
  EXPECT_EQ(*hub_.grepSearch(ctx_, R"({"pattern":"a","path":"missing"})"),
            R"({"matches":null,"truncated":false})");
}

TEST_F(WorkspaceTest, ReadFile) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i)
    twenty += (i > 1 ? "\n" : "") + std::string("line") + std::to_string(i);
  write("t.txt", twenty);
  EXPECT_EQ(hub_.readFile(ctx_, R"({"path":"t.txt","lineStart":10,"lineEnd":5})").error().message(),
            "read_file: invalid line range 10-5 (start exceeds end); the file has 20 lines");
  EXPECT_EQ(*hub_.readFile(ctx_, R"({"path":"t.txt","lineStart":19})"), "line19\nline20");
  EXPECT_EQ(*hub_.readFile(ctx_, R"({"path":"t.txt","lineStart":2,"lineEnd":3})"), "line2\nline3");
  write("big.txt", std::string(100000, 'x'));
  EXPECT_EQ(hub_.readFile(ctx_, R"({"path":"big.txt"})")->size(), 49152u);
  write(".env.local", "SECRET=1");
  write(".env.example", "SECRET=");
  EXPECT_EQ(hub_.readFile(ctx_, R"({"path":".env.local"})").error().message(),
            "read_file: protected secrets file \".env.local\" is not available to agents");
  EXPECT_EQ(*hub_.readFile(ctx_, R"({"path":".env.example"})"), "SECRET=");
  auto nf = nlohmann::json::parse(*hub_.readFile(ctx_, R"({"path":"no.txt"})"));
  EXPECT_EQ(nf["tool"], "read_file");
  EXPECT_EQ(nf["ok"], false);
}

TEST_F(WorkspaceTest, WriteEditMoveDelete) {
  EXPECT_EQ(*hub_.writeFile(ctx_, R"({"path":"a/b/c.txt","content":"x\n<<<END>>>\ny"})"),
            "ok — note: 1 leaked <<<FILE>>>/<<<END>>> protocol marker line(s) were stripped from "
            "the content; do not paste fence markers inside write_file content");
  EXPECT_EQ(*base::ReadFile(ws() + "/a/b/c.txt"), "x\ny");
  // A second file in existing folders; a replaced file keeps its permission bits.
  ASSERT_TRUE(base::Chmod(ws() + "/a/b/c.txt", 0600));
  EXPECT_EQ(*hub_.writeFile(ctx_, R"({"path":"a/b/c.txt","content":"z"})"), "ok");
  EXPECT_EQ(*hub_.writeFile(ctx_, R"({"path":"a/b/d.txt","content":"d"})"), "ok");
  EXPECT_EQ(base::Stat(ws() + "/a/b/c.txt")->perm(), 0600u);
  EXPECT_EQ(base::Stat(ws() + "/a/b/d.txt")->perm(), 0644u);
  EXPECT_EQ(*base::ReadFile(ws() + "/a/b/c.txt"), "z");
  hub_.DenyWrite = [](std::string_view p) -> base::Status {
    if (p == "locked.txt") return base::Fail("locked.txt is locked");
    return {};
  };
  EXPECT_EQ(hub_.writeFile(ctx_, R"({"path":"locked.txt","content":"x"})").error().message(),
            "locked.txt is locked");
  EXPECT_EQ(hub_.writeFile(ctx_, R"({"path":".env","content":"x"})").error().message(),
            "write_file: protected secrets file \".env\" is not available to agents");

  write("e.txt", "one two three");
  EXPECT_EQ(
      *hub_.editFile(
          ctx_,
          R"({"path":"e.txt","edits":[{"old_string":"one","new_string":"four"},{"old_string":"four two","new_string":"ok"}]})"),
      "ok — 2 edit(s) applied to e.txt");
  EXPECT_EQ(*base::ReadFile(ws() + "/e.txt"), "ok three");
  write("d.txt", "x x");
  EXPECT_EQ(
      hub_.editFile(
              ctx_,
              R"({"path":"d.txt","edits":[{"old_string":"d","new_string":"y"},{"old_string":"x","new_string":"y"}]})")
          .error()
          .message(),
      "edit_file: edit 1 found no match for old_string (the file's current content differs "
      "— re-read the exact lines with read_file and retry)");
  EXPECT_EQ(
      hub_.editFile(
              ctx_,
              R"({"path":"d.txt","edits":[{"old_string":"x x","new_string":"x x x"},{"old_string":"x","new_string":"y"}]})")
          .error()
          .message(),
      "edit_file: edit 2 matches 3 locations; include more surrounding context so "
      "old_string is unique");
  EXPECT_EQ(*base::ReadFile(ws() + "/d.txt"), "x x");
  EXPECT_EQ(hub_.editFile(ctx_, R"({"path":"d.txt","edits":[]})").error().message(),
            "edit_file: at least one edit is required");

  EXPECT_EQ(hub_.moveFile(ctx_, R"({"source":"d.txt","destination":"e.txt"})").error().message(),
            "move_file: destination \"e.txt\" already exists (delete it first if the replacement "
            "is intended)");
  EXPECT_EQ(*hub_.moveFile(ctx_, R"({"source":"d.txt","destination":"n/d2.txt"})"),
            "ok — d.txt moved to n/d2.txt");
  auto nf = nlohmann::json::parse(*hub_.moveFile(ctx_, R"({"source":"d.txt","destination":"z"})"));
  EXPECT_EQ(nf["reason"], "source does not exist");

  EXPECT_EQ(nlohmann::json::parse(*hub_.deleteFile(ctx_, R"({"path":"n"})"))["notFound"], true);
  EXPECT_EQ(*hub_.deleteFile(ctx_, R"({"path":"n/d2.txt"})"), "ok");
  EXPECT_FALSE(base::Exists(ws() + "/n/d2.txt"));
}

TEST_F(WorkspaceTest, EditActiveFile) {
  write("open.go", "a\nx\nb x\nx\n");
  hub_.CoEditFile = "open.go";
  hub_.TmpDir = real_ + "/scratch";
  std::vector<std::string> told;
  hub_.OnCoEdit = [&](const std::string& f, const std::string& backup, const std::string& what) {
    told = {f, backup, what};
  };
  EXPECT_EQ(hub_.editActiveFile(ctx_, R"({"find":"x","replace":"y"})").error().message(),
            "edit_active_file: find matches 3 times in open.go — add surrounding context to make "
            "it unique, or set replace_all");
  EXPECT_EQ(*hub_.editActiveFile(ctx_, R"({"find":"x","replace":"y","replace_all":true})"),
            R"({"file":"open.go","line":2,"replaced":3})");
  EXPECT_EQ(*base::ReadFile(ws() + "/open.go"), "a\ny\nb y\ny\n");
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[2], "replaced 3 occurrence(s) at line 2");
  EXPECT_EQ(*base::ReadFile(told[1]), "a\nx\nb x\nx\n");
}

}  // namespace
}  // namespace tessivane::llm::swarm::tools
