#include "internal/agentloop/file_kv.h"

#include <gtest/gtest.h>

#include "internal/agentloop/test_util_test.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

const base::Context kCtx = base::Context::Background();

TEST(FileKVTest, GetSetDeleteList) {
  base::TempDir tmp;
  FileKV kv(tmp.path());
  auto missing = kv.Get(kCtx, "agentloop/run/r1/snapshot");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(kv.Delete(kCtx, "nope"));

  ASSERT_TRUE(kv.Set(kCtx, "agentloop/run/r1/snapshot", "one"));
  ASSERT_TRUE(kv.Set(kCtx, "agentloop/run/r1/snapshot", "two"));  // replaced whole
  ASSERT_TRUE(kv.Set(kCtx, "agentloop/run/r1/checkpoint/c1", "c"));
  ASSERT_TRUE(kv.Set(kCtx, "agentloop/run/r10/snapshot", "x"));
  ASSERT_TRUE(kv.Set(kCtx, "odd__key", "y"));
  ASSERT_TRUE(base::MkdirAll(tmp.Join("agentloop__run__r1__dir")));
  tmp.Write(".agentloop__run__r1__snapshot.tmp-abc123", "left by a crash");

  EXPECT_EQ(testing::ReadOrEmpty(tmp.Join("agentloop__run__r1__snapshot")), "two");
  auto got = kv.Get(kCtx, "agentloop/run/r1/snapshot");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "two");

  auto keys = kv.List(kCtx, "agentloop/run/r1/");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"agentloop/run/r1/checkpoint/c1",
                                             "agentloop/run/r1/snapshot"}));
  auto all = kv.List(kCtx, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->back(), "odd/key");  // "__" reads back as "/"

  ASSERT_TRUE(kv.Delete(kCtx, "agentloop/run/r1/snapshot"));
  EXPECT_FALSE(base::Exists(tmp.Join("agentloop__run__r1__snapshot")));

  FileKV gone(tmp.Join("missing"));
  EXPECT_FALSE(gone.List(kCtx, ""));
  tmp.Write("blocked", "x");
  FileKV blocked(tmp.Join("blocked"));
  EXPECT_FALSE(blocked.Get(kCtx, "k"));  // "not a directory" is an error, not "missing"
}

TEST(NaiveMemoryTest, TokenizeTrimsAndDropsShortWords) {
  EXPECT_EQ(detail::tokenize("Fix the Parser."), (std::set<std::string>{"fix", "the", "parser"}));
  EXPECT_EQ(detail::tokenize("(a) [bb] {ccc}, \"dddd\" `e`"),
            (std::set<std::string>{"ccc", "dddd"}));
}

TEST(NaiveMemoryTest, RememberAndRecall) {
  base::TempDir tmp;
  auto store = std::make_shared<FileKV>(tmp.path());
  const std::string key = MemoryKey("r1");
  auto mem = NewNaiveMemory(kCtx, store, key);
  ASSERT_TRUE(mem);
  EXPECT_FALSE(base::Exists(store->PathFor(key)));  // created by the first Remember only

  auto at = [](int s) { return Time{std::chrono::seconds(1772373909 + s)}; };
  ASSERT_TRUE((*mem)->Remember(
      kCtx,
      {.ID = "1", .Kind = "note", .Text = "the parser, fixed", .Tags = {"a"}, .CreatedAt = at(1)}));
  ASSERT_TRUE((*mem)->Remember(
      kCtx,
      {.ID = "2", .Kind = "note", .Text = "parser tests", .Tags = {"a", "b"}, .CreatedAt = at(2)}));
  ASSERT_TRUE((*mem)->Remember(kCtx, {.ID = "3",
                                      .Kind = "note",
                                      .Text = "fix the parser now",
                                      .Tags = {"b"},
                                      .CreatedAt = at(3)}));
  ASSERT_TRUE((*mem)->Remember(kCtx, {.ID = "4", .Kind = "note", .Text = "unrelated"}));

  auto ids = [](const std::vector<MemoryRecord>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r.ID);
    return out;
  };
  auto r = (*mem)->Recall(kCtx, "Fix the Parser.", 0, {});
  ASSERT_TRUE(r);
  // "3" has all three words; "1" has two; "2" has one.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_EQ(ids(*(*mem)->Recall(kCtx, "parser", 0, {})), (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(ids(*(*mem)->Recall(kCtx, "parser", 0, {"a", "b"})), (std::vector<std::string>{"2"}));
  EXPECT_EQ(ids(*(*mem)->Recall(kCtx, "parser", 1, {})), (std::vector<std::string>{"3"}));
  EXPECT_TRUE((*mem)->Recall(kCtx, "is an ox", 0, {})->empty());
  EXPECT_EQ((*mem)->Recall(kCtx, "", 0, {})->size(), 4u);

  // The memory file is a compact array; reopening gives the same records.
  const std::string file = testing::ReadOrEmpty(store->PathFor(key));
  EXPECT_TRUE(
      file.starts_with("[{\"id\":\"1\",\"kind\":\"note\",\"text\":\"the parser, "
                       "fixed\",\"tags\":[\"a\"],\"created_at\":\"2026-03-01T14:05:10Z\"}"));
  auto again = NewNaiveMemory(kCtx, store, key);
  ASSERT_TRUE(again);
  auto all = (*again)->Recall(kCtx, "", 0, {});
  ASSERT_EQ(all->size(), 4u);
  EXPECT_FALSE(IsZero((*all)[0].CreatedAt));  // the record without a time got one
}

TEST(NaiveMemoryTest, CorruptFileIsSetAside) {
  for (const std::string& bad : {std::string(), std::string("[{\"id\":")}) {
    base::TempDir tmp;
    auto store = std::make_shared<FileKV>(tmp.path());
    ASSERT_TRUE(store->Set(kCtx, "mem", bad));
    auto mem = NewNaiveMemory(kCtx, store, "mem");
    ASSERT_TRUE(mem);
    EXPECT_TRUE((*mem)->Recall(kCtx, "", 0, {})->empty());
    EXPECT_EQ(testing::ReadOrEmpty(tmp.Join("mem")), "[]");
    auto keys = store->List(kCtx, "mem.corrupt-");
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ(testing::ReadOrEmpty(store->PathFor((*keys)[0])), bad);
  }
}

class FailingStore : public FileKV {
 public:
  using FileKV::FileKV;
  base::Result<std::optional<std::string>> Get(const base::Context&, std::string_view) override {
    return base::Fail("disk on fire");
  }
  base::Status Set(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail("read-only");
  }
};

TEST(NaiveMemoryTest, StoreErrors) {
  base::TempDir tmp;
  auto failing = std::make_shared<FailingStore>(tmp.path());
  auto mem = NewNaiveMemory(kCtx, failing, "m");
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().message(), "disk on fire");
}

}  // namespace
}  // namespace tessivane::agentloop
