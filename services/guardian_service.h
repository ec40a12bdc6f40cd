// The guardian service's local model gateway: the one long-lived gateway on a loopback listener,
// and the approval gate that answers the gateway's questions about flagged requests (at once from
// the stored enforcement mode, or by asking a decider within a time limit).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/system.h"
#include "internal/guardiangateway/server.h"
#include "internal/guardiangateway/trace_store.h"

namespace tessivane::services {

// How flagged requests of a kind are decided: "allow", "block" or "ask".
struct GatewayEnforcement {
  std::string MaliciousCommands;
  std::string Secrets;

  // The mode of a kind ("malicious_commands" or "secrets"): the stored value when it is exactly
  // "allow" or "block", else "ask".
  std::string Mode(std::string_view kind) const;
  // A copy with the kind's mode set ("allow", "block", anything else "ask").
  GatewayEnforcement WithMode(std::string_view kind, std::string_view mode) const;
};

// The local gateway's settings of the guardian configuration, with their defaults applied.
struct GatewaySettings {
  bool Enabled = false;
  std::string ListenAddress;
  std::string APIKey;
  std::string APIKeyLabel;
  std::string UserID;
  std::string UserEmail;
  std::string UserName;
  std::string TeamID;
  std::string Repository;
  std::string DefaultWorkingDirectory;
  std::string TraceDBPath;
  std::string MemoryFile;
  GatewayEnforcement Enforcement;
};

// The provider the gateway forwards to.
struct GatewayUpstream {
  std::string BaseURL;
  std::string APIKey;
  std::string Model;  // the model name sent upstream
  std::string ProviderName;
};

// The part of the guardian configuration the gateway's owner reads and writes.
class GatewayConfigSource {
 public:
  virtual ~GatewayConfigSource() = default;
  virtual base::Result<GatewaySettings> EffectiveGatewaySettings() = 0;
  virtual base::Status SaveGatewaySettings(const GatewaySettings& settings) = 0;
  // The configured provider and model for these settings, or an error when none is usable.
  virtual base::Result<GatewayUpstream> ResolveGatewayUpstream(const GatewaySettings& settings) = 0;
};

// One pending question. JSON: "id", "traceId", "kind", "title", "reasons", "preview",
// "repository", "actor", "model" (the last four left out when empty), "createdAt".
struct GatewayApproval {
  std::string ID;
  guardiangateway::ApprovalRequest Request;
  base::Time CreatedAt{};
};

base::OrderedJson GatewayApprovalJSON(const GatewayApproval& a);

// Answers questions whose kind is set to "ask" (a person, through the user interface). Decide
// must return once its context ends; no answer (nullopt) refuses the request once.
class ApprovalDecider {
 public:
  virtual ~ApprovalDecider() = default;
  virtual std::optional<guardiangateway::ApprovalDecision> Decide(
      const base::Context& ctx, const GatewayApproval& approval) = 0;
};

// Receives user-interface events ("guardian:approval-request", "guardian:approval-resolved").
using EventSink = std::function<void(const std::string& name, const base::OrderedJson& payload)>;

struct SignedInUser {
  std::string ID;
  std::string Email;
  std::string Name;
};

struct GuardianServiceOptions {
  std::shared_ptr<GatewayConfigSource> Config;
  std::shared_ptr<ApprovalDecider> Decider;  // none: "ask" questions time out as refused
  EventSink Events;
  std::function<std::optional<SignedInUser>()> CurrentUser;
  std::chrono::milliseconds ApprovalTimeout{300000};
  const base::Environment* Env = nullptr;  // the process environment when null
};

class GuardianService : public guardiangateway::ApprovalGate {
 public:
  explicit GuardianService(GuardianServiceOptions options);
  ~GuardianService() override;  // stops the gateway, waits for running deciders

  guardiangateway::ApprovalDecision RequestApproval(
      const base::Context& ctx, const guardiangateway::ApprovalRequest& request) override;

  // Starts the long-lived gateway once (later calls return the running one's address):
  // generates and saves a key when none is set, and serves on the configured loopback address.
  // Returns the gateway's base address ("http://127.0.0.1:<port>").
  base::Result<std::string> StartLocalGateway();

  // The service's one trace store for gateway calls.
  std::shared_ptr<guardiangateway::TraceStore> sharedTraceStore();

 private:
  void emit(const std::string& name, const base::OrderedJson& payload);

  GuardianServiceOptions options_;
  std::atomic<uint64_t> approvalSeq_{0};
  std::mutex tracesMu_;
  std::shared_ptr<guardiangateway::TraceStore> traces_;
  std::mutex gatewayMu_;
  std::unique_ptr<base::HttpServer> http_;
  std::shared_ptr<guardiangateway::Server> gateway_;
  std::string address_;
  base::WaitGroup deciders_;
};

// "tsv_" and 64 lower-case hexadecimal digits of 32 bytes from the system's cryptographic random
// source.
std::string GenerateGatewayAPIKey();

// The address the gateway listens on: TESSIVANE_GATEWAY_LISTEN when set, else the configured
// address; the old fixed port "127.0.0.1:8787" and an empty address pick a free loopback port.
std::string gatewayListenAddress(const base::Environment& env, std::string_view configured);

}  // namespace tessivane::services
