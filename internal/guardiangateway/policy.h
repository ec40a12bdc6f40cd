// The gateway policy: blocks requests that carry destructive or exfiltrating shell commands or a
// whole secrets file, replaces inline secret values with "XXXXX", and writes the guardian's
// system message with the engineering rules the model must follow. Pure computation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/guardiangateway/wire.h"

namespace tessivane::guardiangateway {

// Adds one event to the trace of the request being handled: phase, status, message, metadata (an
// object, or null).
using TraceEmitter =
    std::function<void(const std::string&, const std::string&, const std::string&, base::Json)>;

// One engineering rule shown to the model.
struct Rule {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Severity;
};

// One finding that a person may overrule. JSON: "kind", "title", "reasons", "preview".
struct PolicyViolation {
  std::string Kind;
  std::string Title;
  std::vector<std::string> Reasons;
  std::string Preview;
};

// One kind of replaced secret. JSON: "kind", "description", "count".
struct Redaction {
  std::string Kind;
  std::string Description;
  int Count = 0;
};

struct PolicyDecision {
  bool Allowed = true;
  std::vector<std::string> BlockedReasons;
  std::vector<Redaction> Redactions;
  ChatMessage InjectedMessage;
  std::vector<ChatMessage> Sanitized;  // the request's messages with secrets replaced
  std::vector<PolicyViolation> Violations;
};

class PolicyEngine {
 public:
  std::vector<Rule> Rules;
  bool StrictSecrets = false;  // block requests that look like a whole secrets file or a key

  PolicyDecision Evaluate(const ChatCompletionRequest& req, const TraceEmitter& emit) const;
};

// The five built-in rules with strict secrets on.
std::shared_ptr<PolicyEngine> DefaultPolicyEngine();

// A copy of `body` whose "messages" are the injected messages with non-blank text followed by
// `messages`.
base::Json InjectGuardianMessages(const base::Json& body, const std::vector<ChatMessage>& injected,
                                  const std::vector<ChatMessage>& messages);

// `text` with inline passwords, keys and bearer tokens replaced by "XXXXX".
std::string RedactString(std::string_view text);

// The text of a message content: a string as it is, the "text" members of a list of parts joined
// with line feeds, anything else as JSON.
std::string contentText(const base::Json& content);
std::string messagesText(const std::vector<ChatMessage>& messages);

}  // namespace tessivane::guardiangateway
