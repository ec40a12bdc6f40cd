// The user's answers to the placeholder classification of functions
// (`verify_placeholder_overrides`): kept apart from `verify_functions`, which every indexing pass
// rewrites whole, and joined into every function record read.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/data/project_pool.h"

namespace tessivane::data {

struct PlaceholderOverride {
  std::string ProjectRoot;
  std::string SymbolID;
  std::string FilePath;
  std::string QualifiedName;
  std::string Verdict;  // "placeholder" or "implemented"
  std::string Note;
  std::string UpdatedAt;

  bool operator==(const PlaceholderOverride&) const = default;
  base::OrderedJson ToJSON() const;
};

inline constexpr std::string_view kPlaceholderVerdictPlaceholder = "placeholder";
inline constexpr std::string_view kPlaceholderVerdictImplemented = "implemented";

class VerifyPlaceholderOverridesRepo {
 public:
  explicit VerifyPlaceholderOverridesRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}

  base::Status Set(std::string_view root, const PlaceholderOverride& o) const;
  base::Status Clear(std::string_view root, std::string_view symbolID) const;
  struct Found {
    PlaceholderOverride Override;
    bool Found = false;
  };
  base::Result<Found> Get(std::string_view root, std::string_view symbolID) const;
  base::Result<std::map<std::string, PlaceholderOverride>> ForFile(std::string_view root,
                                                                   std::string_view filePath) const;
  base::Result<std::map<std::string, PlaceholderOverride>> ForRoot(std::string_view root) const;

 private:
  base::Result<std::map<std::string, PlaceholderOverride>> query(std::string_view root,
                                                                 std::string_view sql,
                                                                 const SqlArgs& args) const;
  ProjectPoolPtr pool_;
};

// The class that takes the stored one's place: "implemented" clears it, "placeholder" makes it
// "declared"; the flag says whether a verdict applied.
std::pair<std::string, bool> EffectivePlaceholder(std::string_view placeholderClass,
                                                  std::string_view verdict);

}  // namespace tessivane::data
