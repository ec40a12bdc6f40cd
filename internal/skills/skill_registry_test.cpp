#include "internal/skills/skill_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/http_server.h"
#include "internal/base/temp_dir.h"

namespace tessivane::skills {
namespace {

using base::ServerRequest;
using base::ServerResponse;

constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";

// One loopback server playing the skills registry, the source-hosting REST interface and its raw
// file service. The repository's default branch "main" points at kCommit; the raw service also
// serves a newer text on the branch itself, which a pinned fetch must not read.
class FakeHosting {
 public:
  FakeHosting() {
    server_.Handle("GET", "/registry/api/search", [this](const ServerRequest& r) {
      ++requests_;
      last_search_ = r.target;
      if (r.Query("q") == "missing") return ServerResponse{.status = 404, .body = "nope"};
      if (r.Query("q") == "huge")
        return ServerResponse{.body = std::string(4 * 1024 * 1024 + 1, ' ')};
      return ServerResponse{.body = R"({"skills":[{"id":"acme/agent-skills/pdf","skillId":"pdf",
        "name":"pdf","source":"acme/agent-skills","installs":1234,"other":true}],"count":1})"};
    });
    server_.Handle("GET", "/api/repos/acme/agent-skills", [this](const ServerRequest&) {
      ++requests_;
      return ServerResponse{.body = R"({"full_name":"acme/agent-skills","default_branch":"main"})"};
    });
    server_.Handle("GET", "/api/repos/acme/agent-skills/commits/main",
                   [this](const ServerRequest&) {
                     ++requests_;
                     return ServerResponse{.body = "{\"sha\":\"" + std::string(kCommit) + "\"}"};
                   });
    server_.Handle("GET", "/api/repos/acme/agent-skills/git/trees/" + std::string(kCommit),
                   [this](const ServerRequest& r) {
                     ++requests_;
                     if (r.Query("recursive") != "1") return ServerResponse{.status = 400};
                     return ServerResponse{.body = tree_};
                   });
    server_.Handle("GET", "/raw/acme/agent-skills/" + std::string(kCommit) + "/skills/pdf/SKILL.md",
                   [this](const ServerRequest&) {
                     ++requests_;
                     return ServerResponse{.body =
                                               "---\nname: pdf\ndescription: Work with PDF "
                                               "files & forms\n---\n\n# PDF\nUse <tools>.\n"};
                   });
    server_.Handle("GET", "/raw/acme/agent-skills/main/skills/pdf/SKILL.md",
                   [](const ServerRequest&) { return ServerResponse{.body = "# moved on\n"}; });
    EXPECT_TRUE(server_.Start());
  }

  RegistryClient client() const {
    return {.search_base = server_.url() + "/registry/",
            .github_api_base = server_.url() + "/api",
            .github_raw_base = server_.url() + "/raw/"};
  }

  std::string url() const { return server_.url(); }
  int requests() const { return requests_; }
  std::string last_search() const { return last_search_; }
  void set_tree(std::string tree) { tree_ = std::move(tree); }

 private:
  base::HttpServer server_;
  std::atomic<int> requests_{0};
  std::string last_search_;
  std::string tree_ = R"({"sha":"x","tree":[{"path":"examples/pdf/SKILL.md"},
    {"path":"PDF/SKILL.md"},{"path":"skills/pdf/SKILL.md"},{"path":"skills/pdf/forms.md"},
    {"path":"skills/docx/SKILL.md"}],"truncated":false})";
};

TEST(RegistryTest, SearchFetchInstallAndLoad) {
  FakeHosting fake;
  RegistryClient client = fake.client();
  auto ctx = base::Context::Background();

  auto hits = client.Search(ctx, " pdf ", 12);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "acme/agent-skills/pdf");
  EXPECT_EQ((*hits)[0].skill_id, "pdf");
  EXPECT_EQ((*hits)[0].installs, 1234);
  EXPECT_EQ(fake.last_search(), "/registry/api/search?q=pdf&limit=12");

  auto skill = client.Fetch(ctx, (*hits)[0].id);
  ASSERT_TRUE(skill) << skill.error().message();
  EXPECT_EQ(skill->body, "# PDF\nUse <tools>.");
  EXPECT_EQ(skill->commit, kCommit);

  base::TempDir dir;
  std::string path = base::filepath::Join(dir.path(), "skills.json");
  Store store(path);
  auto stored = store.Upsert(*skill);
  ASSERT_TRUE(stored) << stored.error().message();
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[\n"
            "  {\n"
            "    \"id\": \"registry:acme/agent-skills/pdf\",\n"
            "    \"name\": \"pdf\",\n"
            "    \"description\": \"Work with PDF files \\u0026 forms\",\n"
            "    \"body\": \"# PDF\\nUse \\u003ctools\\u003e.\",\n"
            "    \"source\": \"imported\",\n"
            "    \"enabled\": true,\n"
            "    \"createdAt\": \"" +
                stored->created_at +
                "\",\n"
                "    \"commit\": \"" +
                std::string(kCommit) +
                "\",\n"
                "    \"bodySha256\": \"sha256:" +
                base::Sha256Hex("# PDF\nUse <tools>.") +
                "\"\n"
                "  }\n"
                "]");

  auto enabled = LoadEnabled(dir.path());
  ASSERT_EQ(enabled.size(), 55u);
  EXPECT_EQ(enabled[0], *stored);
  EXPECT_EQ(enabled[1].source, "tessivane");
}

