// Model access of verification: the verifier model client over the guardian, the process-wide
// verifier fleet gate shared with the rule judges, the function oracle of a pass, and the
// training-capture profile (never enabled in this program).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/guardian/guardian.h"
#include "internal/llm/llm.h"
#include "internal/verify/oracle/oracle.h"
#include "internal/verify/sftcapture/sftcapture.h"
#include "internal/verify/types.h"

namespace tessivane::services {

// ---- Fleet gate
// ----------------------------------------------------------------------------------

// Takes one slot of the process-wide verifier fleet: a release function (safe to call more than
// once) or the context's error. Waits while the slots in flight have reached the limit.
base::Result<std::function<void()>> acquireVerifierFleetSlot(const base::Context& ctx);
// Installs the function that gives the fleet limit; returns the function that restores the one
// it replaced. The limit function runs under the gate's lock: it must not block.
std::function<void()> setVerifierFleetLimit(std::function<int()> limit);
// Installs a fixed limit.
void setVerifierFleetLimit(int n);
// The limit in force: the installed value when positive, else the resolved oracle concurrency;
// at most 128.
int verifierFleetLimit();

// TESSIVANE_VERIFY_ORACLE_CONCURRENCY when it holds 1 to 128, else 100.
int resolvedOracleConcurrency();
// The variable trimmed and read as a decimal integer; `def` when unset, unreadable or below 1;
// `max` when a positive `max` is exceeded.
int verifyEnvInt(std::string_view name, int def, int max);
int verifyMaxTokensFor(const verify::LLMRequest& req);
bool rejectsThinkingControls(const base::Error& err);

// ---- Capture profile
// -------------------------------------------------------------------------------

struct SFTCaptureProfile {
  bool Enabled = false;
  std::string Model;
  double Temperature = 0;
  int Thinking = 0;
  int MaxTokens = 0;
  std::string PromptVersion;
  std::string Repo;
  std::string RepoRoot;
  std::shared_ptr<verify::sftcapture::Sink> Sink;
};

SFTCaptureProfile CurrentSFTCaptureProfile();

// The records of one model turn; each is appended only while the profile is enabled and has a
// sink, and an append failure is ignored.
verify::sftcapture::Record sftCaptureOracleRecord(const SFTCaptureProfile& p,
                                                  std::string_view purpose, std::string_view system,
                                                  std::string_view prompt, std::string_view reply,
                                                  std::string_view reasoning,
                                                  std::string_view symbol,
                                                  std::string_view servedModel, double temperature);
verify::sftcapture::Record sftCaptureJudgeRecord(const SFTCaptureProfile& p,
                                                 std::string_view system, std::string_view user,
                                                 std::string_view reply, std::string_view reasoning,
                                                 std::string_view servedModel,
                                                 const std::vector<llm::JudgeResult>& verdicts,
                                                 std::string_view file, double temperature);
void appendSFTCaptureOracleRecord(std::string_view purpose, std::string_view system,
                                  std::string_view prompt, std::string_view reply,
                                  std::string_view reasoning, std::string_view symbol,
                                  std::string_view servedModel, double temperature);
void appendSFTCaptureJudgeRecord(std::string_view system, std::string_view user,
                                 std::string_view reply, std::string_view reasoning,
                                 std::string_view servedModel,
                                 const std::vector<llm::JudgeResult>& verdicts,
                                 std::string_view file, double temperature);

namespace detail {
// The number of slot requests waiting at the fleet gate.
int verifierFleetWaitersForTesting();
// Replaces the process-wide capture profile; for tests only (the program never enables capture).
void setSFTCaptureProfileForTesting(SFTCaptureProfile p);
}  // namespace detail

// ---- Verifier model client
// -----------------------------------------------------------------------

// The model door of verification: the guardian's chat call.
class ChatDoor {
 public:
  virtual ~ChatDoor() = default;
  virtual base::Result<guardian::ChatResponse> Chat(const base::Context& ctx,
                                                    const guardian::ChatRequest& req) = 0;
};

// The guardian as a chat door.
std::shared_ptr<ChatDoor> GuardianChatDoor(std::shared_ptr<guardian::Guardian> g);

class guardianVerifyLLM : public verify::LLMClient {
 public:
  // `providerGate` bounds the provider calls of every client that shares it; without one the
  // client gets its own of 128.
  guardianVerifyLLM(std::shared_ptr<ChatDoor> g, std::string modelID,
                    std::chrono::milliseconds timeout = std::chrono::seconds(240),
                    std::shared_ptr<base::Semaphore> providerGate = nullptr);

  base::Result<verify::LLMResponse> Complete(const base::Context& ctx,
                                             const verify::LLMRequest& req) override;
  // A copy with the same door, model, time-out and provider gate and its own gate of `n` calls
  // (the resolved oracle concurrency when `n` is 0 or less).
  std::shared_ptr<guardianVerifyLLM> withVerifyConcurrency(int n) const;

  const std::string& modelID() const { return modelID_; }
  const std::shared_ptr<base::Semaphore>& providerGate() const { return providerGate_; }

 private:
  std::shared_ptr<ChatDoor> g_;
  std::string modelID_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<base::Semaphore> providerGate_;
  std::shared_ptr<base::Semaphore> gate_;
};

// TESSIVANE_VERIFY_JUDGE_MAX_TOKENS, default 512.
int verifyJudgeMaxTokens();

// The function oracle of one pass: the client, the verifier model as tag, and the model's prompt
// byte budget for the judge's reply size as message budget.
std::shared_ptr<verify::oracle::Oracle> NewPassOracle(std::shared_ptr<verify::LLMClient> client,
                                                      std::string_view modelID);

}  // namespace tessivane::services
