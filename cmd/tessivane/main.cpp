// The desktop program's entry: runs the start-up that exists and reports what it did.
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/tessivane/startup.h"
#include "internal/appinfo/appinfo.h"
#include "internal/skills/skill_store.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-version") {
      std::printf("%s %s\n", "Tessivane", tessivane::appinfo::Display().c_str());
      const auto info = tessivane::appinfo::Snapshot();
      std::printf("channel %s, commit %s, built %s\n", info.Channel.c_str(),
                  info.GitSHA.empty() ? "unknown" : info.GitSHA.c_str(),
                  info.BuiltAt.empty() ? "unknown" : info.BuiltAt.c_str());
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: tessivane [--version]\n");
      return 0;
    }
  }
  // The built-in skills are checked against their digests before anything else runs.
  tessivane::skills::MustLoadBundledSkills();
  return tessivane::app::Run(tessivane::base::RealSystem::Get()) ? 0 : 1;
}
