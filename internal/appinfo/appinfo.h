// Build information: the values stamped into the program at build time, shown to people as a
// one-line version, reported as a record, and sent as the User-Agent of the program's requests.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json_fwd.h"

namespace tessivane::appinfo {

// The product website named in the User-Agent.
inline constexpr std::string_view kWebsite = "https://tessivane.dev";
// The operating system the program is built for.
inline constexpr std::string_view kBuildOS = "linux";
inline constexpr std::string_view kUnstampedVersion = "0.0.0-dev";

// The values stamped at build time.
struct BuildValues {
  std::string Version;  // e.g. "26.42.2"; "0.0.0-dev" when unstamped
  std::string Channel;  // "dev", "stage", "beta" or "prod"
  std::string Commit;   // 40 hex digits
  std::string BuiltAt;  // RFC 3339, UTC
};

// This program's stamped values.
const BuildValues& Stamp();
// The stamped version.
const std::string& Version();

// One row of the channel table.
struct ChannelInfo {
  std::string_view Channel;
  std::string_view ProductName;
  std::string_view BundleID;
  std::string_view IconFile;
};
// The row of a channel, or nullptr for a channel not in the table.
const ChannelInfo* LookupChannel(std::string_view channel);

// The build-information record.
struct Info {
  std::string Name;
  std::string Version;
  std::string Channel;
  std::string GitSHA;
  std::string ShortSHA;
  std::string BuiltAt;
  std::string Display;
  bool Stamped = false;

  // {"name", "version", "channel", "gitSha", "shortSha", "builtAt", "display", "stamped"}.
  base::OrderedJson ToJson() const;
};

// "26.42.2", "26.42.2 (beta) · 1a2b3c4": the version, a non-prod channel, the short commit.
std::string Display();
std::string Display(const BuildValues& v);

Info Snapshot();
Info Snapshot(const BuildValues& v);

// "Tessivane/<version> (+<website>; <os>[; <extra>])".
std::string UserAgent(std::string_view extra = {});
std::string UserAgent(std::string_view extra, const BuildValues& v,
                      std::string_view goos = kBuildOS);

}  // namespace tessivane::appinfo
