#include "internal/guardiangateway/trace_store.h"

#include <gtest/gtest.h>

#include "internal/base/sqlite.h"
#include "internal/base/temp_dir.h"

namespace tessivane::guardiangateway {
namespace {

std::vector<int64_t> Sequences(const std::vector<TraceEvent>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.Sequence);
  return out;
}

TEST(TraceStoreTest, SequencesCountPerTraceAndEmptyIdStartsATrace) {
  TraceStore store;
  for (int i = 0; i < 3; ++i) store.Add("trace-a", "p", "ok", "m");
  EXPECT_EQ(Sequences(store.List("trace-a")), (std::vector<int64_t>{1, 2, 3}));

  TraceEvent fresh = store.Add("", "p", "ok", "m", base::Json{{"k", 1}});
  EXPECT_TRUE(fresh.TraceID.starts_with("trace-"));
  EXPECT_EQ(fresh.TraceID.size(), 6u + 24u);
  EXPECT_EQ(fresh.Sequence, 1);
  auto j = TraceEventJSON(fresh);
  EXPECT_EQ(j["metadata"]["k"], 1);
  EXPECT_FALSE(TraceEventJSON(store.List("trace-a")[0]).contains("metadata"));
}

TEST(TraceStoreTest, FullSubscriberMissesEventsAndCancelIsIdempotent) {
  TraceStore store;
  auto sub = store.Subscribe(1);
  store.Add("t", "one", "ok", "m");
  store.Add("t", "two", "ok", "m");
  auto first = sub.Events->TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Phase, "one");
  EXPECT_FALSE(sub.Events->TryRecv().has_value());
  sub.Cancel();
  sub.Cancel();
  EXPECT_TRUE(sub.Events->Closed());
  store.Add("t", "three", "ok", "m");  // no longer offered to the cancelled subscriber
  EXPECT_FALSE(sub.Events->TryRecv().has_value());
}

TEST(TraceStoreTest, RecentLimitsInMemoryAndInTheArchive) {
  base::TempDir dir;
  auto archive = OpenSQLiteTraceArchive(dir.path() + "/traces/trace.db");
  ASSERT_TRUE(archive) << archive.error().message();
  TraceStore memory, archived;
  archived.SetArchive(*archive);
  for (int i = 0; i < 120; ++i) {
    memory.Add("t" + std::to_string(i % 7), "p" + std::to_string(i), "ok", "m");
    archived.Add("t" + std::to_string(i % 7), "p" + std::to_string(i), "ok", "m");
  }
  struct Case {
    TraceStore* store;
    int limit;
    size_t want;
  } cases[] = {{&memory, 0, 100}, {&memory, 5, 5}, {&archived, 5000, 100}, {&archived, 5, 5}};
  for (const auto& c : cases) {
    auto recent = c.store->Recent(c.limit);
    ASSERT_EQ(recent.size(), c.want) << c.limit;
    EXPECT_EQ(recent.back().Phase, "p119");  // newest last
  }
}

TEST(TraceStoreTest, ArchiveKeepsTracesAcrossRestartAndSequencesGoOn) {
  base::TempDir dir;
  std::string path = dir.path() + "/trace.db";
  {
    auto archive = OpenSQLiteTraceArchive(path);
    ASSERT_TRUE(archive);
    TraceStore store;
    store.SetArchive(*archive);
    store.Add("trace-old", "request.received", "ok", "first", base::Json{{"model", "m"}});
    store.Add("trace-old", "request.completed", "ok", "second");
    ASSERT_TRUE((*archive)->Close());
  }
  auto archive = OpenSQLiteTraceArchive(path);
  ASSERT_TRUE(archive);
  TraceStore store;
  store.SetArchive(*archive);
  auto old = store.List("trace-old");
  ASSERT_EQ(Sequences(old), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(old[0].Metadata["model"], "m");
  EXPECT_TRUE(old[1].Metadata.is_null());

  // A later event of the old trace is numbered after the archived ones instead of replacing #1.
  EXPECT_EQ(store.Add("trace-old", "late", "ok", "third").Sequence, 3);
  auto all = store.List("trace-old");
  ASSERT_EQ(Sequences(all), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(all[0].Message, "first");

  // No metadata is stored as empty text, not as NULL or "{}".
  auto db = base::Database::Open(path);
  ASSERT_TRUE(db);
  auto row = db->QueryRow(
      "SELECT metadata_json FROM gateway_trace_events WHERE trace_id = ? AND sequence = 2",
      "trace-old");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->OptionalText(0), std::optional<std::string>(""));
}

TEST(TraceStoreTest, MemoryCacheIsBounded) {
  TraceStore store(5);
  for (int i = 0; i < 4; ++i) store.Add("old", "p", "ok", "m");
  for (int i = 0; i < 3; ++i) store.Add("new", "p", "ok", "m");
  EXPECT_TRUE(store.List("old").empty());  // the idle trace was dropped whole
  EXPECT_EQ(store.List("new").size(), 3u);
  for (int i = 0; i < 4; ++i) store.Add("new", "p", "ok", "m");
  // One trace over the bound keeps its newest events and goes on counting.
  EXPECT_EQ(Sequences(store.List("new")), (std::vector<int64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(store.Recent(100).size(), 5u);
}

TEST(TraceStoreTest, DroppedTraceGoesOnFromTheArchive) {
  base::TempDir dir;
  auto archive = OpenSQLiteTraceArchive(dir.path() + "/trace.db");
  ASSERT_TRUE(archive);
  TraceStore store(2);
  store.SetArchive(*archive);
  store.Add("a", "p", "ok", "m");
  store.Add("a", "p", "ok", "m");
  store.Add("b", "p", "ok", "m");  // drops "a" from memory
  EXPECT_EQ(store.Add("a", "p", "ok", "m").Sequence, 3);
  EXPECT_EQ(Sequences(store.List("a")), (std::vector<int64_t>{1, 2, 3}));
}

TEST(TraceStoreTest, OpenNeedsAPath) {
  auto archive = OpenSQLiteTraceArchive("");
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message(), "trace database path is required");
}

}  // namespace
}  // namespace tessivane::guardiangateway
