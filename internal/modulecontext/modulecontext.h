// Where a source file sits in a project: its project and package roots, its language, and the
// import aliases of its package.
#pragma once

#include <map>
#include <string>
#include <vector>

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

// The alias map of a configuration, targets relative to the configuration's folder.
std::map<std::string, std::string> AliasesFromConfig(const typescriptproject::Config& cfg);

}  // namespace tessivane::modulecontext
