#include "internal/data/local_store.h"

#include <gtest/gtest.h>

#include "internal/data/settings.h"
#include "internal/data/test_util.h"

namespace tessivane::data {
namespace {

TEST(LocalStoreTest, StartsAndStopsUnderTheDataFolder) {
  base::TempDir dir;
  base::FakeSystem sys;
  // A "?" in a folder name must stay part of the file name.
  std::string data = dir.path() + "/odd?mode=ro&cache=shared";
  sys.env = base::MapEnvironment{{"TESSIVANE_DATA_DIR", data}, {"HOME", dir.path()}};
  sys.working_dir = dir.path();

  auto ls = OpenLocalStore(sys);
  ASSERT_TRUE(ls) << ls.error().message();
  EXPECT_EQ(ls->Central.Path, data + "/data/tessivane.db");
  EXPECT_TRUE(base::IsRegularFile(ls->Central.Path));
  EXPECT_TRUE(ls->Cipher.HasKey());
  EXPECT_EQ(base::Stat(data + "/keys/content.key")->perm(), 0600u);

  SettingsRepo settings(ls->Central.DB, ls->Cipher);
  AppSettings s = DefaultSettings();
  s.Theme = "dark";
  ASSERT_TRUE(settings.Save(s));

  std::string root = dir.path() + "/project";
  ASSERT_TRUE(base::MkdirAll(root));
  auto project = ls->Pool->For(root);
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_TRUE(project->Path.starts_with(data + "/projects/")) << project->Path;
  EXPECT_EQ(testing::schemaVersion(*project->DB), 24);

  ls->Close();
  EXPECT_FALSE(ls->Pool->For(root));
  EXPECT_FALSE(ls->Central.DB->Exec("SELECT 1"));
  ls->Close();

  auto again = OpenLocalStore(sys);
  ASSERT_TRUE(again);
  EXPECT_EQ(SettingsRepo(again->Central.DB).Load()->Theme, "dark");
  again->Close();
}

}  // namespace
}  // namespace tessivane::data
