// The verification corpus of a project root: which source files verification covers, which files
// a pass verifies (the whole corpus, the neighbourhood of one saved file, or the scope of a list
// of changed files), whether a requested file may be verified, which stored rows went stale with
// their file, and whether a saved file is unchanged since it was last verified. Paths are
// relative to the root with "/" separators unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/data/verify_functions_repo.h"
#include "internal/indexer/indexer.h"

namespace tessivane::data {
class ContractChecksRepo;
}

namespace tessivane::services {

// Files larger than this are never verified.
inline constexpr int64_t kVerifyMaxFileBytes = 1 << 20;
// A scope of fewer files never counts as most of the corpus.
inline constexpr size_t kVerifyScopeCorpusMinFiles = 16;

// "verify: file is excluded from the verification corpus"
const base::Error& errVerifyFileExcluded();

// Whether the file may be in the corpus: a supported, non-minified, non-test source file outside
// excluded, test and hidden folders, that is (after links) a regular file of at most 1 MiB.
bool verifyRelEligible(std::string_view root, std::string_view rel);

// The whole corpus, sorted; the walk follows no links and passes over unreadable folders.
std::vector<std::string> collectVerifyFiles(std::string_view root);

// The files of a single-file pass: the file's related files by the snapshot's import graph when
// it has import edges, else the corpus files of its folder; always the file itself.
std::vector<std::string> surgicalVerifyFiles(std::string_view root, std::string_view rel,
                                             const indexer::Snapshot* snapshot);
// The corpus files of the file's folder, in corpus order.
std::vector<std::string> sameDirVerifyFiles(std::string_view root, std::string_view rel);
// The kept path (taken as given) and the eligible candidates, sorted and without duplicates.
std::vector<std::string> filterVerifyRelPaths(std::string_view root,
                                              const std::vector<std::string>& candidates,
                                              std::string_view kept);
// The targets and context files of a scoped pass over the requested (changed or deleted) paths.
std::pair<std::vector<std::string>, std::vector<std::string>> scopedVerifyFiles(
    std::string_view root, const std::vector<std::string>& requested,
    const indexer::Snapshot* snapshot);
// The indexed Go files sharing a folder with a given Go path, in index order.
std::vector<std::string> goPackageSiblings(const std::vector<std::string>& paths,
                                           const indexer::Snapshot* snapshot);
std::vector<std::string> sortedEligible(std::string_view root, const std::set<std::string>& set);
// Whether the scope of the given paths covers at least 60% of the corpus (never for fewer than
// 16 files or without a snapshot).
bool scopeCoversMostOfCorpus(std::string_view root, const std::vector<std::string>& paths,
                             const indexer::Snapshot* snapshot);

// The root-relative, cleaned form of a path inside the root.
std::pair<std::string, bool> scopedRelPath(std::string_view root, std::string_view path);

struct preparedVerifyFile {
  std::string rel;
  std::string bytes;
};
// Validates a requested file and reads it; the errors name the path as given.
base::Result<preparedVerifyFile> prepareVerifyFile(std::string_view root, std::string_view rel);
bool verifyPathWithin(std::string_view base, std::string_view target);
// Whether a folder of that name is left out of the verification corpus ("node_modules", ".git",
// build output, virtual environments, caches, fixtures).
bool verifySkipDir(std::string_view name);

// The cleaned relative path of a deleted source file of the corpus.
std::pair<std::string, bool> deletedVerifyRelPath(std::string_view root, std::string_view path);
bool staleVerifyCorpusPath(std::string_view root, std::string_view rel);
// Whether examining root/rel fails with "does not exist".
bool verifySourceMissing(std::string_view root, std::string_view rel);

// Lower-case hex SHA-256 of the bytes; "" for no bytes.
std::string fileSourceHash(std::string_view path, std::string_view bytes);
std::set<std::string> verifyFileSet(const std::vector<std::string>& paths);

// The content of each file as last verified, per root; entries are replaced, never removed.
class verifiedFileHashes {
 public:
  void remember(std::string_view root, std::string_view path, std::string_view bytes);
  // The remembered hash ("" when none).
  std::string lookup(std::string_view root, std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> lastFileHash_;
};

// Whether a save of the file can skip its pass: the bytes are those last verified, no pass runs
// for the root, and the file's stored function rows exist and are all settled.
bool canSkipUnchangedFile(const verifiedFileHashes& hashes, bool passRunning,
                          const data::VerifyFunctionsRepo* functions, std::string_view root,
                          std::string_view path, std::string_view bytes);

// Stored rows of files gone from the corpus: path → the symbol ids of its function rows.
using staleVerifyRows = std::map<std::string, std::vector<std::string>>;

// Deletes extracted rule rows (by id) and function rows (by symbol id) in one commit: the
// service's materialisation commit.
using extractedDeletionCommit =
    std::function<base::Status(std::string_view root, const std::vector<std::string>& ruleIDs,
                               const std::vector<std::string>& symbolIDs)>;

struct verifyCorpusStore {
  const data::VerifyFunctionsRepo* functions = nullptr;
  const data::ContractChecksRepo* checks = nullptr;
  // Empty: the checks repository's materialisation commit.
  extractedDeletionCommit commit;
};

base::Status sweepStaleCorpusRows(const verifyCorpusStore& store, std::string_view root);
base::Status forgetVerifyFiles(const verifyCorpusStore& store, std::string_view root,
                               const staleVerifyRows& stale);
base::Status forgetVerifyFilePaths(const verifyCorpusStore& store, std::string_view root,
                                   const std::vector<std::string>& paths);

}  // namespace tessivane::services
