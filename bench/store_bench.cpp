// Repository calls of the local store beside the raw SQLite C API running the same statements on
// a database with the same settings, in one run; the end of the output gives each pair's ratio
// (repository time / raw time).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/temp_dir.h"
#include "internal/data/central_repos.h"
#include "internal/data/settings.h"
#include "internal/data/store.h"

namespace {

using namespace tessivane;

constexpr const char* kUIStateSet =
    "INSERT INTO ui_state (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE "
    "SET value = excluded.value, updated_at = excluded.updated_at";
constexpr const char* kUIStateGet = "SELECT value FROM ui_state WHERE key = ?";
constexpr const char* kSettingsSave =
    "INSERT INTO settings (id, data) VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET data = "
    "excluded.data";
constexpr const char* kSettingsLoad = "SELECT data FROM settings WHERE id = 1";

// One migrated central database for the repositories and one for the raw connection, so that
// neither waits for the other.
struct Fixture {
  base::TempDir dir{"store-bench-"};
  data::Store store;
  sqlite3* raw = nullptr;
  std::string settings_json;

  Fixture() {
    store = data::Open(dir.Join("repo.db")).value();
    auto other = data::Open(dir.Join("raw.db")).value();
    (void)other.Close();
    // The connection settings of the central database: WAL, foreign keys, busy time-out.
    sqlite3_open_v2(dir.Join("raw.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                    nullptr);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_exec(raw, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;", nullptr, nullptr,
                 nullptr);
    settings_json = data::DefaultSettings().MarshalJSON().value();
  }
  ~Fixture() {
    sqlite3_close(raw);
    (void)store.Close();
  }
};

// Made by the first benchmark, removed with its folder at the end of main.
std::unique_ptr<Fixture> shared;

Fixture& Shared() {
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  return st;
}

void BindText(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void BM_Repo_UIStateSetGet(benchmark::State& state) {
  data::UIStateRepo repo(Shared().store.DB);
  for (auto _ : state) {
    if (!repo.Set("window", "{\"x\":1}")) state.SkipWithError("set");
    auto v = repo.Get("window");
    if (!v) state.SkipWithError("get");
    benchmark::DoNotOptimize(v);
  }
}

void BM_Raw_UIStateSetGet(benchmark::State& state) {
  sqlite3* db = Shared().raw;
  sqlite3_stmt* set = Prepare(db, kUIStateSet);
  sqlite3_stmt* get = Prepare(db, kUIStateGet);
  const std::string key = "window", value = "{\"x\":1}";
  for (auto _ : state) {
    BindText(set, 1, key);
    BindText(set, 2, value);
    BindText(set, 3, data::detail::nowRFC3339());
    if (sqlite3_step(set) != SQLITE_DONE) state.SkipWithError("set");
    sqlite3_reset(set);
    BindText(get, 1, key);
    if (sqlite3_step(get) != SQLITE_ROW) state.SkipWithError("get");
    std::string v(reinterpret_cast<const char*>(sqlite3_column_text(get, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(get, 0)));
    sqlite3_reset(get);
    benchmark::DoNotOptimize(v);
  }
  sqlite3_finalize(set);
  sqlite3_finalize(get);
}

void BM_Repo_SettingsSaveLoad(benchmark::State& state) {
  data::SettingsRepo repo(Shared().store.DB);
  const data::AppSettings s = data::DefaultSettings();
  for (auto _ : state) {
    if (!repo.Save(s)) state.SkipWithError("save");
    auto loaded = repo.Load();
    if (!loaded) state.SkipWithError("load");
    benchmark::DoNotOptimize(loaded);
  }
}

// The same statements with the document the repository writes, without its JSON work.
void BM_Raw_SettingsSaveLoad(benchmark::State& state) {
  sqlite3* db = Shared().raw;
  sqlite3_stmt* save = Prepare(db, kSettingsSave);
  sqlite3_stmt* load = Prepare(db, kSettingsLoad);
  const std::string& text = Shared().settings_json;
  for (auto _ : state) {
    BindText(save, 1, text);
    if (sqlite3_step(save) != SQLITE_DONE) state.SkipWithError("save");
    sqlite3_reset(save);
    if (sqlite3_step(load) != SQLITE_ROW) state.SkipWithError("load");
    std::string v(reinterpret_cast<const char*>(sqlite3_column_text(load, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(load, 0)));
    sqlite3_reset(load);
    benchmark::DoNotOptimize(v);
  }
  sqlite3_finalize(save);
  sqlite3_finalize(load);
}

BENCHMARK(BM_Repo_UIStateSetGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_UIStateSetGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Repo_SettingsSaveLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_SettingsSaveLoad)->Unit(benchmark::kMicrosecond);

// The console output, plus each run's time kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // "BM_Repo_X" over "BM_Raw_X" for every X that ran on both sides.
  void PrintRatios() const {
    for (const auto& [name, repo] : times_) {
      if (!name.starts_with("BM_Repo_")) continue;
      const std::string op = name.substr(8);
      auto raw = times_.find("BM_Raw_" + op);
      if (raw == times_.end() || raw->second <= 0) continue;
      std::printf("%-20s repository / raw C API: %.2fx\n", op.c_str(), repo / raw->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  shared.reset();
  benchmark::Shutdown();
  return 0;
}
