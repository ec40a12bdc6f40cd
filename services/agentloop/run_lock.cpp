#include "services/agentloop/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::services {

RunOwnership::~RunOwnership() {
  Release();
}

void RunOwnership::Release() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  (void)::close(fd_);
  fd_ = -1;
}

base::Result<std::pair<std::unique_ptr<RunOwnership>, bool>> tryAcquireAgentLoopRunOwnership(
    const std::string& run_dir) {
  const std::string path = base::filepath::Join(run_dir, std::string(kRunOwnerLockFile));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("open " + path + ": " + std::string(std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
    return std::make_pair(std::make_unique<RunOwnership>(fd), true);
  const int err = errno;
  (void)::close(fd);
  if (err == EWOULDBLOCK || err == EAGAIN)
    return std::make_pair(std::unique_ptr<RunOwnership>(), false);
  return base::Fail("lock " + base::Quote(run_dir) + ": " + std::string(std::strerror(err)));
}

void releaseAgentLoopRunOwnership(std::unique_ptr<RunOwnership> handle) {
  if (handle) handle->Release();
}

base::Status claimRunOwnership(std::mutex& mu, OwnedRun* run) {
  if (!run || run->RunDir.empty())
    return base::Fail("agentloop: cannot claim ownership of an incomplete run");
  std::lock_guard lk(mu);
  if (run->ownership) return base::Ok();
  auto got = tryAcquireAgentLoopRunOwnership(run->RunDir);
  if (!got) return base::Fail(base::Wrap(got.error(), "agentloop: acquire run ownership"));
  if (!got->second)
    return base::Fail("agentloop: run " + run->ID + " is active in another Tessivane process");
  run->ownership = std::move(got->first);
  return base::Ok();
}

void releaseRunOwnership(std::mutex& mu, OwnedRun* run) {
  if (!run) return;
  std::unique_ptr<RunOwnership> h;
  {
    std::lock_guard lk(mu);
    h = std::move(run->ownership);
  }
  releaseAgentLoopRunOwnership(std::move(h));
}

}  // namespace tessivane::services
