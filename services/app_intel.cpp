#include "services/app_intel.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace tessivane::services {
namespace {

struct appIntelHub {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>, std::less<>> busy;
  uint64_t next = 0;
  std::map<uint64_t, std::shared_ptr<std::function<void(const AppIntelUpdate&)>>> subs;
};

appIntelHub& hub() {
  static appIntelHub h;
  return h;
}

}  // namespace

void PublishAppIntel(std::string_view source, std::string_view root, int64_t revision, bool busy,
                     std::string_view phase) {
  AppIntelUpdate u{std::string(source), std::string(root), revision, busy, std::string(phase)};
  std::vector<std::shared_ptr<std::function<void(const AppIntelUpdate&)>>> subs;
  {
    auto& h = hub();
    std::lock_guard lk(h.mu);
    auto key = std::make_pair(u.Source, u.ProjectRoot);
    if (busy)
      h.busy.insert(key);
    else
      h.busy.erase(key);
    for (const auto& [id, fn] : h.subs) subs.push_back(fn);
  }
  for (const auto& fn : subs) (*fn)(u);
}

bool AppIntelBusy(std::string_view source, std::string_view root) {
  auto& h = hub();
  std::lock_guard lk(h.mu);
  return h.busy.count(std::make_pair(std::string(source), std::string(root))) > 0;
}

std::function<void()> SubscribeAppIntel(std::function<void(const AppIntelUpdate&)> fn) {
  auto& h = hub();
  std::lock_guard lk(h.mu);
  const uint64_t id = ++h.next;
  h.subs.emplace(id, std::make_shared<std::function<void(const AppIntelUpdate&)>>(std::move(fn)));
  return [id] {
    auto& h = hub();
    std::lock_guard lk(h.mu);
    h.subs.erase(id);
  };
}

}  // namespace tessivane::services
