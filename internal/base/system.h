// The process's surroundings behind small interfaces, so code reads them through an injected
// object and tests substitute fakes instead of changing the real process: environment variables,
// home/working folder and executable path, sleeping, and random numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::base {

// Environment variables.
class Environment {
 public:
  virtual ~Environment() = default;
  // The value and whether the variable is set (Go's os.LookupEnv).
  virtual std::optional<std::string> LookupEnv(std::string_view key) const = 0;
  // "KEY=value" entries (Go's os.Environ).
  virtual std::vector<std::string> Environ() const = 0;
  // The value, empty when unset (Go's os.Getenv).
  std::string Getenv(std::string_view key) const { return LookupEnv(key).value_or(""); }
};

// The real process environment (read only).
class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> LookupEnv(std::string_view key) const override;
  std::vector<std::string> Environ() const override;
};

// An environment held in a map, for tests and for building a child's environment.
class MapEnvironment : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars_(vars) {}
  MapEnvironment(const MapEnvironment& other) : vars_(other.Copy()) {}
  MapEnvironment& operator=(const MapEnvironment& other) {
    if (this != &other) {
      auto vars = other.Copy();
      std::lock_guard lk(mu_);
      vars_ = std::move(vars);
    }
    return *this;
  }
  // Parses "KEY=value" entries; later entries win, entries without "=" are skipped.
  static MapEnvironment FromEntries(const std::vector<std::string>& entries);

  std::optional<std::string> LookupEnv(std::string_view key) const override;
  std::vector<std::string> Environ() const override;  // Sorted by key.
  void Set(std::string key, std::string value);
  void Unset(std::string_view key);

 private:
  std::map<std::string, std::string, std::less<>> Copy() const {
    std::lock_guard lk(mu_);
    return vars_;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;
};

// Facts about the running process and its user.
class System {
 public:
  virtual ~System() = default;
  virtual const Environment& Env() const = 0;
  // $HOME; fails with "$HOME is not defined" when unset or empty (Go's os.UserHomeDir).
  virtual Result<std::string> HomeDir() const;
  // The current working folder (Go's os.Getwd).
  virtual Result<std::string> WorkingDir() const = 0;
  // The absolute path of the running program (Go's os.Executable).
  virtual Result<std::string> Executable() const = 0;
  // $TMPDIR, or "/tmp" (Go's os.TempDir).
  std::string TempDir() const;
  // $XDG_CONFIG_HOME, or $HOME/.config (Go's os.UserConfigDir); the same for the cache folder.
  Result<std::string> UserConfigDir() const;
  Result<std::string> UserCacheDir() const;
};

// The real process.
class RealSystem : public System {
 public:
  const Environment& Env() const override { return env_; }
  Result<std::string> WorkingDir() const override;
  Result<std::string> Executable() const override;
  // A shared instance.
  static RealSystem& Get();

 private:
  ProcessEnvironment env_;
};

// A system whose answers are plain fields; empty working folder or executable report errors.
class FakeSystem : public System {
 public:
  const Environment& Env() const override { return env; }
  Result<std::string> WorkingDir() const override;
  Result<std::string> Executable() const override;

  MapEnvironment env;
  std::string working_dir;
  std::string executable;
};

// Waits for a while unless the context ends first.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Ok after `d`, or the context's error when it ended first (SleepContext).
  virtual Status Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

class RealSleeper : public Sleeper {
 public:
  Status Sleep(const Context& ctx, std::chrono::nanoseconds d) override;
  static RealSleeper& Get();
};

// Returns at once and records each requested duration; a context that has ended fails as with
// the real sleeper. Thread-safe.
class FakeSleeper : public Sleeper {
 public:
  Status Sleep(const Context& ctx, std::chrono::nanoseconds d) override;
  std::vector<std::chrono::nanoseconds> Sleeps() const;
  std::chrono::nanoseconds Total() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// A source of (non-cryptographic) random numbers, for jitter, shuffles and sampling. For keys
// and tokens use the cryptographic bytes of hash.h instead.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // 64 uniformly random bits.
  virtual uint64_t Uint64() = 0;
  // Uniform in [0, n); n must be positive (0 returns 0).
  uint64_t IntN(uint64_t n);
  // Uniform in [0, 1).
  double Float64();
};

// Seeded from the operating system; thread-safe.
class RealRandom : public RandomSource {
 public:
  RealRandom();
  uint64_t Uint64() override;
  static RealRandom& Get();

 private:
  std::mutex mu_;
  uint64_t state_;
};

// A deterministic sequence from a seed (SplitMix64); thread-safe.
class SeededRandom : public RandomSource {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  uint64_t Uint64() override;

 private:
  std::mutex mu_;
  uint64_t state_;
};

}  // namespace tessivane::base
