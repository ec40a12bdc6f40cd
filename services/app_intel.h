// App-intelligence activity: which sources (verification, code health, ...) are busy on which
// project root, published to the views that show it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessivane::services {

struct AppIntelUpdate {
  std::string Source;
  std::string ProjectRoot;
  int64_t Revision = 0;
  bool Busy = false;
  std::string Phase;
};

// Marks the (source, root) pair busy or idle and hands the update to every subscriber.
void PublishAppIntel(std::string_view source, std::string_view root, int64_t revision, bool busy,
                     std::string_view phase);
// Whether the pair was last published busy.
bool AppIntelBusy(std::string_view source, std::string_view root);
// Adds a subscriber; the returned function removes it. Subscribers run on the publishing task,
// outside every lock, and must not block.
std::function<void()> SubscribeAppIntel(std::function<void(const AppIntelUpdate&)> fn);

}  // namespace tessivane::services
