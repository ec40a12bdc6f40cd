// Confinement of a child process so that it can read the whole file system but write only below
// the folders a policy names, without network access. The Linux form starts the child from a
// thread that has its own mount and network namespaces: every mount is made read-only
// (recursively), the writable folders are bind-mounted over themselves read-write, and the new
// network namespace has only a loopback device that is down. Where namespaces are refused
// (no CAP_SYS_ADMIN, kernels without them) the child is started from a thread restricted by a
// Landlock ruleset instead: writes only below the writable folders and to /dev/null, no TCP
// connections or listeners. Where neither is possible Available() says why and nothing is
// started: there is no unconfined fallback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace tessivane::platform::sandbox {

struct Policy {
  // Absolute, link-free folders below which the child may write (besides /dev/null and the
  // other device nodes, which a read-only mount does not stop).
  std::vector<std::string> writable;
};

class Confiner {
 public:
  virtual ~Confiner() = default;
  // Ok when children can be confined here; otherwise the reason.
  virtual base::Status Available() const = 0;
  // Starts the command confined by the policy.
  virtual base::Result<base::Process> Start(const base::Context& ctx, base::Command cmd,
                                            const Policy& policy) const = 0;
};

// The confiner of this platform: mount and network namespaces, else Landlock.
std::shared_ptr<const Confiner> Default();
// The two Linux means on their own.
std::shared_ptr<const Confiner> Namespaces();
std::shared_ptr<const Confiner> Landlock();
// The first of `confiners` that is available; unavailable (with every reason) when none is.
std::shared_ptr<const Confiner> FirstAvailable(
    std::vector<std::shared_ptr<const Confiner>> confiners);

}  // namespace tessivane::platform::sandbox
