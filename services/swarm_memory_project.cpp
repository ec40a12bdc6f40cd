#include "services/swarm_memory_project.h"

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/paths/folders.h"
#include "internal/recollo/recollo.h"

namespace tessivane::services {
namespace {

// Eight digits, "-", six digits, "-", six lower-case hexadecimal digits.
bool isStamp(std::string_view s) {
  if (s.size() != 22 || s[8] != '-' || s[15] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 15) continue;
    char c = s[i];
    bool digit = c >= '0' && c <= '9';
    if (i < 15 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isGitRepo(const std::string& root) {
  return base::Exists(base::filepath::Join(root, ".git"));
}

}  // namespace

std::string swarmRecolloOverride(std::string_view explicitID, std::string_view root,
                                 const RecolloOverrideLookup& lookup) {
  if (auto t = base::TrimSpace(explicitID); !t.empty()) return std::string(t);
  if (!lookup) return "";
  std::string r(base::TrimSpace(root));
  if (r.empty()) return "";
  if (auto abs = base::filepath::Abs(r)) r = *abs;
  return std::string(base::TrimSpace(lookup(r)));
}

std::string resolveSwarmMemoryProjectID(std::string_view explicitID, std::string_view root,
                                        std::string_view fallback) {
  if (auto id = recollo::NormalizeProjectID(explicitID); !id.empty()) return id;
  if (auto id = folderRecolloProjectID(root); !id.empty()) return id;
  if (auto id = recollo::NormalizeProjectID(fallback); !id.empty()) return id;
  return std::string(kDefaultMemoryProjectID);
}

std::string folderRecolloProjectID(std::string_view rootIn) {
  std::string root(base::TrimSpace(rootIn));
  if (root.empty()) return "";
  if (auto demo = DemoRecolloProjectID(root); !demo.empty()) return demo;
  std::string name = recollo::NormalizeProjectID(base::filepath::Base(root));
  if (name.empty()) return "";
  return isGitRepo(root) ? name : "local_" + name;
}

std::string DemoRecolloProjectID(std::string_view rootIn, std::string_view startersDir) {
  std::string root(base::TrimSpace(rootIn));
  if (root.empty()) return "";
  std::string starters(startersDir);
  if (starters.empty()) {
    auto dir = paths::StarterProjectsDir();
    if (!dir || dir->empty()) return "";
    starters = *dir;
  }
  auto abs = base::filepath::Abs(root);
  if (!abs) return "";
  std::string name = base::filepath::Base(*abs);
  std::string copy = base::filepath::Dir(*abs);
  if (base::filepath::Dir(copy) != base::filepath::Clean(starters)) return "";
  std::string copyName = base::filepath::Base(copy);
  if (!base::HasPrefix(copyName, name + "-")) return "";
  std::string stamp = copyName.substr(name.size() + 1);
  if (!isStamp(stamp)) return "";
  std::string id = recollo::NormalizeProjectID(name);
  if (id.empty()) return "";
  return id + "_demo_" + stamp.substr(stamp.size() - 6);
}

}  // namespace tessivane::services