TEST(RegistryTest, Failures) {
  FakeHosting fake;
  RegistryClient client = fake.client();
  auto ctx = base::Context::Background();

  auto empty = client.Search(ctx, "  ", 5);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "a search query is required");
  EXPECT_EQ(fake.requests(), 0);

  ASSERT_TRUE(client.Search(ctx, "a b&c", 0));
  EXPECT_EQ(fake.last_search(), "/registry/api/search?q=a+b%26c&limit=10");

  auto missing = client.Search(ctx, "missing", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "skills registry search: GET " + fake.url() +
                                           "/registry/api/search?q=missing&limit=1: 404 Not Found");

  auto huge = client.Search(ctx, "huge", 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "skills registry search: response too large");

  auto badID = client.Fetch(ctx, "owner/repo");
  ASSERT_FALSE(badID);
  EXPECT_EQ(badID.error().message(),
            "registry skill id must look like owner/repo/skill, got \"owner/repo\"");

  auto noRepo = client.Fetch(ctx, "acme/other/pdf");
  ASSERT_FALSE(noRepo);
  EXPECT_EQ(noRepo.error().message(),
            "resolve acme/other: GET " + fake.url() + "/api/repos/acme/other: 404 Not Found");

  fake.set_tree(R"({"tree":[{"path":"SKILL.md"}]})");
  auto noFile = client.Fetch(ctx, "acme/agent-skills/pdf");
  ASSERT_FALSE(noFile);
  EXPECT_EQ(noFile.error().message(),
            "resolve acme/agent-skills/pdf: no SKILL.md found for skill "
            "\"pdf\" in acme/agent-skills");
}

TEST(RegistryTest, ParseRegistryID) {
  struct Case {
    std::string id, owner, repo, skill, error;
  };
  const std::vector<Case> cases = {
      {"owner/repo", "", "", "",
       "registry skill id must look like owner/repo/skill, got \"owner/repo\""},
      {" /owner/repo/pdf/ ", "owner", "repo", "pdf", ""},
      {"a/b/c/d", "a", "b", "c/d", ""},
      {"/a//c", "", "", "", "registry skill id must look like owner/repo/skill, got \"/a//c\""},
  };
  for (const auto& c : cases) {
    auto r = ParseRegistryID(c.id);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->owner, c.owner);
    EXPECT_EQ(r->repo, c.repo);
    EXPECT_EQ(r->skill, c.skill);
  }
}

TEST(RegistryTest, SkillPathScore) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"skills/pdf/SKILL.md", 5},
      {"pdf/SKILL.md", 10},
      {".claude/skills/pdf/SKILL.md", 25},
      {"examples/pdf/SKILL.md", 40},
  };
  for (const auto& [path, score] : cases) EXPECT_EQ(skillPathScore(path), score) << path;
}

TEST(LocalSearchTest, RanksFiltersAndLimits) {
  auto skills = BundledStore{}.List();
  EXPECT_TRUE(Search(skills, " ", 5, "", "").empty());

  auto next = BundledByID("builtin:nextjs-projects");
  ASSERT_TRUE(next);
  const std::string q = "next.js";
  EXPECT_EQ(internal::scoreSkill(q, internal::compactAlnum(q), internal::searchTokens(q), *next),
            455);
  auto top = Search(skills, q, 3, "", "");
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top[0].id, "builtin:nextjs-projects");
  EXPECT_TRUE(top[0].body.empty());

  auto byFramework = Search(skills, "", 0, "next", "");
  std::vector<std::string> names;
  for (const auto& s : byFramework) names.push_back(s.name);
  EXPECT_EQ(names, std::vector<std::string>{"nextjs-projects"});

  EXPECT_EQ(Search(skills, "projects", 0, "", "").size(), 8u);
  EXPECT_EQ(Search(skills, "projects", 50, "", "").size(), 20u);
  auto techniques = Search(skills, "", 50, "", " PROJECT-CREATION-TECHNIQUE ");
  EXPECT_EQ(techniques.size(), 4u);
}

TEST(LocalSearchTest, Match) {
  auto skills = BundledStore{}.List();
  auto m = Match(skills, "BUILTIN:NEXTJS-PROJECTS");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "builtin:nextjs-projects");
  EXPECT_TRUE(Match(skills, "hono-projects"));
  EXPECT_FALSE(Match(skills, "builtin:"));
  EXPECT_FALSE(Match(skills, "Hono"));
}

TEST(DetectTest, ProjectSkillFolders) {
  base::TempDir dir;
  auto write = [&](const std::string& rel, const std::string& text) {
    std::string p = base::filepath::Join(dir.path(), rel);
    ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(p)));
    ASSERT_TRUE(base::WriteFile(p, text));
  };
  write(".claude/skills/review/SKILL.md", "---\ndescription: Reviews\n---\nCheck it.\n");
  write(".claude/skills/empty/notes.md", "no skill here");
  write("skills/lint/SKILL.md", "---\nname: Lint\n---\nRun the linter.\n");
  // A link to a skill folder is not followed.
  ASSERT_TRUE(base::MkdirAll(base::filepath::Join(dir.path(), ".cursor/skills")));
  ASSERT_TRUE(base::Symlink(base::filepath::Join(dir.path(), "skills/lint"),
                            base::filepath::Join(dir.path(), ".cursor/skills/linked")));

  auto found = Detect(dir.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "Lint");
  EXPECT_EQ(found[0].path, "skills/lint/SKILL.md");
  EXPECT_EQ(found[1].name, "review");
  EXPECT_EQ(found[1].description, "Reviews");
  EXPECT_EQ(found[1].path, ".claude/skills/review/SKILL.md");

  auto importable = DetectImportable(dir.path());
  ASSERT_EQ(importable.size(), 2u);
  EXPECT_EQ(importable[1].body, "Check it.");
  EXPECT_EQ(importable[1].source, "imported");
  EXPECT_TRUE(importable[1].enabled);
  EXPECT_TRUE(importable[1].id.empty());
  EXPECT_TRUE(Detect("  ").empty());
}

}  // namespace
}  // namespace tessivane::skills
