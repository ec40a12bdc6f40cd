// The scratch folder of a loop run inside the project's container state folder.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/system.h"

namespace tessivane::services {

// The container project state folder of `workdir` + "tmp", and the trimmed run id below it when
// given; "" for a blank workdir, "." or when the state folder cannot be derived.
std::string RunTmpDir(std::string_view workdir, std::string_view run_id);
std::string RunTmpDir(const base::System& sys, std::string_view workdir, std::string_view run_id);

}  // namespace tessivane::services
