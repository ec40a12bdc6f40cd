#include "internal/indexer/indexer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>

#include "internal/base/confined_root.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/indexer/imports.h"
#include "internal/indexer/treesitter/treesitter.h"

namespace tessivane::indexer {
namespace {

// Folders never indexed besides those whose name starts with ".".
bool skippedDir(std::string_view name) {
  static const std::set<std::string_view> names = {"node_modules", "vendor",        "dist",
                                                   "build",        "target",        "__pycache__",
                                                   "venv",         "site-packages", "out"};
  return base::HasPrefix(name, ".") || names.count(name) > 0;
}

base::Result<std::string> readConfined(const base::ConfinedRoot& dir, const std::string& rel,
                                       size_t size) {
  ASSIGN_OR_RETURN(auto fd, dir.OpenAt(rel, O_RDONLY));
  std::string out;
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd.get(), out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

void Snapshot::Reindex() {
  SymbolByID.clear();
  SymbolsByFile.clear();
  for (const auto& s : Symbols) {
    SymbolByID[s.SymbolID] = s;
    SymbolsByFile[s.FilePath].push_back(s);
  }
}

std::string Snapshot::lookup(const core::SymbolRecord& symbol) const {
  if (auto it = SymbolByID.find(symbol.SymbolID); it != SymbolByID.end())
    return it->second.SourceSnippet;
  return "";
}

std::vector<core::SymbolRecord> Snapshot::WithSnippets(
    std::vector<core::SymbolRecord> symbols) const {
  for (auto& s : symbols)
    if (s.SourceSnippet.empty()) s.SourceSnippet = lookup(s);
  return symbols;
}

base::Result<SnapshotPtr> BuildSnapshot(const base::Context& ctx, std::string_view root) {
  treesitter::Register();
  ASSIGN_OR_RETURN(auto dir, base::ConfinedRoot::Open(root));
  auto snap = std::make_shared<Snapshot>();
  snap->RootPath = base::filepath::Clean(std::string(root));
  std::vector<std::pair<std::string, size_t>> files;
  std::vector<std::string> gomods;
  TRY_STATUS(dir.Walk("", [&](const std::string& rel, const struct stat& st) -> base::Result<bool> {
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
    if (S_ISDIR(st.st_mode)) return !skippedDir(base::filepath::Base(rel));
    if (S_ISREG(st.st_mode) && base::filepath::Base(rel) == "go.mod" && st.st_size <= 1 << 20)
      gomods.push_back(rel);
    if (S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxIndexedFileBytes &&
        core::IsStaticAnalysisPath(rel))
      files.emplace_back(rel, static_cast<size_t>(st.st_size));
    return true;
  }));
  for (const auto& rel : gomods) {
    auto text = readConfined(dir, rel, static_cast<size_t>(1) << 20);
    if (!text) continue;
    if (auto mod = GoModulePath(*text); !mod.empty()) {
      std::string folder = base::filepath::Dir(rel);
      snap->Aliases[mod] = folder;
    }
  }
  for (const auto& [rel, size] : files) {
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
    auto text = readConfined(dir, rel, size);
    if (!text) continue;
    core::ParseInput in;
    in.Text = std::move(*text);
    in.RelativePath = rel;
    in.FileURI = "file://" + base::filepath::Join(snap->RootPath, rel);
    auto res = core::treesitterParse(in);
    snap->IndexedPaths.push_back(rel);
    for (auto& s : res.Output.Symbols) snap->Symbols.push_back(std::move(s));
    auto specs = res.Imports.empty() ? res.Output.Imports : res.Imports;
    if (!specs.empty()) snap->Imports[rel] = std::move(specs);
  }
  std::sort(snap->IndexedPaths.begin(), snap->IndexedPaths.end());
  snap->DependsOn = BuildDependsOn(snap->IndexedPaths, snap->Imports, snap->Aliases);
  snap->Reindex();
  return SnapshotPtr(std::move(snap));
}

std::shared_ptr<Indexer> Indexer::New(std::string_view root) {
  return std::make_shared<Indexer>(base::filepath::Clean(std::string(root)));
}

std::shared_ptr<Indexer> Indexer::NewSeeded(std::string_view root, SnapshotPtr seed) {
  auto idx = New(root);
  if (seed) {
    std::lock_guard lk(idx->mu_);
    idx->current_ = std::move(seed);
    idx->state_ = State::kReady;
  }
  return idx;
}

Indexer::~Indexer() {
  base::CancelFunc stop;
  {
    std::lock_guard lk(mu_);
    stop = stopBuilder_;
  }
  if (stop) stop();
  if (builder_.joinable()) builder_.join();
}

base::Status Indexer::RebuildContext(const base::Context& ctx) {
  std::lock_guard build(buildMu_);
  {
    std::lock_guard lk(mu_);
    if (state_ != State::kReady) state_ = State::kIndexing;
  }
  auto snap = BuildSnapshot(ctx, root_);
  std::lock_guard lk(mu_);
  if (!snap) {
    state_ = State::kFailed;
    lastError_ = snap.error().message();
    cv_.notify_all();
    return base::Fail(snap.error());
  }
  current_ = std::move(*snap);
  state_ = State::kReady;
  lastError_.clear();
  cv_.notify_all();
  return base::Ok();
}

// A full build re-parses the given paths along with the rest: the merged result is the same.
base::Status Indexer::RebuildPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return base::Ok();
  return RebuildContext(base::Context::Background());
}

base::Status Indexer::EnsureStarted() {
  std::unique_lock lk(mu_);
  if (state_ == State::kIndexing || state_ == State::kReady) return base::Ok();
  state_ = State::kIndexing;
  std::thread previous = std::move(builder_);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  stopBuilder_ = cancel;
  lk.unlock();
  if (previous.joinable()) previous.join();
  try {
    std::thread t([this, ctx = ctx] { (void)RebuildContext(ctx); });
    lk.lock();
    builder_ = std::move(t);
  } catch (const std::system_error& e) {
    lk.lock();
    state_ = State::kFailed;
    lastError_ = e.what();
    cv_.notify_all();
    return base::Fail(base::Error("start indexer: " + std::string(e.what())));
  }
  return base::Ok();
}

SnapshotPtr Indexer::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

base::Result<SnapshotPtr> Indexer::WaitForReady(const base::Context& ctx) {
  bool idle;
  {
    std::lock_guard lk(mu_);
    idle = state_ == State::kIdle;
  }
  if (idle) TRY_STATUS(EnsureStarted());
  base::ContextCallback wake(ctx, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return state_ == State::kReady || state_ == State::kFailed || ctx.Done(); });
  if (state_ == State::kReady) return current_;
  if (state_ == State::kFailed)
    return base::Fail(base::Error("indexer is not ready: " +
                                  (lastError_.empty() ? "unknown indexer error" : lastError_)));
  return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
}

std::vector<std::string> Indexer::RelatedFiles(const std::vector<std::string>& paths) const {
  auto snap = Current();
  if (!snap) {
    std::set<std::string> s(paths.begin(), paths.end());
    return {s.begin(), s.end()};
  }
  return RelatedFilesFromSnapshot(paths, *snap);
}

std::map<std::string, std::vector<std::string>> DependencyEdgesFromSnapshot(
    const Snapshot& snapshot) {
  return snapshot.DependsOn;
}

std::vector<std::string> DependentFilesFromSnapshot(const std::vector<std::string>& paths,
                                                    const Snapshot& snapshot) {
  std::map<std::string, std::vector<std::string>> importers;
  for (const auto& [from, tos] : snapshot.DependsOn)
    for (const auto& to : tos) importers[to].push_back(from);
  std::set<std::string> seen(paths.begin(), paths.end());
  std::deque<std::string> queue(paths.begin(), paths.end());
  while (!queue.empty()) {
    std::string p = std::move(queue.front());
    queue.pop_front();
    if (auto it = importers.find(p); it != importers.end())
      for (const auto& q : it->second)
        if (seen.insert(q).second) queue.push_back(q);
  }
  return {seen.begin(), seen.end()};
}

std::vector<std::string> RelatedFilesFromSnapshot(const std::vector<std::string>& paths,
                                                  const Snapshot& snapshot) {
  auto dependents = DependentFilesFromSnapshot(paths, snapshot);
  std::set<std::string> out(dependents.begin(), dependents.end());
  std::deque<std::string> queue(dependents.begin(), dependents.end());
  while (!queue.empty()) {
    std::string p = std::move(queue.front());
    queue.pop_front();
    if (auto it = snapshot.DependsOn.find(p); it != snapshot.DependsOn.end())
      for (const auto& q : it->second)
        if (out.insert(q).second) queue.push_back(q);
  }
  return {out.begin(), out.end()};
}

}  // namespace tessivane::indexer
