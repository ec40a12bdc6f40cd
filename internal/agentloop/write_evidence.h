// Coder-write evidence: the host's own account of what a coder node wrote into the workspace —
// each retained path with the content digest of its file and the write-policy authority that
// admitted it — sealed into a canonical, hash-bound JSON document on the node's outputs. Later
// steps (retries, rollbacks, compile recovery) trust this document, not the model's claims.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

class Engine;

struct acceptedCoderWrite {
  std::string Authority;
  bool Deleted = false;
};
using acceptedCoderWriteLedger = std::map<std::string, acceptedCoderWrite>;
// Clean path -> authority, filled while an execution accepts writes.
using coderWriteAuthorityTable = std::map<std::string, std::string>;

struct engineWriteEvidence {
  int Version = 0;
  std::string RunID;
  std::string NodeID;
  std::string TaskID;
  std::string ScopeSHA256;
  std::map<std::string, std::string> Files;
  std::map<std::string, std::string> Authorities;
  std::string EvidenceSHA256;
};

struct reusedPriorWrite {
  std::string Reason;
  std::vector<std::string> Paths;
  std::string EvidenceSHA256;
};

inline constexpr int kEngineWriteEvidenceVersion = 2;

bool isCoderWriteAuthority(std::string_view authority);
int coderWriteAuthorityRank(std::string_view authority);

// "sha256:" + hex SHA-256 of domain, one zero byte and the payload.
std::string coderWriteDigest(std::string_view domain, std::string_view payload);
std::string engineWriteFileSHA256(std::string_view bytes);
std::set<std::string> pathSet(const nlohmann::json& value);
std::set<std::string> taskScopePathSet(const std::vector<std::string>& paths);

std::string coderWriteScopeSHA256(const Engine& e, const Node& node, const Node& task,
                                  const std::vector<std::string>& approved);
// The JSON text of the document (compact, fixed member order, sorted path tables).
base::Result<std::string> encodeEngineWriteEvidence(const engineWriteEvidence& ev);
base::Result<std::string> encodeReusedPriorWrite(const reusedPriorWrite& note);
std::string engineWriteEvidenceHash(int version, const std::string& run_id,
                                    const std::string& node_id, const std::string& task_id,
                                    const std::string& scope,
                                    const std::map<std::string, std::string>& files,
                                    const std::map<std::string, std::string>& authorities);

std::string coderWriteAuthorityForPath(std::string_view workdir, std::string_view path,
                                       const std::set<std::string>& approved,
                                       std::string_view deterministic_evidence);
void recordAcceptedCoderWriteAuthority(coderWriteAuthorityTable& table, std::string_view path,
                                       std::string_view authority);
base::Status recordAcceptedCoderWrites(const Engine& e, acceptedCoderWriteLedger& ledger,
                                       const std::vector<std::string>& written,
                                       const coderWriteAuthorityTable& authorities);

struct coderWriteFileState {
  std::string Digest;
  bool Exists = false;
};
base::Result<coderWriteFileState> readCoderWriteDigest(const Engine& e, std::string_view path);

struct currentCoderWrites {
  std::map<std::string, std::string> Files;
  std::set<std::string> Deleted;
  std::map<std::string, std::string> Authorities;
};
base::Result<currentCoderWrites> currentCoderWriteDigests(const Engine& e,
                                                          const acceptedCoderWriteLedger& ledger);

bool validEngineWriteEvidenceFiles(const engineWriteEvidence& ev);
std::optional<engineWriteEvidence> decodeEngineWriteEvidence(const Node& node);
bool coderWriteEvidenceMatchesScope(const Engine* e, const Node* node, const Node& task,
                                    const std::vector<std::string>& approved,
                                    const engineWriteEvidence& ev);
base::Result<std::optional<engineWriteEvidence>> priorCoderWriteEvidence(
    const Engine& e, const Node& node, const Node& task, const std::vector<std::string>& approved);

struct coderWriteAttestation {
  bool Handled = false;
  std::string JSON;                // empty when nothing is retained
  std::vector<std::string> Paths;  // sorted
  std::optional<base::Error> Err;
};
coderWriteAttestation attestCoderWrite(const Engine* e, const Node& node, const Node& task,
                                       const std::vector<std::string>& approved,
                                       const acceptedCoderWriteLedger& ledger);
// Seals the execution's writes onto the node; returns whether it applied and its error.
std::pair<bool, base::Status> attachCoderWriteEvidence(Engine* e, Node& node, const Node& task,
                                                       const std::vector<std::string>& approved,
                                                       const acceptedCoderWriteLedger& ledger);
void publishCoderWriteProjection(Engine& e, Node& node, const std::vector<std::string>& paths);
void revokeCoderWriteEvidence(Engine& e, Node& node);

// ---- reuse, rollback and compile-failure handling ----

// The node's still-intact evidence and its sorted paths when a retried coder may reuse its prior
// write instead of writing again.
std::optional<std::pair<engineWriteEvidence, std::vector<std::string>>> reusablePriorCoderWrite(
    Engine& e, const Node& node, const Node& task, const std::vector<std::string>& approved);
// Keeps coder evidence honest after a rollback restored `restored` paths.
void invalidateRolledBackCoderWriteEvidence(Engine& e, const std::vector<std::string>& restored);
bool rollbackEvidencePathAffected(const std::string& path, const std::set<std::string>& restored);
// Task-owned source files created during the run whose own compile failure the coder may now
// replace wholesale: path -> recorded digest; nullopt when none.
std::optional<std::map<std::string, std::string>> compilerBackedTaskOwnedSourceReplacements(
    Engine& e, const Node& node, const Node& task, const std::vector<std::string>& approved,
    std::string_view previous_patch_evidence);
bool isSourcePath(std::string_view path);

// The owning task node of `node`, or the node itself.
NodePtr coderWriteTaskNode(const Engine& e, const NodePtr& node);

}  // namespace tessivane::agentloop
