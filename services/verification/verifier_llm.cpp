#include "services/verification/verifier_llm.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "internal/base/strings.h"
#include "internal/guardian/audit/audit.h"

namespace tessivane::services {

// ---- Fleet gate
// ----------------------------------------------------------------------------------

namespace {

struct fleetGate {
  std::mutex mu;
  int inflight = 0;
  int waiting = 0;  // requests parked until a slot frees or the limit rises
  std::function<int()> limitFn;
  std::shared_ptr<base::Channel<int>> wake = std::make_shared<base::Channel<int>>(0);

  int limitLocked() {
    int n = limitFn ? limitFn() : 0;
    if (n <= 0) n = resolvedOracleConcurrency();
    return std::min(n, 128);
  }
  void nudgeLocked() {
    wake->Close();
    wake = std::make_shared<base::Channel<int>>(0);
  }
  void release() {
    std::lock_guard lock(mu);
    --inflight;
    nudgeLocked();
  }
};

fleetGate& verifierFleet() {
  static fleetGate* g = new fleetGate();
  return *g;
}

std::shared_mutex& verifierFleetMu() {
  static std::shared_mutex* m = new std::shared_mutex();
  return *m;
}

}  // namespace

int resolvedOracleConcurrency() {
  const char* v = std::getenv("TESSIVANE_VERIFY_ORACLE_CONCURRENCY");
  if (!v) return 100;
  std::string_view s = base::TrimSpace(v);
  int n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size() || n < 1 || n > 128) return 100;
  return n;
}

int verifyEnvInt(std::string_view name, int def, int max) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return def;
  std::string_view s = base::TrimSpace(v);
  long long n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || n < 1) return def;
  if (max > 0 && n > max) return max;
  if (n > INT32_MAX) return INT32_MAX;
  return static_cast<int>(n);
}

int verifyMaxTokensFor(const verify::LLMRequest& req) {
  if (req.MaxTokens > 0) return static_cast<int>(req.MaxTokens);
  if (req.Purpose == "verify") return verifyEnvInt("TESSIVANE_VERIFY_CONFIRM_MAX_TOKENS", 2048, 0);
  return verifyJudgeMaxTokens();
}

int verifyJudgeMaxTokens() {
  return verifyEnvInt("TESSIVANE_VERIFY_JUDGE_MAX_TOKENS", 512, 0);
}

bool rejectsThinkingControls(const base::Error& err) {
  std::string text = err.message();
  return text.find("chat_template_kwargs") != std::string::npos ||
         text.find("thinking_token_budget") != std::string::npos;
}

int verifierFleetLimit() {
  fleetGate& g = verifierFleet();
  std::lock_guard lock(g.mu);
  return g.limitLocked();
}

base::Result<std::function<void()>> acquireVerifierFleetSlot(const base::Context& ctx) {
  fleetGate* g;
  {
    std::shared_lock read(verifierFleetMu());
    g = &verifierFleet();
  }
  for (;;) {
    std::shared_ptr<base::Channel<int>> wake;
    {
      std::lock_guard lock(g->mu);
      if (g->inflight < g->limitLocked()) {
        ++g->inflight;
        auto once = std::make_shared<std::once_flag>();
        return std::function<void()>([g, once] { std::call_once(*once, [g] { g->release(); }); });
      }
      wake = g->wake;
      ++g->waiting;
    }
    auto r = wake->Recv(ctx);
    {
      std::lock_guard lock(g->mu);
      --g->waiting;
    }
    if (!r && !base::Is(r.error(), base::ChannelClosed())) return base::Fail(r.error());
  }
}

std::function<void()> setVerifierFleetLimit(std::function<int()> limit) {
  std::unique_lock write(verifierFleetMu());
  fleetGate& g = verifierFleet();
  std::lock_guard lock(g.mu);
  std::function<int()> previous = std::move(g.limitFn);
  g.limitFn = std::move(limit);
  g.nudgeLocked();
  return [previous] {
    std::unique_lock w(verifierFleetMu());
    fleetGate& f = verifierFleet();
    std::lock_guard l(f.mu);
    f.limitFn = previous;
    f.nudgeLocked();
  };
}

