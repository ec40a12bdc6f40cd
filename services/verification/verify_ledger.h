// Whether a project needs a verification pass: the input fingerprint (one SHA-256 over everything
// a pass consumes: a header naming the oracle setting, the model and the fixed versions, then
// every indexed symbol, every file's imports and every alias) and the file ledger (the same inputs
// split into one leaf per source file plus one global leaf). Comparing stored leaves with current
// ones tells which files changed since the last complete pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/data/verify_file_ledger_repo.h"
#include "internal/data/verify_functions_repo.h"
#include "internal/indexer/indexer.h"
#include "internal/verify/parse/parse.h"

namespace tessivane::services {

// Fixed versions written into the fingerprint header: changing one invalidates every stored
// fingerprint and every global leaf.
inline constexpr uint32_t kVerifyExtractorVersion = 17;
inline constexpr uint32_t kVerifyVerifierVersion = 3;
inline constexpr uint32_t kVerifyCacheEpoch = 2;

using ledgerLeaves = std::map<std::string, std::string>;

std::string verifyInputFingerprint(std::string_view model, bool oracle,
                                   const indexer::Snapshot& snapshot);
// One leaf per file with symbols or imports, plus the global leaf under "".
ledgerLeaves verifyLedgerLeaves(std::string_view model, bool oracle,
                                const indexer::Snapshot& snapshot);

enum class ledgerPlanKind {
  ledgerNoBasis,
  ledgerUnchanged,
  ledgerFilesChanged,
  ledgerInputsChanged
};

struct ledgerPlan {
  ledgerPlanKind kind = ledgerPlanKind::ledgerNoBasis;
  std::vector<std::string> changed;  // sorted
  std::vector<std::string> removed;  // sorted
};

ledgerPlan planFromLedger(const ledgerLeaves& stored, const ledgerLeaves& current);

// The paths inside the root, relative and cleaned, in order.
std::vector<std::string> relVerifyPaths(std::string_view root,
                                        const std::vector<std::string>& paths);

// The fingerprint and leaves of one root's snapshot as last noted.
struct verifyLedgerBasis {
  std::string fingerprint;
  ledgerLeaves leaves;
};

// Whether a stored run is complete with nothing pending.
bool verifyRunCompleteAndSettled(const data::VerifySnapshot& snap);

// What the ledger needs of the orchestrator that owns it.
struct verifyLedgerHost {
  // The function-summary repository (its file ledger is the stored ledger); null: none.
  const data::VerifyFunctionsRepo* functions = nullptr;
  // Serialises run-state writes made outside a pass; taken before any other lock. May be null.
  std::mutex* persistMu = nullptr;
  // Whether a pass runs for the root.
  std::function<bool(std::string_view root)> isRunning;
  // Called (under persistMu) with the run state as written by stamping or settling, to set the
  // progress record's input fingerprint, run id and generation.
  std::function<void(std::string_view root, const data::VerifyRunState& written)> noteStamped;
  // The root's index snapshot.
  std::function<base::Result<indexer::SnapshotPtr>(const base::Context&, std::string_view root)>
      snapshotForRoot;
  // The verifier model id and whether an oracle client is present.
  std::function<std::pair<std::string, bool>()> oracleConfig;
  // Verifies the changed paths (the changed-files entry); `fallback` runs when it cannot.
  std::function<base::Status(const base::Context&, std::string_view root,
                             const std::vector<std::string>& paths,
                             const std::function<base::Status()>& fallback)>
      ensureChanged;
};

// The ledger of the roots of one orchestrator: the in-memory basis per root and the stored ledger.
class verifyLedger {
 public:
  explicit verifyLedger(verifyLedgerHost host) : host_(std::move(host)) {}

  // Computes the fingerprint and leaves and keeps them as the root's basis.
  verifyLedgerBasis noteLedgerBasis(std::string_view root, std::string_view model, bool oracle,
                                    const indexer::Snapshot& snapshot);
  std::optional<verifyLedgerBasis> basis(std::string_view root) const;

  // After a successful full pass: the stored ledger becomes the leaves.
  void recordFullPassLedger(std::string_view root, const ledgerLeaves& leaves) const;
  // After a successful scoped pass: the verified files' rows are updated, the removed ones go.
  void recordScopedLedger(std::string_view root, const ledgerLeaves& leaves,
                          const std::vector<std::string>& verified,
                          const std::vector<std::string>& removed) const;
  // Writes a first ledger for a root whose last pass is current; nothing when one exists.
  void bootstrapLedger(std::string_view root, const ledgerLeaves& leaves) const;

  // Settles a request by the ledger: (handled, error); not handled means a full pass is due.
  std::pair<bool, base::Status> verifyByLedger(const base::Context& ctx, std::string_view root,
                                               std::string_view model, bool oracle,
                                               const std::function<base::Status()>& fallback,
                                               const indexer::Snapshot& snapshot);
  // Writes the fingerprint into a stored run that is complete and settled.
  base::Status stampInputFingerprint(std::string_view root, std::string_view fingerprint) const;
  // The paths whose leaf differs from the stored one (all of them when that cannot be told).
  std::vector<std::string> unchangedSinceVerified(const base::Context& ctx, std::string_view root,
                                                  const std::vector<std::string>& paths) const;
  // Records a deletion that changed nothing else, without a pass.
  base::Status settleDeletion(const base::Context& ctx, std::string_view root,
                              const std::vector<std::string>& deleted);
  // The sources with the loadable importers of the deleted paths appended.
  std::vector<parse::FileSource> withImportersOf(const base::Context& ctx, std::string_view root,
                                                 const std::vector<std::string>& deleted,
                                                 std::vector<parse::FileSource> sources) const;

 private:
  data::VerifyFileLedgerRepo repo() const;
  bool running(std::string_view root) const { return host_.isRunning && host_.isRunning(root); }
  std::pair<std::string, bool> oracleConfig() const;
  base::Status stampLocked(std::string_view root, std::string_view fingerprint) const;
  void setBasis(std::string_view root, verifyLedgerBasis basis);

  verifyLedgerHost host_;
  mutable std::mutex mu_;
  std::map<std::string, verifyLedgerBasis> ledgerBasis_;
};

}  // namespace tessivane::services
