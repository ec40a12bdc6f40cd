// Naming one module of a package from another: the import specifiers by which a file can be
// imported, best first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // Points relative import specifiers ("./x", "../x") of `code`, written in `testFile`, that
  // name no existing module at one of `sources` whose name (without its source extension) is
  // the specifier's last element: the code and whether anything changed. All paths are
  // relative to the package root; other specifiers are left as written.
  std::pair<std::string, bool> RewriteUnresolvedImports(const std::string& testFile,
                                                        const std::string& code,
                                                        const std::vector<std::string>& sources);

 private:
  const std::map<std::string, std::string>& packageAliases();

  modulecontext::Context ctx_;
  std::optional<std::map<std::string, std::string>> aliases_;
};

Resolver NewResolver(modulecontext::Context ctx);

namespace detail {
// The module specifiers of JavaScript/TypeScript code: the offset and length of each quoted text
// after "from", "import", "require(", "import(" or a "mock(" call.
std::vector<std::pair<size_t, size_t>> importSpecifiers(std::string_view code);
std::string stripSourceExt(const std::string& path);
std::string aliasSpecifier(const std::map<std::string, std::string>& aliases,
                           const std::string& target);
}  // namespace detail

}  // namespace tessivane::moduleresolve
