// The `spec_surface` gate: when the goal or the approved task states an exact public API, checks
// within fixed bounds that the workspace declares exactly that surface; an incomplete scan never
// fails the gate.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/public_surface.h"
#include "internal/agentloop/validators.h"

namespace tessivane::services {

struct specSurfaceScan {
  std::map<std::string, std::string> Files;
  bool Complete = false;
  std::string Reason;
};

inline constexpr size_t kSpecSurfaceMaxFiles = 4096;
inline constexpr size_t kSpecSurfaceMaxBytes = 16u << 20;

class specSurfaceValidator : public agentloop::Validator {
 public:
  std::function<specSurfaceScan(const std::string&)> collect;
  std::string Name() const override { return "spec_surface"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;
};
agentloop::ValidatorRegistry::Factory newSpecSurfaceFactory();

// Reads the workspace's source files within the bounds. Only regular files resolving inside the
// workspace are read; a link leading out, a FIFO or a device counts as unreadable.
specSurfaceScan collectSpecSurfaceFiles(const std::string& workdir);
bool specSurfaceSourceFile(std::string_view rel);
std::string formatSpecSurface(const std::vector<agentloop::SpecToken>& tokens);
std::string formatMissingSpecSurface(const std::vector<agentloop::SpecToken>& tokens);

// The bytes of a regular file at `rel` that resolves inside `root` (a resolved folder), at most
// `limit` bytes; `*over` is set when the file holds more. An error for anything else.
base::Result<std::string> readWorkspaceRegularFile(const std::string& root, std::string_view rel,
                                                   size_t limit, bool* over = nullptr);

}  // namespace tessivane::services
