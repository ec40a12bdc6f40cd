#include "internal/skills/skill_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::skills {
namespace {

using base::filepath::Join;

std::string readText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<" + r.error().message() + ">";
}

// Whether `text` has the shape of `pattern`, where '9' stands for any digit.
bool matchesShape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
  }
  return true;
}

TEST(StoreTest, MissingFileListsNothingAndRemoveWritesEmptyList) {
  base::TempDir dir;
  std::string path = Join(dir.path(), "sub", "skills.json");
  Store store(path);
  EXPECT_TRUE(store.List().empty());
  ASSERT_TRUE(store.Remove("x"));
  EXPECT_EQ(readText(path), "[]");
  auto info = base::Stat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0644u);
}

TEST(StoreTest, UpsertWritesTheFileFormat) {
  base::TempDir dir;
  std::string path = Join(dir.path(), "skills.json");
  Store store(path);
  ManagedSkill s{.id = "skill_1",
                 .name = "A<b>&c",
                 .description = "d",
                 .body = "x\ny",
                 .capabilities = {"run"},
                 .enabled = true,
                 .created_at = "2026-05-01T09:30:00Z"};
  auto stored = store.Upsert(s);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->source, "user");
  EXPECT_EQ(readText(path),
            "[\n"
            "  {\n"
            "    \"id\": \"skill_1\",\n"
            "    \"name\": \"A\\u003cb\\u003e\\u0026c\",\n"
            "    \"description\": \"d\",\n"
            "    \"body\": \"x\\ny\",\n"
            "    \"source\": \"user\",\n"
            "    \"capabilities\": [\n"
            "      \"run\"\n"
            "    ],\n"
            "    \"enabled\": true,\n"
            "    \"createdAt\": \"2026-05-01T09:30:00Z\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(store.Get("skill_1"), stored.value());
  EXPECT_FALSE(store.Get("SKILL_1"));
}

TEST(StoreTest, UpsertAssignsIdentityAndReplacesWhole) {
  base::TempDir dir;
  Store store(Join(dir.path(), "skills.json"));
  auto first = store.Upsert({.name = "one", .description = "first", .enabled = true});
  ASSERT_TRUE(first);
  EXPECT_TRUE(matchesShape(first->id, "skill_99999999999999999999")) << first->id;
  EXPECT_TRUE(matchesShape(first->created_at, "9999-99-99T99:99:99Z")) << first->created_at;
  auto second = store.Upsert({.id = first->id, .name = "two"});
  ASSERT_TRUE(second);
  auto list = store.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "two");
  EXPECT_EQ(list[0].description, "");
  EXPECT_FALSE(list[0].enabled);
  EXPECT_FALSE(list[0].created_at.empty());
}

TEST(StoreTest, BlankNameFailsWithoutTouchingTheFile) {
  base::TempDir dir;
  std::string path = Join(dir.path(), "skills.json");
  ASSERT_TRUE(base::WriteFile(path, "[ ]"));
  Store store(path);
  auto r = store.Upsert({.name = "   "});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "name is required");
  EXPECT_EQ(readText(path), "[ ]");
}

TEST(StoreTest, ListSortsByNameAndReadsKeysInAnyCase) {
  base::TempDir dir;
  std::string path = Join(dir.path(), "skills.json");
  ASSERT_TRUE(base::WriteFile(
      path, R"([{"ID":"b","Name":"beta","ENABLED":true,"extra":1},{"id":"a","name":"Alpha"}])"));
  Store store(path);
  auto list = store.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Alpha");
  EXPECT_EQ(list[1].id, "b");
  auto enabled = store.Enabled();
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].name, "beta");
  EXPECT_TRUE(store.HasName(" BETA "));
  EXPECT_FALSE(store.HasName("gamma"));
}

TEST(StoreTest, SetEnabledOfUnknownIdLeavesFileAsWritten) {
  base::TempDir dir;
  std::string path = Join(dir.path(), "skills.json");
  const std::string text = R"([{"id":"a","name":"my skill"}])";
  ASSERT_TRUE(base::WriteFile(path, text));
  Store store(path);
  EXPECT_TRUE(store.SetEnabled("zzz", true));
  EXPECT_EQ(readText(path), text);
  EXPECT_TRUE(store.HasName(" My Skill "));
  ASSERT_TRUE(store.SetEnabled("a", true));
  EXPECT_TRUE(store.Get("a")->enabled);
}

// A file that cannot be parsed lists as empty, but no change may replace it and lose its skills.
TEST(StoreTest, UnreadableFileIsNeverOverwritten) {
  base::TempDir dir;
  std::string path = Join(dir.path(), "skills.json");
  const std::string text = R"([{"id":"a","name":"kept"},)";
  ASSERT_TRUE(base::WriteFile(path, text));
  Store store(path);
  EXPECT_TRUE(store.List().empty());
  EXPECT_FALSE(store.Upsert({.name = "new"}));
  EXPECT_FALSE(store.Remove("a"));
  EXPECT_FALSE(store.SetEnabled("a", true));
  EXPECT_EQ(readText(path), text);
}

