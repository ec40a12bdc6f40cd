// The failure ledger: the bounded record of a flow run's failures on the blackboard.
#include "internal/agentloop/compact.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/flow_run.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr size_t kLedgerLimit = 4000;
constexpr size_t kHalf = 2000;
constexpr std::string_view kMarker = "--- attempt ";
constexpr std::string_view kElided = "…(earlier failures elided)…";
constexpr std::string_view kMiddle = "\n…(middle elided)…\n";

std::string CutMiddle(std::string_view text) {
  return std::string(text.substr(0, kHalf)) + std::string(kMiddle) +
         std::string(text.substr(text.size() - kHalf));
}

}  // namespace

std::vector<std::string> splitFailureLedgerBlocks(std::string_view ledger) {
  std::vector<std::string> out;
  size_t pos = ledger.find(kMarker);
  while (pos != std::string_view::npos) {
    size_t next = ledger.find(kMarker, pos + kMarker.size());
    std::string_view block =
        ledger.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    while (!block.empty() && block.back() == '\n') block.remove_suffix(1);
    out.emplace_back(block);
    pos = next;
  }
  return out;
}

std::string boundFailureLedger(std::string_view ledger) {
  if (ledger.size() <= kLedgerLimit) return std::string(ledger);
  auto blocks = splitFailureLedgerBlocks(ledger);
  const std::string head = std::string(kElided) + "\n";
  if (blocks.size() < 2) return head + CutMiddle(ledger);
  size_t total = 0;
  size_t first = blocks.size() - 1;
  total += blocks.back().size() + 1;
  while (first > 0 && total + blocks[first - 1].size() + 1 <= kLedgerLimit) {
    total += blocks[first - 1].size() + 1;
    --first;
  }
  std::vector<std::string> kept(blocks.begin() + static_cast<long>(first), blocks.end());
  if (kept.size() == 1 && kept[0].size() > kLedgerLimit) kept[0] = CutMiddle(kept[0]);
  return head + base::Join(std::span<const std::string>(kept), "\n");
}

void Engine::appendFailureLedger(const std::string& node_id, const std::string& failure) {
  const auto cur = BlackboardValue("flow:failures");
  const std::string old = cur.is_string() ? cur.get<std::string>() : "";
  const int64_t attempt = lenientInt(BlackboardValue("flow:failure_attempts")) + 1;
  SetBlackboard("flow:failure_attempts", attempt);
  const std::string text(base::TrimSpace(failure));
  auto [hash, seen] = recordFailureHash(node_id, text);
  SetBlackboard("flow:last_failure_hash", node_id + "|" + hash);
  std::string body = text;
  if (seen >= 2) {
    emit({.Type = "repeat_failure",
          .NodeID = node_id,
          .Detail = "same normalized failure seen " + std::to_string(seen) + "× (hash " +
                    hash.substr(0, 8) + ")"});
    body = "REPEAT FAILURE (seen " + std::to_string(seen) +
           "×): a previous attempt hit this exact failure — repeating the approach WILL fail "
           "again; change the approach, not just the retry.\n" +
           text;
  }
  const std::string block =
      "--- attempt " + std::to_string(attempt) + " · " + node_id + " ---\n" + body;
  const std::string next = old.empty() ? block : old + "\n" + block;
  SetBlackboard("flow:failures", boundFailureLedger(next));
  SetBlackboard(promptProjectionKey("flow:failures"), "");
}

}  // namespace tessivane::agentloop
