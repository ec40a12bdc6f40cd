// The local model gateway: an HTTP handler that speaks the OpenAI-compatible chat-completions and
// model-listing interface to coding agents, guards every chat request (authentication, trace,
// policy, approvals, injected context) before it goes upstream, and serves the traces.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/http_server.h"
#include "internal/base/json.h"
#include "internal/guardiangateway/controls.h"
#include "internal/guardiangateway/policy.h"
#include "internal/guardiangateway/provider.h"
#include "internal/guardiangateway/trace_store.h"
#include "internal/guardiangateway/wire.h"

namespace tessivane::guardiangateway {

// What the gateway asks a person about one flagged finding. JSON: "traceId", "kind", "title",
// "reasons", "preview", "repository", "actor", "model" (the last four left out when empty).
struct ApprovalRequest {
  std::string TraceID;
  std::string Kind;
  std::string Title;
  std::vector<std::string> Reasons;
  std::string Preview;
  std::string Repository;
  std::string Actor;
  std::string Model;
};

base::OrderedJson ApprovalRequestJSON(const ApprovalRequest& r);

// JSON: "allow", "scope" ("once", "always", as the approval side reports it).
struct ApprovalDecision {
  bool Allow = false;
  std::string Scope;
};

class ApprovalGate {
 public:
  virtual ~ApprovalGate() = default;
  // May block until decided; must return once `ctx` ends (the client went away).
  virtual ApprovalDecision RequestApproval(const base::Context& ctx,
                                           const ApprovalRequest& request) = 0;
};

struct ServerOptions {
  std::shared_ptr<guardiangateway::Provider> Provider;
  std::shared_ptr<PolicyEngine> Policy;
  std::shared_ptr<ApprovalGate> Approvals;
  std::shared_ptr<TraceStore> Traces;
  std::string TraceDBPath;  // the SQLite trace archive
  std::shared_ptr<MemoryProvider> Memory;
  std::string APIKey;
  std::string APIKeyLabel;
  std::string GatewayUserID;
  std::string GatewayUserEmail;
  std::string GatewayUserName;
  std::string GatewayTeamID;
  std::string Model;
  std::string ProviderName;
  std::string DefaultRepository;
  std::string DefaultWorkingDirectory;
};

class Server {
 public:
  explicit Server(ServerOptions options);

  // Serves one request; may be called concurrently.
  void ServeHTTP(base::ResponseWriter& w, const base::ServerRequest& r);

  std::vector<TraceEvent> TraceEvents(const std::string& trace_id) const;
  std::vector<TraceEvent> RecentTraceEvents(int count) const;

  const std::string& providerName() const { return providerName_; }
  const std::shared_ptr<TraceStore>& traces() const { return traces_; }

 private:
  struct actor {
    std::string id, email, name, team, key_label;
  };
  bool authorize(const base::ServerRequest& r, actor& who) const;
  bool checkKeyed(base::ResponseWriter& w, const base::ServerRequest& r, const char* method,
                  actor& who) const;
  void handleModels(base::ResponseWriter& w, const base::ServerRequest& r);
  void handleRecentTraces(base::ResponseWriter& w, const base::ServerRequest& r);
  void handleTrace(base::ResponseWriter& w, const base::ServerRequest& r);
  void handleEvents(base::ResponseWriter& w, const base::ServerRequest& r);
  void handleChatCompletions(base::ResponseWriter& w, const base::ServerRequest& r);
  bool resolveFlaggedRequest(const base::Context& ctx, const std::string& trace_id,
                             const TraceEmitter& emit, const base::Json& request_metadata,
                             const PolicyDecision& decision);
  void handleStreamingChat(base::ResponseWriter& w, const base::ServerRequest& r,
                           const std::string& trace_id, const TraceEmitter& emit,
                           base::Json& body, bool trace_frames,
                           const base::Json& forward_metadata);
  std::vector<MemorySnippet> retrieveMemoryContext(const base::Context& ctx,
                                                   const ChatCompletionRequest& req,
                                                   const TraceEmitter& emit);
  RepositoryContext requestRepositoryContext(const base::ServerRequest& r) const;
  void noteDiscoveredRepository(const RepositoryContext& rc);

  std::shared_ptr<guardiangateway::Provider> provider_;
  std::shared_ptr<PolicyEngine> policy_;
  std::shared_ptr<ApprovalGate> approvals_;
  std::shared_ptr<TraceStore> traces_;
  std::shared_ptr<MemoryProvider> memory_;
  std::string apiKey_;
  std::string apiKeyLabel_;
  std::string gatewayUserID_;
  std::string gatewayUserEmail_;
  std::string gatewayUserName_;
  std::string gatewayTeamID_;
  std::string model_;
  std::string providerName_;
  std::string defaultRepository_;
  std::string defaultWorkingDirectory_;
  mutable std::shared_mutex repositoryMu_;
  std::string discoveredRepository_;
  std::string discoveredWorkingDir_;
};

std::shared_ptr<Server> NewServer(ServerOptions options);

// The provider name a base address suggests ("anthropic", "openai", "local", ...).
std::string inferProviderName(const std::shared_ptr<Provider>& provider);

// The data of one upstream stream event as it is sent on, with tool-call function names that are
// not strings (null) made empty strings.
std::string NormalizeOpenAIStreamChunk(std::string_view data);
// A normalised deep copy of a decoded chat completion.
base::Json NormalizeOpenAIResponseMap(const base::Json& answer);

// Helpers shared by the gateway's routes.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
std::string stringValue(const base::Json& obj, std::initializer_list<const char*> keys);
base::Json cloneRequestMap(const base::Json& obj);

}  // namespace tessivane::guardiangateway
