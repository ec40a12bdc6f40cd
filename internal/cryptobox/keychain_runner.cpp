#include "internal/cryptobox/keychain_runner.h"

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/process.h"

namespace tessivane::cryptobox::detail {

base::Result<CommandOutput> runKeychainTool(const std::vector<std::string>& argv,
                                            bool combine_stderr) {
  if (argv.empty()) return base::Fail("cryptobox: no keychain tool");
  base::Command cmd;
  cmd.path = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.stdin_input = base::Input::Null();
  cmd.stdout_output = base::Output::Capture();
  cmd.stderr_output = combine_stderr ? base::Output::ToStdout() : base::Output::Discard();
  // The tool answers at once or waits for the user to unlock the keychain; a minute is enough
  // for either, and a hung tool must not hang start-up forever.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  auto res = base::Run(ctx, cmd);
  cancel();
  if (!res) return base::Fail(res.error());
  return CommandOutput{res->signal == 0 ? res->exit_code : -1, std::move(res->out)};
}

}  // namespace tessivane::cryptobox::detail
