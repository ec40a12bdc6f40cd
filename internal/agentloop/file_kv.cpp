#include "internal/agentloop/file_kv.h"

#include <algorithm>
#include <mutex>

#include "internal/agentloop/text_util.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"

namespace tessivane::agentloop {
namespace {

std::string FileName(std::string_view key) {
  return detail::ReplaceAll(key, "/", "__");
}

// Temporary files of an atomic replacement: "." + name + ".tmp-XXXXXX".
bool IsTempFile(std::string_view name) {
  return name.starts_with(".") && name.find(".tmp-") != std::string_view::npos;
}

}  // namespace

std::string FileKV::PathFor(std::string_view key) const {
  return base::filepath::Join(Dir, FileName(key));
}

base::Result<std::optional<std::string>> FileKV::Get(const base::Context&, std::string_view key) {
  auto data = base::ReadFile(PathFor(key));
  if (!data) {
    if (base::IsNotExist(data.error())) return std::optional<std::string>();
    return base::Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

base::Status FileKV::Set(const base::Context&, std::string_view key, std::string_view value) {
  return base::WriteFileAtomic(PathFor(key), value, 0644);
}

base::Status FileKV::Delete(const base::Context&, std::string_view key) {
  auto st = base::Remove(PathFor(key));
  if (!st && !base::IsNotExist(st.error())) return st;
  return base::Ok();
}

base::Result<std::vector<std::string>> FileKV::List(const base::Context&, std::string_view prefix) {
  ASSIGN_OR_RETURN(auto entries, base::ReadDir(Dir));
  const std::string file_prefix = FileName(prefix);
  std::vector<std::string> keys;
  for (const auto& e : entries) {
    if (e.is_dir || IsTempFile(e.name)) continue;
    if (!e.name.starts_with(file_prefix)) continue;
    keys.push_back(detail::ReplaceAll(e.name, "__", "/"));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

namespace detail {

std::set<std::string> tokenize(std::string_view text) {
  static constexpr std::string_view kCut = ".,:;()[]{}\"'`";
  std::set<std::string> words;
  const std::string lower = ToLower(text);
  for (std::string_view w : Fields(lower)) {
    while (!w.empty() && kCut.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && kCut.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    if (w.size() > 2) words.emplace(w);
  }
  return words;
}

}  // namespace detail

base::Result<std::shared_ptr<NaiveMemory>> NewNaiveMemory(const base::Context& ctx,
                                                          std::shared_ptr<Store> store,
                                                          std::string key) {
  ASSIGN_OR_RETURN(auto value, store->Get(ctx, key));
  std::shared_ptr<NaiveMemory> mem(new NaiveMemory(store, key));
  if (!value) return mem;
  bool ok = false;
  if (auto j = detail::ParseJSON(*value); j && (j->is_array() || j->is_null())) {
    ok = true;
    std::vector<MemoryRecord> recs;
    if (j->is_array()) {
      for (const auto& item : *j) {
        MemoryRecord r;
        if (!item.is_null() && !FromJSON(item, r)) {
          ok = false;
          break;
        }
        recs.push_back(std::move(r));
      }
    }
    if (ok) mem->recs_ = std::move(recs);
  }
  if (!ok) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    (void)store->Set(ctx, key + ".corrupt-" + std::to_string(secs), *value);
    (void)store->Set(ctx, key, "[]");
  }
  return mem;
}

base::Status NaiveMemory::Remember(const base::Context& ctx, MemoryRecord rec) {
  std::unique_lock lock(mu_);
  if (IsZero(rec.CreatedAt)) rec.CreatedAt = detail::NowUTC();
  recs_.push_back(std::move(rec));
  detail::ojson list = detail::ojson::array();
  for (const auto& r : recs_) list.push_back(ToJSON(r));
  return store_->Set(ctx, key_, detail::EncodeCompact(list));
}

base::Result<std::vector<MemoryRecord>> NaiveMemory::Recall(
    const base::Context&, std::string_view query, int limit,
    const std::vector<std::string>& required_tags) {
  std::shared_lock lock(mu_);
  const auto q = detail::tokenize(query);
  struct Scored {
    const MemoryRecord* rec;
    int score;
  };
  std::vector<Scored> kept;
  for (const auto& r : recs_) {
    bool tags_ok = true;
    for (const auto& t : required_tags) {
      if (std::find(r.Tags.begin(), r.Tags.end(), t) == r.Tags.end()) {
        tags_ok = false;
        break;
      }
    }
    if (!tags_ok) continue;
    const auto words = detail::tokenize(r.Text);
    int score = 0;
    for (const auto& w : q)
      if (words.count(w)) ++score;
    if (score > 0 || query.empty()) kept.push_back({&r, score});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.rec->CreatedAt > b.rec->CreatedAt;
  });
  if (limit > 0 && static_cast<size_t>(limit) < kept.size()) kept.resize(limit);
  std::vector<MemoryRecord> out;
  out.reserve(kept.size());
  for (const auto& s : kept) out.push_back(*s.rec);
  return out;
}

}  // namespace tessivane::agentloop
