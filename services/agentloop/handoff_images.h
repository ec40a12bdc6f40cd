// Goal images handed to coding agents as files: the images attached to a run's goal are written
// into the run's scratch folder, and agents are told where they are and where their scratch folder
// is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/system.h"
#include "internal/llm/wire.h"

namespace tessivane::services {

// The largest accepted base64 text: the encoding of exactly 8 MiB.
inline constexpr size_t kMaxGoalImageBase64 = 11184812;

// Writes the images into <scratch>/attachments/image-<n><ext> and returns the prompt block that
// lists them ("" when there are none).
base::Result<std::string> stageLoopGoalImages(std::string_view workdir, std::string_view run_id,
                                              const std::vector<llm::ImageData>& images);
base::Result<std::string> stageLoopGoalImages(const base::System& sys, std::string_view workdir,
                                              std::string_view run_id,
                                              const std::vector<llm::ImageData>& images);

// Before an agent starts: sets `scratch_dir` to the run's scratch folder when empty and creates
// it; with a container path, rewrites the host scratch path in `prompt` to it; then announces the
// scratch folder as TMP_DIR in the prompt once.
base::Status preparePiScratch(std::string_view container_scratch, std::string_view run_id,
                              std::string_view workdir, std::string& scratch_dir,
                              std::string& prompt);
base::Status preparePiScratch(const base::System& sys, std::string_view container_scratch,
                              std::string_view run_id, std::string_view workdir,
                              std::string& scratch_dir, std::string& prompt);

}  // namespace tessivane::services
