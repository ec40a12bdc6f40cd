#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/platform/sandbox/sandbox.h"

namespace tessivane::platform::sandbox {
namespace {

// Runs on a thread of its own: leaves the process's mount and network namespaces and makes the
// file system read-only but for the writable folders. The thread's namespaces are inherited by
// the children it starts and die with it and them.
base::Status enterConfinement(const Policy& policy) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
    return base::Fail(base::Wrap(base::ErrnoError(errno), "unshare mount and network namespaces"));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return base::Fail(base::Wrap(base::ErrnoError(errno), "make mounts private"));
  struct mount_attr attr {};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof(attr)) != 0)
    return base::Fail(base::Wrap(base::ErrnoError(errno), "make mounts read-only"));
  for (const std::string& dir : policy.writable) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return base::Fail(base::Wrap(base::PathError("mount", dir, errno), "bind writable folder"));
    struct mount_attr rw {};
    rw.attr_clr = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, dir.c_str(), AT_RECURSIVE, &rw, sizeof(rw)) != 0)
      return base::Fail(
          base::Wrap(base::PathError("mount_setattr", dir, errno), "make folder writable"));
  }
  return base::Ok();
}

class LinuxNamespaces : public Confiner {
 public:
  base::Status Available() const override {
    std::call_once(probed_, [this] {
      base::Status st = base::Ok();
      std::thread probe([&] { st = enterConfinement({}); });
      probe.join();
      probe_ = st;
    });
    return *probe_;
  }

  base::Result<base::Process> Start(const base::Context& ctx, base::Command cmd,
                                    const Policy& policy) const override {
    TRY_STATUS(Available());
    std::optional<base::Result<base::Process>> out;
    std::thread starter([&] {
      if (auto st = enterConfinement(policy); !st) {
        out.emplace(base::Fail(st.error()));
        return;
      }
      out.emplace(base::Process::Start(ctx, std::move(cmd)));
    });
    starter.join();
    return std::move(*out);
  }

 private:
  mutable std::once_flag probed_;
  mutable std::optional<base::Status> probe_;
};

}  // namespace

std::shared_ptr<const Confiner> Namespaces() {
  static const auto confiner = std::make_shared<const LinuxNamespaces>();
  return confiner;
}

std::shared_ptr<const Confiner> Default() {
  static const auto confiner = FirstAvailable({Namespaces(), Landlock()});
  return confiner;
}

}  // namespace tessivane::platform::sandbox
