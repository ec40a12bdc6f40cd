#include "internal/base/system.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

extern char** environ;

namespace tessivane::base {

namespace {

Error ErrnoError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

// ---- Environment ----

std::optional<std::string> ProcessEnvironment::LookupEnv(std::string_view key) const {
  const char* v = std::getenv(std::string(key).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> ProcessEnvironment::Environ() const {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

MapEnvironment MapEnvironment::FromEntries(const std::vector<std::string>& entries) {
  MapEnvironment env;
  for (const auto& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    env.vars_[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return env;
}

std::optional<std::string> MapEnvironment::LookupEnv(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = vars_.find(key);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MapEnvironment::Environ() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

void MapEnvironment::Set(std::string key, std::string value) {
  std::lock_guard lk(mu_);
  vars_[std::move(key)] = std::move(value);
}

void MapEnvironment::Unset(std::string_view key) {
  std::lock_guard lk(mu_);
  if (auto it = vars_.find(key); it != vars_.end()) vars_.erase(it);
}

// ---- System ----

Result<std::string> System::HomeDir() const {
  std::string home = Env().Getenv("HOME");
  if (home.empty()) return Fail("$HOME is not defined");
  return home;
}

std::string System::TempDir() const {
  std::string dir = Env().Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<std::string> System::UserConfigDir() const {
  std::string dir = Env().Getenv("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (dir.front() != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = Env().Getenv("HOME");
  if (home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

Result<std::string> System::UserCacheDir() const {
  std::string dir = Env().Getenv("XDG_CACHE_HOME");
  if (!dir.empty()) {
    if (dir.front() != '/') return Fail("path in $XDG_CACHE_HOME is relative");
    return dir;
  }
  std::string home = Env().Getenv("HOME");
  if (home.empty()) return Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return home + "/.cache";
}

Result<std::string> RealSystem::WorkingDir() const {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Fail(ErrnoError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> RealSystem::Executable() const {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError("readlink /proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      // The kernel marks a replaced binary; Go strips the marker too.
      constexpr std::string_view kDeleted = " (deleted)";
      if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

RealSystem& RealSystem::Get() {
  static RealSystem* const s = new RealSystem();
  return *s;
}

Result<std::string> FakeSystem::WorkingDir() const {
  if (working_dir.empty()) return Fail("getwd: working folder unknown");
  return working_dir;
}

Result<std::string> FakeSystem::Executable() const {
  if (executable.empty()) return Fail("executable path unknown");
  return executable;
}

// ---- Sleepers ----

Status RealSleeper::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  return SleepContext(ctx, d);
}

RealSleeper& RealSleeper::Get() {
  static RealSleeper* const s = new RealSleeper();
  return *s;
}

Status FakeSleeper::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(mu_);
    sleeps_.push_back(d);
  }
  if (auto err = ctx.Err()) return Fail(std::move(*err));
  return Ok();
}

std::vector<std::chrono::nanoseconds> FakeSleeper::Sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

std::chrono::nanoseconds FakeSleeper::Total() const {
  std::lock_guard lk(mu_);
  std::chrono::nanoseconds total{0};
  for (auto d : sleeps_) total += d;
  return total;
}

// ---- Random ----

uint64_t RandomSource::IntN(uint64_t n) {
  if (n == 0) return 0;
  // Rejection sampling removes the bias of a plain modulo.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = Uint64();
    if (v < limit) return v % n;
  }
}

double RandomSource::Float64() {
  return static_cast<double>(Uint64() >> 11) * 0x1.0p-53;
}

RealRandom::RealRandom() {
  std::random_device rd;
  state_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

uint64_t RealRandom::Uint64() {
  std::lock_guard lk(mu_);
  return SplitMix64(state_);
}

RealRandom& RealRandom::Get() {
  static RealRandom* const r = new RealRandom();
  return *r;
}

uint64_t SeededRandom::Uint64() {
  std::lock_guard lk(mu_);
  return SplitMix64(state_);
}

}  // namespace tessivane::base
