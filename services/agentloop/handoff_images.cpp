#include "services/agentloop/handoff_images.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "internal/base/base64.h"
#include "internal/base/confined_root.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "services/agentloop/run_tmp.h"

namespace tessivane::services {
namespace {

// The image formats agents accept, by the type sniffed from the bytes, with their extension.
std::string_view imageExtension(std::string_view b) {
  if (base::HasPrefix(b, "\x89PNG\r\n\x1A\n")) return ".png";
  if (base::HasPrefix(b, "\xFF\xD8\xFF")) return ".jpg";
  if (base::HasPrefix(b, "GIF87a") || base::HasPrefix(b, "GIF89a")) return ".gif";
  if (b.size() >= 14 && base::HasPrefix(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return ".webp";
  return {};
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno));
    }
    data.remove_prefix(size_t(n));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> stageLoopGoalImages(std::string_view workdir, std::string_view run_id,
                                              const std::vector<llm::ImageData>& images) {
  return stageLoopGoalImages(base::RealSystem::Get(), workdir, run_id, images);
}

base::Result<std::string> stageLoopGoalImages(const base::System& sys, std::string_view workdir,
                                              std::string_view run_id,
                                              const std::vector<llm::ImageData>& images) {
  if (images.empty()) return std::string();
  const std::string scratch = RunTmpDir(sys, workdir, run_id);
  if (scratch.empty()) return base::Fail("run scratchpad unavailable");
  TRY_STATUS(base::MkdirAll(scratch, 0700));
  ASSIGN_OR_RETURN(base::ConfinedRoot root, base::ConfinedRoot::Open(scratch));

  std::string block =
      "\n\n## Attached chat images\n"
      "Inspect these images with the image-capable read tool before diagnosing the reported "
      "issue. These are reference material in TMP_DIR, not source changes. Do not search "
      "elsewhere for attachments. If your model cannot interpret images, use the accompanying "
      "reported errors and observations and state the limitation; do not install or build OCR as "
      "a workaround.\n";
  int n = 0;
  for (const auto& image : images) {
    ++n;
    if (image.Base64.size() > kMaxGoalImageBase64)
      return base::Fail(fmt::format("chat image {} exceeds 8 MB", n));
    auto bytes = base::Base64Decode(image.Base64);
    if (!bytes || bytes->empty())
      return base::Fail(fmt::format("chat image {} is not readable base64", n));
    std::string_view ext = imageExtension(*bytes);
    if (ext.empty())
      return base::Fail(fmt::format("chat image {} must be PNG, JPEG, GIF or WebP", n));
    if (auto st = root.Mkdir("attachments", 0755); !st && !base::IsExist(st.error()))
      return base::Fail(st.error());
    const std::string rel = fmt::format("attachments/image-{}{}", n, ext);
    ASSIGN_OR_RETURN(base::UniqueFd fd, root.OpenAt(rel, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    TRY_STATUS(writeAll(fd.get(), *bytes));
    if (::close(fd.Release()) != 0) return base::Fail(base::ErrnoError(errno));
    block += fmt::format("- Image {}: {}\n", n, base::filepath::Join(scratch, rel));
  }
  return block;
}

base::Status preparePiScratch(std::string_view container_scratch, std::string_view run_id,
                              std::string_view workdir, std::string& scratch_dir,
                              std::string& prompt) {
  return preparePiScratch(base::RealSystem::Get(), container_scratch, run_id, workdir, scratch_dir,
                          prompt);
}

base::Status preparePiScratch(const base::System& sys, std::string_view container_scratch,
                              std::string_view run_id, std::string_view workdir,
                              std::string& scratch_dir, std::string& prompt) {
  if (scratch_dir.empty()) scratch_dir = RunTmpDir(sys, workdir, run_id);
  if (scratch_dir.empty()) return base::Fail("run scratchpad unavailable");
  TRY_STATUS(base::MkdirAll(scratch_dir, 0700));
  std::string announced = scratch_dir;
  if (!container_scratch.empty()) {
    prompt = base::ReplaceAll(prompt, scratch_dir, container_scratch);
    announced = std::string(container_scratch);
  }
  if (!base::Contains(prompt, "TMP_DIR: " + announced))
    prompt += "\nTMP_DIR: " + announced +
              " (scratchpad for attachments, notes and intermediate files; keep them out of "
              "PROJECT_ROOT).\n";
  return base::Ok();
}

}  // namespace tessivane::services
