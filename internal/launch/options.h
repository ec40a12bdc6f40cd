// What the launch operations take from their surroundings; the defaults serve the real process.
#pragma once

#include <chrono>
#include <string>

#include "internal/hostpath/hostpath.h"

namespace tessivane::launch {

struct Options {
  // Effective PATH, project command environment and the program's own environment (through its
  // prober's system). Null: hostpath::Resolver::Default().
  hostpath::Resolver* resolver = nullptr;
  // Private folder for development-server logs. Empty: "dev-servers" in the logs folder.
  std::string log_dir;
  // Time limit of a dependency installation.
  std::chrono::nanoseconds install_timeout = std::chrono::seconds(300);

  hostpath::Resolver& Resolver() const {
    return resolver ? *resolver : hostpath::Resolver::Default();
  }
  // The program's own environment.
  std::vector<std::string> Environ() const;
};

}  // namespace tessivane::launch
