// Where a source file sits in a project: its project and package roots, its language, and the
// import aliases of its package.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/typescriptproject/typescriptproject.h"

namespace tessivane::modulecontext {

struct Context {
  std::string ProjectRoot;
  std::string PackageRoot;
  std::string FileRel;
  std::string FileRelInPackage;
  std::string Language;
  std::string Toolchain;
  std::vector<std::string> FrameworkIDs;

  // Alias prefix -> target folder relative to the package root, from the nearest tsconfig.json
  // or jsconfig.json between the package root and the project root.
  std::map<std::string, std::string> Aliases() const;
};

// The module context of `file` (relative to `projectRoot`): the package root is the nearest
// folder from the file's folder up to the project root that holds a package or module file
// ("package.json", "go.mod", "pyproject.toml", ...), else the project root. Fails for an empty,
// absolute or climbing path.
base::Result<Context> Resolve(std::string_view projectRoot, std::string_view file);

// The alias map of a configuration, targets relative to the configuration's folder.
std::map<std::string, std::string> AliasesFromConfig(const typescriptproject::Config& cfg);

}  // namespace tessivane::modulecontext
