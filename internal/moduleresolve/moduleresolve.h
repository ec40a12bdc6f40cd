// Naming one module of a package from another: the import specifiers by which a file can be
// imported, best first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/modulecontext/modulecontext.h"

namespace tessivane::moduleresolve {

class Resolver {
 public:
  explicit Resolver(modulecontext::Context ctx);
  // The distinct specifiers by which `importer` (may be empty) can import `target`, both
  // relative to the package root: the alias form, the relative path, the package path.
  std::vector<std::string> CanonicalSpecifiers(const std::string& importer,
                                               const std::string& target);
  // Whether the package-relative path exists and is not a folder.
  bool FileExists(const std::string& rel) const;

 private:
  const std::map<std::string, std::string>& packageAliases();

  modulecontext::Context ctx_;
  std::optional<std::map<std::string, std::string>> aliases_;
};

Resolver NewResolver(modulecontext::Context ctx);

namespace detail {
std::string stripSourceExt(const std::string& path);
std::string aliasSpecifier(const std::map<std::string, std::string>& aliases,
                           const std::string& target);
}  // namespace detail

}  // namespace tessivane::moduleresolve