int detail::verifierFleetWaitersForTesting() {
  fleetGate& g = verifierFleet();
  std::lock_guard lock(g.mu);
  return g.waiting;
}

void setVerifierFleetLimit(int n) {
  setVerifierFleetLimit(std::function<int()>([n] { return n; }));
}

// ---- Capture profile
// -------------------------------------------------------------------------------

namespace {
std::shared_mutex& sftCaptureMu() {
  static std::shared_mutex* m = new std::shared_mutex();
  return *m;
}
SFTCaptureProfile& sftCaptureProfile() {
  static SFTCaptureProfile* p = new SFTCaptureProfile();
  return *p;
}

std::string promptVersion(const SFTCaptureProfile& p) {
  return p.PromptVersion.empty() ? "verify-sft-v1" : p.PromptVersion;
}

std::vector<verify::sftcapture::Message> turnMessages(std::string_view system,
                                                      std::string_view user,
                                                      const std::string& thinking,
                                                      const std::string& answer) {
  return verify::sftcapture::MessagesFromTurn(
      system, user, verify::sftcapture::PackAssistantContent(thinking, answer));
}
}  // namespace

SFTCaptureProfile CurrentSFTCaptureProfile() {
  std::shared_lock read(sftCaptureMu());
  return sftCaptureProfile();
}

void detail::setSFTCaptureProfileForTesting(SFTCaptureProfile p) {
  std::unique_lock write(sftCaptureMu());
  sftCaptureProfile() = std::move(p);
}

verify::sftcapture::Record sftCaptureOracleRecord(
    const SFTCaptureProfile& p, std::string_view purpose, std::string_view system,
    std::string_view prompt, std::string_view reply, std::string_view reasoning,
    std::string_view symbol, std::string_view servedModel, double temperature) {
  auto [thinking, answer] = verify::sftcapture::SplitAssistantContent(reply, reasoning);
  verify::sftcapture::Record r;
  r.ID = p.Repo + "/function_oracle/" + std::string(purpose) + "/" + std::string(symbol);
  r.Task = "function_oracle";
  r.Repo = p.Repo;
  r.RepoRoot = p.RepoRoot;
  r.Symbol = symbol;
  r.Model = p.Model;
  r.ServedModel = servedModel;
  r.Temperature = temperature;
  r.PromptVersion = promptVersion(p);
  r.Messages = turnMessages(system, prompt, thinking, answer);
  r.Thinking = thinking;
  r.Completion = answer;
  return r;
}

verify::sftcapture::Record sftCaptureJudgeRecord(const SFTCaptureProfile& p,
                                                 std::string_view system, std::string_view user,
                                                 std::string_view reply, std::string_view reasoning,
                                                 std::string_view servedModel,
                                                 const std::vector<llm::JudgeResult>& verdicts,
                                                 std::string_view file, double temperature) {
  auto [thinking, answer] = verify::sftcapture::SplitAssistantContent(reply, reasoning);
  verify::sftcapture::Record r;
  r.ID = p.Repo + "/rule_judge/" + std::string(file);
  r.Task = "rule_judge";
  r.Repo = p.Repo;
  r.RepoRoot = p.RepoRoot;
  r.File = file;
  r.Model = p.Model;
  r.ServedModel = servedModel;
  r.Temperature = temperature;
  r.PromptVersion = promptVersion(p);
  r.Messages = turnMessages(system, user, thinking, answer);
  r.Thinking = thinking;
  r.Completion = answer;
  for (const llm::JudgeResult& v : verdicts) {
    verify::sftcapture::Verdict out;
    out.ID = v.ID;
    out.Pass = v.Pass;
    out.Severity = verify::sftcapture::CoerceSeverity(v.Pass, v.Severity);
    out.Why = v.Reason;
    out.Facts = v.Analysis;
    for (const llm::JudgeEvidence& e : v.Evidence) out.Evidence.push_back({e.Line, e.Quote});
    r.Verdicts.push_back(std::move(out));
  }
  return r;
}

