// A fake machine for the package's tests: a temp folder with a home, a bin folder that makes up
// the whole effective PATH (plus the system folders where asked), and launch Options over it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/system.h"
#include "internal/base/temp_dir.h"
#include "internal/hostpath/hostpath.h"
#include "internal/launch/options.h"

namespace tessivane::launch::testing {

struct TestHost {
  base::TempDir tmp{"launch-"};
  base::FakeSystem sys;
  std::unique_ptr<hostpath::Resolver> resolver;
  Options opts;

  // `system_path` adds /usr/bin and /bin after the private bin folder.
  explicit TestHost(bool system_path = false) {
    base::MkdirAll(tmp.Join("bin")).value();
    base::MkdirAll(tmp.Join("home")).value();
    sys.env.Set("HOME", tmp.Join("home"));
    sys.env.Set("PATH", tmp.Join("bin") + (system_path ? ":/usr/bin:/bin" : ""));
    sys.env.Set("TESSIVANE_HOSTPATH_PROCESS_ONLY", "1");
    hostpath::Prober p = hostpath::SystemProber();
    p.system = &sys;
    p.login_shell_path = [] { return std::string(); };
    resolver = std::make_unique<hostpath::Resolver>(p);
    opts.resolver = resolver.get();
    opts.log_dir = tmp.Join("logs");
  }
  // An executable shell script.
  std::string tool(std::string_view rel, std::string_view body) {
    std::string path = tmp.Write(rel, "#!/bin/sh\n" + std::string(body) + "\n");
    base::Chmod(path, 0755).value();
    return path;
  }
  // A project folder (a repository, so the walk for lockfiles stops there).
  std::string project(std::string_view name = "proj") {
    base::MkdirAll(tmp.Join(std::string(name) + "/.git")).value();
    return tmp.Join(name);
  }
};

}  // namespace tessivane::launch::testing