TEST(BundledStoreTest, Catalog) {
  BundledStore bundled;
  auto list = bundled.List();
  ASSERT_EQ(list.size(), 54u);
  for (size_t i = 1; i < list.size(); ++i)
    EXPECT_LE(base::ToLower(list[i - 1].name), base::ToLower(list[i].name));
  auto next = bundled.Get("builtin:nextjs-projects");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "nextjs-projects");
  EXPECT_EQ(next->framework, "Next.js");
  EXPECT_EQ(next->source, "tessivane");
  EXPECT_TRUE(next->read_only);
  EXPECT_EQ(next->capabilities.size(), 8u);
  EXPECT_NE(next->body.find("\n\n---\n\n## Detailed project lifecycle\n\n"), std::string::npos);
  EXPECT_EQ(next->body.find("---\nname:"), std::string::npos);

  EXPECT_TRUE(bundled.SetEnabled("builtin:nextjs-projects", false));
  EXPECT_TRUE(bundled.Get("builtin:nextjs-projects")->enabled);
  auto err = bundled.SetEnabled("nextjs-projects", false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "unknown bundled skill \"nextjs-projects\"");
  EXPECT_TRUE(bundled.HasName("Next.js"));
  EXPECT_FALSE(bundled.HasName("next"));
  auto hono = BundledByID(" builtin:hono-projects ");
  ASSERT_TRUE(hono);
  EXPECT_EQ(hono->platforms, "web,edge");

  // Callers get copies.
  list[0].capabilities.push_back("changed");
  EXPECT_NE(bundled.List()[0].capabilities, list[0].capabilities);
}

TEST(LoadEnabledTest, UserSkillsThenBuiltIns) {
  base::TempDir dir;
  EXPECT_EQ(LoadEnabled(dir.path()).size(), 54u);
  Store store(Join(dir.path(), "skills.json"));
  ASSERT_TRUE(store.Upsert({.id = "u1", .name = "zeta", .enabled = true}));
  ASSERT_TRUE(store.Upsert({.id = "u2", .name = "off"}));
  auto all = LoadEnabled(dir.path());
  ASSERT_EQ(all.size(), 55u);
  EXPECT_EQ(all[0].id, "u1");
  EXPECT_EQ(all[1].id, BundledStore{}.List()[0].id);
}

TEST(BodyForContextTest, Cases) {
  EXPECT_EQ(BodyForContext("  \n "), "");
  EXPECT_EQ(BodyForContext(" a </secret_context> <secret_context> b "),
            "a &lt;/secret_context&gt; &lt;secret_context&gt; b");
  std::string big(40000, 'x');
  EXPECT_EQ(BodyForContext(big),
            std::string(32000, 'x') + "\n[Skill instructions truncated by Tessivane.]");
  std::string exact(32000, 'y');
  EXPECT_EQ(BodyForContext(exact), exact);
}

TEST(FrontmatterTest, Cases) {
  struct Case {
    std::string text, name, description, body;
  };
  const std::vector<Case> cases = {
      {"---\nname: \"demo\"\ndescription: 'Does x'\n---\nBody\n", "demo", "Does x", "Body"},
      {"\xEF\xBB\xBF\n---\n  name: a\nname: b\n---- rest of line\n\n text \n", "b", "", "text"},
      {"---\nname: open\nnever closed", "", "", "---\nname: open\nnever closed"},
      {"no front matter\n", "", "", "no front matter"},
      {"---\nname: x\n---", "x", "", ""},
  };
  for (const auto& c : cases) {
    Frontmatter fm = ParseFrontmatter(c.text);
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
    EXPECT_EQ(BodyAfterFrontmatter(c.text), c.body) << c.text;
  }
  EXPECT_EQ(internal::cleanScalar(" 'a\" "), "'a\"");
  EXPECT_EQ(internal::cleanScalar("\" q \""), "q");
}

std::vector<std::pair<std::string, std::string>> bundledCopy() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : bundledFiles()) out.emplace_back(f.path, f.data);
  return out;
}

base::Result<std::vector<ManagedSkill>> loadCopy(
    const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<EmbeddedFile> view;
  for (const auto& [p, d] : files) view.push_back({p, d});
  return LoadBundledSkills(view);
}

TEST(LoadBundledSkillsTest, ChecksEveryDigest) {
  auto files = bundledCopy();
  ASSERT_TRUE(loadCopy(files));
  for (auto& [path, data] : files) {
    if (path == "bundled/flask-projects/references/official-sources.md") data[5] ^= 1;
  }
  auto r = loadCopy(files);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "bundled skill asset hash mismatch for "
      "bundled/flask-projects/references/official-sources.md: got "))
      << r.error().message();

  files = bundledCopy();
  std::erase_if(files,
                [](const auto& f) { return f.first == "bundled/hono-projects/LICENSE.txt"; });
  r = loadCopy(files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "read bundled skill asset bundled/hono-projects/LICENSE.txt: file does not exist");
}

TEST(LoadBundledSkillsTest, MetadataChecks) {
  struct Case {
    int64_t schema;
    std::string suite, version, owner;
    int64_t declared, actual;
    std::string want;
  };
  const std::string suite = "tessivane-framework-project-skills", owner = "Tessivane, Inc.";
  const std::vector<Case> cases = {
      {1, suite, "1.0.0", owner, 54, 54, ""},
      {2, suite, "1.0.0", owner, 54, 54, "schema=2, want 1"},
      {1, "x", "1.0.0", owner, 54, 54,
       "suite_id=\"x\", want \"tessivane-framework-project-skills\""},
      {1, suite, "1.0.1", owner, 54, 54, "suite_version=\"1.0.1\", want \"1.0.0\""},
      {1, suite, "1.0.0", "me", 54, 54, "owner=\"me\", want \"Tessivane, Inc.\""},
      {1, suite, "1.0.0", owner, 54, 53, "declared=54 actual=53, want 54"},
      {1, suite, "1.0.0", owner, 55, 54, "declared=55 actual=54, want 54"},
  };
  for (const auto& c : cases) {
    auto st =
        validateBundledCatalogMetadata(c.schema, c.suite, c.version, c.owner, c.declared, c.actual);
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tessivane::skills