void appendSFTCaptureOracleRecord(std::string_view purpose, std::string_view system,
                                  std::string_view prompt, std::string_view reply,
                                  std::string_view reasoning, std::string_view symbol,
                                  std::string_view servedModel, double temperature) {
  SFTCaptureProfile p = CurrentSFTCaptureProfile();
  if (!p.Enabled || !p.Sink) return;
  (void)p.Sink->Append(sftCaptureOracleRecord(p, purpose, system, prompt, reply, reasoning, symbol,
                                              servedModel, temperature));
}

void appendSFTCaptureJudgeRecord(std::string_view system, std::string_view user,
                                 std::string_view reply, std::string_view reasoning,
                                 std::string_view servedModel,
                                 const std::vector<llm::JudgeResult>& verdicts,
                                 std::string_view file, double temperature) {
  SFTCaptureProfile p = CurrentSFTCaptureProfile();
  if (!p.Enabled || !p.Sink) return;
  (void)p.Sink->Append(sftCaptureJudgeRecord(p, system, user, reply, reasoning, servedModel,
                                             verdicts, file, temperature));
}

// ---- Verifier model client
// -----------------------------------------------------------------------

namespace {

class guardianDoor : public ChatDoor {
 public:
  explicit guardianDoor(std::shared_ptr<guardian::Guardian> g) : g_(std::move(g)) {}
  base::Result<guardian::ChatResponse> Chat(const base::Context& ctx,
                                            const guardian::ChatRequest& req) override {
    return g_->Chat(ctx, req);
  }

 private:
  std::shared_ptr<guardian::Guardian> g_;
};

int64_t quarterUp(size_t bytes) {
  return static_cast<int64_t>((bytes + 3) / 4);
}

// What the background call hands back to the waiting caller.
struct callResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<guardian::ChatResponse> res = base::Fail("verify: no reply");
};

}  // namespace

std::shared_ptr<ChatDoor> GuardianChatDoor(std::shared_ptr<guardian::Guardian> g) {
  return std::make_shared<guardianDoor>(std::move(g));
}

guardianVerifyLLM::guardianVerifyLLM(std::shared_ptr<ChatDoor> g, std::string modelID,
                                     std::chrono::milliseconds timeout,
                                     std::shared_ptr<base::Semaphore> providerGate)
    : g_(std::move(g)),
      modelID_(std::move(modelID)),
      timeout_(timeout),
      providerGate_(providerGate ? std::move(providerGate)
                                 : std::make_shared<base::Semaphore>(128)) {}

std::shared_ptr<guardianVerifyLLM> guardianVerifyLLM::withVerifyConcurrency(int n) const {
  auto out = std::make_shared<guardianVerifyLLM>(*this);
  if (!out->providerGate_) out->providerGate_ = std::make_shared<base::Semaphore>(128);
  out->gate_ = std::make_shared<base::Semaphore>(n > 0 ? n : resolvedOracleConcurrency());
  return out;
}

