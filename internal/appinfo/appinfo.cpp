#include "internal/appinfo/appinfo.h"

#include <array>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::appinfo {
namespace {

constexpr std::array<ChannelInfo, 4> kChannels = {{
    {"dev", "Tessivane Dev", "com.tessivane.client.dev", "eng-icon.png"},
    {"stage", "Tessivane Staging", "com.tessivane.client.staging", "staging-icon.png"},
    {"beta", "Tessivane Beta", "com.tessivane.client.beta", "beta-icon.png"},
    {"prod", "Tessivane", "com.tessivane.client.prod", "prod-transparent-icon.png"},
}};

std::string shortCommit(const std::string& commit) {
  return commit.substr(0, 7);
}

}  // namespace

const ChannelInfo* LookupChannel(std::string_view channel) {
  for (const auto& c : kChannels)
    if (c.Channel == channel) return &c;
  return nullptr;
}

base::OrderedJson Info::ToJson() const {
  return base::Obj()
      .Field("name", Name)
      .Field("version", Version)
      .Field("channel", Channel)
      .Field("gitSha", GitSHA)
      .Field("shortSha", ShortSHA)
      .Field("builtAt", BuiltAt)
      .Field("display", Display)
      .Field("stamped", Stamped)
      .Build();
}

std::string Display(const BuildValues& v) {
  std::string out = v.Version;
  if (!v.Channel.empty() && v.Channel != "prod") out += " (" + v.Channel + ")";
  if (!v.Commit.empty()) out += " \u00b7 " + shortCommit(v.Commit);
  return out;
}
std::string Display() {
  return Display(Stamp());
}

Info Snapshot(const BuildValues& v) {
  Info info;
  const ChannelInfo* channel = LookupChannel(v.Channel);
  info.Name = channel ? std::string(channel->ProductName) : "Tessivane";
  info.Version = v.Version;
  info.Channel = v.Channel;
  info.GitSHA = v.Commit;
  info.ShortSHA = shortCommit(v.Commit);
  info.BuiltAt = v.BuiltAt;
  info.Display = Display(v);
  info.Stamped = !v.Version.empty() && v.Version != kUnstampedVersion;
  return info;
}
Info Snapshot() {
  return Snapshot(Stamp());
}

std::string UserAgent(std::string_view extra, const BuildValues& v, std::string_view goos) {
  std::string version = std::string(base::TrimSpace(v.Version));
  if (version.empty()) version = kUnstampedVersion;
  std::string out =
      "Tessivane/" + version + " (+" + std::string(kWebsite) + "; " + std::string(goos);
  if (std::string comment = std::string(base::TrimSpace(extra)); !comment.empty())
    out += "; " + comment;
  out += ")";
  return out;
}
std::string UserAgent(std::string_view extra) {
  return UserAgent(extra, Stamp());
}

}  // namespace tessivane::appinfo
