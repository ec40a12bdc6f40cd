// A project's TypeScript or JavaScript configuration (tsconfig.json / jsconfig.json): its
// compiler options, base URL and path map.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::typescriptproject {

struct Config {
  std::string Path;  // file name of the configuration ("tsconfig.json" or "jsconfig.json")
  std::string Dir;   // cleaned folder
  std::string Raw;
  std::string BaseURL = ".";
  std::map<std::string, std::vector<std::string>> Paths;
};

struct Loaded {
  Config config;
  bool found = false;
};

// tsconfig.json, else jsconfig.json, in `dir`. Neither present: not found, no error.
base::Result<Loaded> LoadConfig(const std::string& dir);
// LoadConfig of each folder from `start` up to `stop`, nearest first; the first error or the
// first configuration found ends the search.
base::Result<Loaded> LoadConfigNearest(const std::string& start, const std::string& stop);

namespace detail {
std::map<std::string, std::vector<std::string>> readPaths(const base::Json& value);
}

}  // namespace tessivane::typescriptproject
