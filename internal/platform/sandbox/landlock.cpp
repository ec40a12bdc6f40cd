#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/platform/sandbox/sandbox.h"

namespace tessivane::platform::sandbox {
namespace {

// The ruleset attribute as newer kernels take it (network rights from ABI 4).
struct rulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
};

constexpr uint64_t kFsWriteFile = 1ULL << 1;
constexpr uint64_t kFsWriteRights = (1ULL << 1)      // write file
                                    | (1ULL << 4)    // remove dir
                                    | (1ULL << 5)    // remove file
                                    | (1ULL << 6)    // make char
                                    | (1ULL << 7)    // make dir
                                    | (1ULL << 8)    // make reg
                                    | (1ULL << 9)    // make sock
                                    | (1ULL << 10)   // make fifo
                                    | (1ULL << 11)   // make block
                                    | (1ULL << 12);  // make sym
constexpr uint64_t kFsRefer = 1ULL << 13;            // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;         // ABI 3
constexpr uint64_t kNetBindTCP = 1ULL << 0;          // ABI 4
constexpr uint64_t kNetConnectTCP = 1ULL << 1;
constexpr int kMinABI = 4;  // the first that can refuse network access

int landlockABI() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? -errno : static_cast<int>(abi);
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Runs on a thread of its own: restricts it (and every child it starts afterwards) to the
// policy. The restriction cannot be lifted; it ends with the thread and its children.
base::Status restrictThread(const Policy& policy, int abi) {
  uint64_t fs = kFsWriteRights;
  if (abi >= 2) fs |= kFsRefer;
  if (abi >= 3) fs |= kFsTruncate;
  rulesetAttr attr{.handled_access_fs = fs, .handled_access_net = kNetBindTCP | kNetConnectTCP};
  const int ruleset =
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0));
  if (ruleset < 0)
    return base::Fail(base::Wrap(base::ErrnoError(errno), "create landlock ruleset"));
  FdCloser closer(ruleset);
  auto allow = [&](const std::string& path, uint64_t rights) -> base::Status {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
      return base::Fail(base::Wrap(base::PathError("open", path, errno), "landlock rule"));
    FdCloser parent(fd);
    struct landlock_path_beneath_attr rule {};
    rule.allowed_access = rights;
    rule.parent_fd = fd;
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
      return base::Fail(
          base::Wrap(base::PathError("landlock_add_rule", path, errno), "landlock rule"));
    return base::Ok();
  };
  for (const std::string& dir : policy.writable) TRY_STATUS(allow(dir, fs));
  TRY_STATUS(allow("/dev/null", kFsWriteFile | (abi >= 3 ? kFsTruncate : 0)));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return base::Fail(base::Wrap(base::ErrnoError(errno), "set no_new_privs"));
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
    return base::Fail(base::Wrap(base::ErrnoError(errno), "enforce landlock ruleset"));
  return base::Ok();
}

class LinuxLandlock : public Confiner {
 public:
  base::Status Available() const override {
    const int abi = landlockABI();
    if (abi < 0) return base::Fail(base::Wrap(base::ErrnoError(-abi), "landlock is unavailable"));
    if (abi < kMinABI)
      return base::Fail("landlock ABI " + std::to_string(abi) +
                        " cannot refuse network access (need " + std::to_string(kMinABI) + ")");
    return base::Ok();
  }

  base::Result<base::Process> Start(const base::Context& ctx, base::Command cmd,
                                    const Policy& policy) const override {
    TRY_STATUS(Available());
    const int abi = landlockABI();
    std::optional<base::Result<base::Process>> out;
    std::thread starter([&] {
      if (auto st = restrictThread(policy, abi); !st) {
        out.emplace(base::Fail(st.error()));
        return;
      }
      out.emplace(base::Process::Start(ctx, std::move(cmd)));
    });
    starter.join();
    return std::move(*out);
  }
};

class FirstAvailableConfiner : public Confiner {
 public:
  explicit FirstAvailableConfiner(std::vector<std::shared_ptr<const Confiner>> all)
      : all_(std::move(all)) {}

  base::Status Available() const override {
    auto chosen = pick();
    if (!chosen) return base::Fail(chosen.error());
    return base::Ok();
  }

  base::Result<base::Process> Start(const base::Context& ctx, base::Command cmd,
                                    const Policy& policy) const override {
    ASSIGN_OR_RETURN(auto chosen, pick());
    return chosen->Start(ctx, std::move(cmd), policy);
  }

 private:
  base::Result<std::shared_ptr<const Confiner>> pick() const {
    std::vector<std::string> reasons;
    for (const auto& c : all_) {
      if (!c) continue;
      auto st = c->Available();
      if (st) return c;
      reasons.push_back(st.error().message());
    }
    if (reasons.empty()) return base::Fail("no confinement facility");
    return base::Fail(base::Join(reasons, "; "));
  }

  std::vector<std::shared_ptr<const Confiner>> all_;
};

}  // namespace

std::shared_ptr<const Confiner> Landlock() {
  static const auto confiner = std::make_shared<const LinuxLandlock>();
  return confiner;
}

std::shared_ptr<const Confiner> FirstAvailable(
    std::vector<std::shared_ptr<const Confiner>> confiners) {
  return std::make_shared<const FirstAvailableConfiner>(std::move(confiners));
}

}  // namespace tessivane::platform::sandbox
