// Test helpers of the gate tests: a real engine without a model, git repositories and files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/file_kv.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace tessivane::services::testing {

class NoModel : public agentloop::LLM {
 public:
  base::Result<agentloop::CompletionResponse> Complete(
      const base::Context&, const agentloop::CompletionRequest&) override {
    return base::Fail("no model in this test");
  }
  std::string Name() const override { return "none"; }
};

inline std::unique_ptr<agentloop::Engine> NewEngine(const std::string& state_dir,
                                                    const std::string& run_id,
                                                    const std::string& workdir) {
  agentloop::Config cfg;
  cfg.RunID = run_id;
  cfg.Goal = "test";
  cfg.Workdir = workdir;
  cfg.LLM = std::make_shared<NoModel>();
  cfg.Store = std::make_shared<agentloop::FileKV>(state_dir);
  cfg.Memory = *agentloop::NewNaiveMemory(base::Context::Background(), cfg.Store, "mem");
  auto e = agentloop::New(cfg);
  EXPECT_TRUE(e) << e.error().message();
  return e ? std::move(*e) : nullptr;
}

// Runs a command in `dir` and answers its standard output; a failure fails the test.
inline std::string Run(const std::string& dir, const std::vector<std::string>& argv) {
  base::Command c;
  c.path = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.dir = dir;
  auto r = base::Run(base::Context::Background(), c);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return "";
  EXPECT_EQ(r->exit_code, 0) << base::Join(argv, " ") << ": " << r->err;
  return r->out;
}

inline void GitInit(const std::string& dir) {
  Run(dir, {"git", "init", "-q"});
  Run(dir, {"git", "config", "user.email", "t@example.com"});
  Run(dir, {"git", "config", "user.name", "t"});
}

inline std::string GitCommitAll(const std::string& dir) {
  Run(dir, {"git", "add", "-A"});
  Run(dir, {"git", "commit", "-q", "-m", "c"});
  return std::string(base::TrimSpace(Run(dir, {"git", "rev-parse", "HEAD"})));
}

}  // namespace tessivane::services::testing