base::Result<verify::LLMResponse> guardianVerifyLLM::Complete(const base::Context& parent,
                                                              const verify::LLMRequest& req) {
  if (!g_) return base::Fail("verify: guardian gateway not wired");
  auto timeout = timeout_.count() > 0 ? timeout_ : std::chrono::milliseconds(240000);
  auto [ctx, cancel] = base::Context::WithTimeout(parent, timeout);
  struct canceller {
    base::CancelFunc& c;
    ~canceller() { c(); }
  } cancelOnReturn{cancel};

  std::vector<llm::Message> msgs;
  if (!req.System.empty()) msgs.push_back({.Role = "system", .Content = req.System});
  msgs.push_back({.Role = "user", .Content = req.Prompt});

  SFTCaptureProfile profile = CurrentSFTCaptureProfile();
  int budget = verifyMaxTokensFor(req);
  std::string model = modelID_;
  llm::ThinkingMode thinking = llm::ThinkingOff;
  double temperature = 0;
  if (profile.Enabled) {
    if (profile.MaxTokens > 0) budget = profile.MaxTokens;
    if (!profile.Model.empty()) model = profile.Model;
    thinking =
        profile.Thinking == 0 ? llm::ThinkingOn : static_cast<llm::ThinkingMode>(profile.Thinking);
    temperature = profile.Temperature > 0 ? profile.Temperature : 0;
  }
  guardian::ChatRequest chat;
  chat.ModelID = model;
  chat.Messages = std::move(msgs);
  chat.Temperature = temperature;
  chat.TemperatureSet = true;
  chat.MaxTokens = budget;
  chat.Timeout = timeout;
  chat.Source = "verify_" + req.Purpose;
  chat.Thinking = thinking;
  chat.ContextMode = "isolated";
  chat.SkipChecks = true;

  // Admission: the client's gate, the provider gate, then a fleet slot; given back in reverse.
  std::shared_ptr<base::Semaphore> gate = gate_, providerGate = providerGate_;
  if (gate) TRY_STATUS(gate->Acquire(ctx));
  if (providerGate) {
    if (auto st = providerGate->Acquire(ctx); !st) {
      if (gate) gate->Release();
      return base::Fail(st.error());
    }
  }
  auto slot = acquireVerifierFleetSlot(ctx);
  if (!slot) {
    if (gate) gate->Release();
    if (providerGate) providerGate->Release();
    return base::Fail(slot.error());
  }

  auto result = std::make_shared<callResult>();
  std::shared_ptr<ChatDoor> door = g_;
  base::Context callCtx = guardian::audit::WithDeferredAppend(ctx);
  std::thread([door, chat, callCtx, gate, providerGate, release = *slot, result]() mutable {
    auto res = door->Chat(callCtx, chat);
    if (!res && rejectsThinkingControls(res.error())) {
      chat.Thinking = llm::ThinkingDefault;
      chat.Task = {};
      chat.ThinkingBudget = 0;
      res = door->Chat(callCtx, chat);
    }
    if (gate) gate->Release();
    if (providerGate) providerGate->Release();
    {
      std::lock_guard lock(result->mu);
      result->res = std::move(res);
      result->done = true;
    }
    result->cv.notify_all();
    release();
  }).detach();

  {
    base::ContextCallback wake(ctx, [result] {
      std::lock_guard lock(result->mu);
      result->cv.notify_all();
    });
    std::unique_lock lock(result->mu);
    result->cv.wait(lock, [&] { return result->done || ctx.Done(); });
    if (!result->done) return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
  }
  base::Result<guardian::ChatResponse> res = std::move(result->res);
  if (!res) return base::Fail(res.error());

  verify::LLMResponse out;
  out.Text = res->Content;
  out.Thinking = res->Thinking;
  out.TokensIn = res->InputTokens;
  out.TokensOut = res->OutputTokens;
  if (out.TokensIn == 0 && out.TokensOut == 0) {
    out.TokensIn = quarterUp(req.System.size()) + quarterUp(req.Prompt.size());
    out.TokensOut = quarterUp(res->Content.size());
  }
  out.Model = res->Model;
  if (profile.Enabled && profile.Sink)
    appendSFTCaptureOracleRecord(req.Purpose, req.System, req.Prompt, res->Content, res->Thinking,
                                 req.Symbol, res->Model, temperature);
  return out;
}

std::shared_ptr<verify::oracle::Oracle> NewPassOracle(std::shared_ptr<verify::LLMClient> client,
                                                      std::string_view modelID) {
  auto o = std::make_shared<verify::oracle::Oracle>();
  o->LLM = std::move(client);
  o->ModelTag = modelID;
  o->MaxMessageBytes = llm::PromptByteBudget(modelID, verifyJudgeMaxTokens());
  return o;
}

}  // namespace tessivane::services
