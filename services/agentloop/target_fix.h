// The prompt material of a rule-fix run: which rules it targets, where they apply, what the judge
// last said, the source the judge read when the run started, the neighbouring rules that must keep
// passing, and the note that asks the agent to re-check the rule before it finishes.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/core/vocabulary.h"

namespace tessivane::data {
class ContractChecksRepo;
}

namespace tessivane::services {

class ContractChecksService;

// The window of a rule's scope read from a copy of the project.
struct targetScopeWindow {
  std::string Numbered;  // each line "%4d| %s\n"
  int64_t FirstLine = 0, LastLine = 0;
  std::string Language;  // "unknown" when not recognised
  std::string SymbolName, SymbolKind;
  int64_t SymbolFirstLine = 0, SymbolLastLine = 0;
};
base::Result<targetScopeWindow> readTargetScopeWindow(const std::string& folder,
                                                      std::string_view scope_type,
                                                      std::string_view scope_id,
                                                      std::string_view file_path);

// What the target-fix context reads of the swarm service: its contract-checks service (whose
// repository may be absent).
struct SwarmService {
  std::shared_ptr<ContractChecksService> checks;

  std::string targetFixContextBlock(const std::string& folder,
                                    const std::optional<core::TargetRuleFixBinding>& b) const;
  std::string targetFixSection(const std::string& folder, const std::set<std::string>& targets,
                               const core::TargetRuleFixContract& c) const;
  std::pair<std::string, std::string> targetFixLatestVerdict(
      const core::TargetRuleFixContract& c) const;
  std::string targetFixSiblings(const std::set<std::string>& targets,
                                const core::TargetRuleFixContract& c) const;

 private:
  data::ContractChecksRepo* repo() const;
};

std::optional<std::vector<core::TargetRuleFixContract>> loopTargetFixTargetsForRun(
    const std::optional<core::TargetRuleFixBinding>& b);
std::string targetFixWhere(const base::Error* window_err, const core::TargetRuleFixContract& c,
                           const targetScopeWindow& w);
std::string targetFixWhereFile(const core::TargetRuleFixContract& c);
std::pair<std::string, int> targetFixSourceExcerpt(std::string_view numbered);
std::string targetFixFence(std::string_view text);
std::string targetFixOneLine(std::string_view text, size_t limit);
std::string targetFixClip(std::string_view text, size_t limit);
std::string targetFixCheckToolNote(bool workspace_changed);

}  // namespace tessivane::services
