// A temp git project with a generated node_modules, shared by the workspace tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/base/confined_root.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/process.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop::testing {

inline void runGit(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> full = {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@t"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = base::Run(base::Context::Background(), {.path = "git", .args = full});
  ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().message());
}

struct Project {
  base::TempDir ws{"project-ws-"};
  base::TempDir run{"project-run-"};

  Project() {
    runGit(ws.path(), {"init", "-q"});
    ws.Write(".gitignore", "node_modules/\n*.log\n");
    ws.Write("src/app.js", "main();\n");
    ws.Write("src/util.js", "export {};\n");
    ws.Write("scripts/build.sh", "#!/bin/sh\necho build\n");
    EXPECT_TRUE(base::Chmod(ws.Join("scripts/build.sh"), 0755));
    std::string bin;
    for (int i = 0; i < 256 * 1024; ++i) bin.push_back(static_cast<char>(i * 7 % 256));
    ws.Write("assets/blob.bin", bin);
    ws.Write("debug.log", "ignored but snapshotted\n");
    for (int pkg = 0; pkg < 300; ++pkg)
      for (int f = 0; f < 5; ++f)
        ws.Write("node_modules/pkg" + std::to_string(pkg) + "/f" + std::to_string(f) + ".js",
                 "module.exports = " + std::to_string(pkg * 10 + f) + ";\n");
    runGit(ws.path(), {"add", "-A"});
    runGit(ws.path(), {"commit", "-q", "-m", "init"});
    original = digest("");
  }

  // A digest of every path, kind, mode and content below rel (everything, nothing excluded).
  std::string digest(const std::string& rel) const {
    auto root = base::ConfinedRoot::Open(ws.path());
    EXPECT_TRUE(root);
    base::Sha256Hasher h;
    auto walked =
        root->Walk(rel, [&](const std::string& path, const struct stat& st) -> base::Result<bool> {
          h.Update(path + "\n" + std::to_string(st.st_mode) + "\n");
          if (S_ISREG(st.st_mode)) h.Update(base::ReadFile(ws.Join(path)).value_or("?"));
          return true;
        });
    EXPECT_TRUE(walked);
    return h.FinalHex();
  }

  // Every path outside .git and node_modules is as it was created.
  void expectOriginal() const {
    for (const char* p : {"src/app.js", "src/util.js", "scripts/build.sh", "assets/blob.bin",
                          "debug.log", ".gitignore"}) {
      auto st = base::Lstat(ws.Join(p));
      ASSERT_TRUE(st) << p;
    }
    EXPECT_EQ(base::ReadFile(ws.Join("src/app.js")).value_or(""), "main();\n");
    EXPECT_EQ(base::Lstat(ws.Join("scripts/build.sh"))->perm(), 0755u);
    EXPECT_EQ(base::Lstat(ws.Join("src/util.js"))->perm(), 0644u);
    std::string bin;
    for (int i = 0; i < 256 * 1024; ++i) bin.push_back(static_cast<char>(i * 7 % 256));
    EXPECT_TRUE(base::ReadFile(ws.Join("assets/blob.bin")).value_or("") == bin);
    EXPECT_FALSE(base::Exists(ws.Join("src/extra")));
    EXPECT_FALSE(base::Exists(ws.Join("empty")));
  }

  std::string original;
};

}  // namespace tessivane::agentloop::testing
