// Prompt projections of blackboard values, the context digest of the failure ledger, the
// compaction node and compaction under context pressure.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/llm_router.h"
#include "internal/base/context.h"

namespace tessivane::agentloop {

struct DigestFailure {
  std::string Node;
  std::string Evidence;
  int Count = 0;
  bool Repeat = false;
  int order = 0;
};

struct ContextDigest {
  std::vector<DigestFailure> Failures;
  std::string Newest;
  std::vector<std::string> Files;
  std::vector<std::string> Gates;
  std::vector<std::string> Learned;
  std::vector<std::string> Forward;

  std::string Render() const;
};

std::string promptProjectionKey(std::string_view key);
std::string headTailClamp(std::string_view text, int64_t head, int64_t tail);
std::string compactPromptOutputKey(std::string_view node_id, std::string_view key);
std::vector<std::string> compactPromptOutputKeys(const nlohmann::json& blackboard,
                                                 std::string_view node_id,
                                                 const std::vector<std::string>& list,
                                                 std::string_view single);
// The failure ledger cut into its blocks, each starting at "--- attempt ".
std::vector<std::string> splitFailureLedgerBlocks(std::string_view ledger);
ContextDigest BuildContextDigest(std::string_view ledger);
std::pair<std::string, std::string> parseFailureBlock(std::string_view block);
std::pair<bool, std::string> liftRepeatStamp(std::string_view evidence);
std::string singleLine(std::string_view text);
ContextDigest DistillContextDigest(const base::Context& ctx, const std::shared_ptr<LLM>& model,
                                   ContextDigest digest);
std::vector<std::string> boundDistilledItems(const std::vector<std::string>& items);
std::string extractJSONObject(std::string_view text);

}  // namespace tessivane::agentloop
