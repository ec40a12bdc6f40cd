// The default way of running the keychain tool: a child process through base's runner.
#pragma once

#include <string>
#include <vector>

#include "internal/cryptobox/cryptobox.h"

namespace tessivane::cryptobox::detail {

base::Result<CommandOutput> runKeychainTool(const std::vector<std::string>& argv,
                                            bool combine_stderr);

}  // namespace tessivane::cryptobox::detail
