#include "services/agentloop/workspace_changed_closure_gomod.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/sourcelang/sourcelang.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

using agentloop::RuleBinding;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::array<std::string_view, 11> kLockfileBases = {
    "package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml", "yarn.lock",
    "bun.lockb",         "cargo.lock",          "poetry.lock",    "pipfile.lock",
    "gemfile.lock",      "composer.lock",       "mix.lock"};

bool isLockfile(std::string_view base) {
  return std::find(kLockfileBases.begin(), kLockfileBases.end(), base) != kLockfileBases.end();
}

bool goVersionValid(std::string_view v) {
  static const RE2 re("^[0-9]+\\.[0-9]+(?:\\.[0-9]+)?$");
  return RE2::FullMatch(v, re);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The words of one reader of the pinned-read protocol.
struct pinnedReadWords {
  std::string invalidEntry, stat, notRegular, open, statOpened, changedOpening, read;
  bool goMod = false;
};

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

base::Result<std::string> pinnedRead(const std::string& workspace,
                                     const RunSourceInventoryEntry& entry,
                                     const pinnedReadWords& w) {
  const std::string p = entry.Path;
  const std::string path = base::filepath::Join(workspace, p);
  struct stat first {};
  if (::lstat(path.c_str(), &first) != 0)
    return base::Fail(base::Wrap(base::PathError("lstat", path, errno), w.stat));
  if (!S_ISREG(first.st_mode) || first.st_size != entry.Bytes ||
      first.st_size > kChangedClosurePinnedArtifactMaxBytes)
    return base::Fail(w.notRegular);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::Wrap(base::PathError("open", path, errno), w.open));
  fdCloser closer(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0)
    return base::Fail(base::Wrap(base::PathError("fstat", path, errno), w.statOpened));
  if (!S_ISREG(opened.st_mode) || !sameFile(first, opened)) return base::Fail(w.changedOpening);
  std::string bytes;
  std::array<char, 65536> buf{};
  while (static_cast<int64_t>(bytes.size()) <= kChangedClosurePinnedArtifactMaxBytes) {
    const size_t want = std::min<size_t>(
        buf.size(), static_cast<size_t>(kChangedClosurePinnedArtifactMaxBytes + 1 - bytes.size()));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap(base::PathError("read", path, errno), w.read));
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
  }
  const bool lengthOk = static_cast<int64_t>(bytes.size()) == entry.Bytes &&
                        static_cast<int64_t>(bytes.size()) <= kChangedClosurePinnedArtifactMaxBytes;
  struct stat second {};
  const int restat = ::lstat(path.c_str(), &second);
  const int restatErr = errno;
  if (!w.goMod) {
    if (!lengthOk || restat != 0 || !sameFile(first, second) ||
        workspaceCoverageContentHash(bytes) != entry.SHA256)
      return base::Fail("pinned " + p + " changed while reading");
    return bytes;
  }
  if (!lengthOk) return base::Fail("pinned go.mod changed while reading");
  if (restat != 0)
    return base::Fail(
        base::Wrap(base::PathError("lstat", path, restatErr), "re-stat pinned go.mod"));
  if (!S_ISREG(second.st_mode) || !sameFile(first, second) ||
      second.st_size != static_cast<off_t>(bytes.size()))
    return base::Fail("pinned go.mod changed during read");
  if (workspaceCoverageContentHash(bytes) != entry.SHA256)
    return base::Fail("pinned go.mod content hash does not match the current run-source inventory");
  return bytes;
}

}  // namespace

base::Error newChangedClosureGoModuleError(std::string disposition, std::string detail) {
  auto d = std::make_shared<changedClosureGoModuleError>(std::move(disposition), detail);
  return base::Error::WithDetail(std::move(detail), std::move(d));
}

std::string changedClosureGoModuleFailureDisposition(const base::Error& err) {
  if (const auto* e = err.As<changedClosureGoModuleError>(); e && !e->Disposition.empty())
    return e->Disposition;
  return "coverage_gap";
}

const RunSourceInventoryEntry* changedClosureInventoryEntry(const changedClosureSourceChanges& c,
                                                            std::string_view path) {
  if (!c.CurrentInventory.Entries) return nullptr;
  for (const auto& e : *c.CurrentInventory.Entries)
    if (e.Path == path) return &e;
  return nullptr;
}

const RunSourceDeltaEntry* changedClosureDeltaEntry(const changedClosureSourceChanges& c,
                                                    std::string_view path) {
  for (const auto& d : c.Delta)
    if (d.Path == path) return &d;
  return nullptr;
}

bool changedClosureIsProjectArtifact(std::string_view path) {
  const std::string p = base::filepath::Clean(path);
  const std::string base = base::filepath::Base(p);
  if (sourcelang::IsDataOnlySourcePath(p) || isLockfile(base) || base::EqualFold(base, "README.md"))
    return true;
  const std::string l = lower(p);
  for (std::string_view suffix : {".css", ".scss", ".sass", ".less", ".d.ts", ".d.mts", ".d.cts"})
    if (l.ends_with(suffix)) return true;
  if (p.find('/') != std::string::npos) return false;
  if (p == "tsconfig.json" || (p.starts_with("tsconfig.") && p.ends_with(".json")) ||
      p == "package.json")
    return true;
  if (isLockfile(p)) return true;
  if (base.find(".config.") == std::string::npos) return false;
  for (std::string_view suffix : {".js", ".cjs", ".mjs", ".ts", ".json"})
    if (base.ends_with(suffix)) return true;
  return false;
}

base::Result<std::string> changedClosureReadPinnedArtifact(const std::string& workspace,
                                                           const RunSourceInventoryEntry& entry) {
  if (entry.Bytes < 0 || trim(entry.Path).empty() || trim(entry.SHA256).empty())
    return base::Fail("artifact verifier received an invalid run-source inventory entry");
  const std::string p = entry.Path;
  return pinnedRead(workspace, entry,
                    {.stat = "stat pinned " + p,
                     .notRegular = "pinned " + p +
                                   " is not the regular file captured by the run-source inventory",
                     .open = "open pinned " + p,
                     .statOpened = "stat opened " + p,
                     .changedOpening = "pinned " + p + " changed while opening",
                     .read = "read pinned " + p});
}

base::Result<std::string> changedClosureReadPinnedGoModule(const std::string& workspace,
                                                           const RunSourceInventoryEntry& entry) {
  if (entry.Bytes < 0 || trim(entry.Path).empty() || trim(entry.SHA256).empty() ||
      entry.Path != "go.mod" || entry.Kind != "config")
    return base::Fail("root go.mod verifier received an invalid run-source inventory entry");
  return pinnedRead(
      workspace, entry,
      {.stat = "stat pinned go.mod",
       .notRegular = "pinned go.mod is not the regular file captured by the run-source inventory",
       .open = "open pinned go.mod",
       .statOpened = "stat opened pinned go.mod",
       .changedOpening = "pinned go.mod changed while opening",
       .read = "read pinned go.mod",
       .goMod = true});
}

base::Result<agentloop::SourceSnapshot> changedClosurePinnedProjectArtifact(
    const std::string& workspace, const std::string& path,
    const changedClosureSourceChanges& changes) {
  const auto* entry = changedClosureInventoryEntry(changes, path);
  if (!entry || (entry->Kind != "config" && entry->Kind != "source") || trim(entry->SHA256).empty())
    return base::Fail(newChangedClosureGoModuleError(
        "invalid_attestation", "changed " + path +
                                   " is not a hash-pinned project artifact in the current "
                                   "run-source inventory"));
  const auto* delta = changedClosureDeltaEntry(changes, path);
  if (!delta || (delta->Kind != "added" && delta->Kind != "modified") ||
      delta->AfterSHA256 != entry->SHA256)
    return base::Fail(newChangedClosureGoModuleError(
        "invalid_attestation",
        "changed " + path + " is not an added or modified hash-pinned run-source delta"));
  if (auto read = changedClosureReadPinnedArtifact(workspace, *entry); !read)
    return base::Fail(newChangedClosureGoModuleError("stale_index", read.error().message()));
  return agentloop::SourceSnapshot{path, entry->SHA256};
}

bool changedClosureValidGoModuleName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' ||
      name.find("//") != std::string_view::npos)
    return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == '\\') return false;  // bytes of multi-byte runes are all above 0x7f
  return true;
}

base::Result<changedClosureGoModuleRequirement> changedClosureGoModuleRequirementForSeal(
    const agentloop::SealedTaskContract& contract) {
  static const RE2 clausePattern(
      "(?i)\\bgo\\.mod\\s*\\(\\s*module\\s+([^,\\s()]+)\\s*,\\s*go\\s+([0-9]+(?:\\.[0-9]+){1,2})"
      "\\s*\\)");
  auto unavailable = [](std::string text) {
    return base::Fail(newChangedClosureGoModuleError("verification_unavailable", std::move(text)));
  };
  changedClosureGoModuleRequirement req;
  bool found = false;
  for (const auto& clause : contract.Clauses) {
    std::string module, version;
    if (!RE2::PartialMatch(clause.Text, clausePattern, &module, &version)) continue;
    module = trim(module);
    version = trim(version);
    if (!changedClosureValidGoModuleName(module) || !goVersionValid(version))
      return unavailable("sealed go.mod clause " + base::Quote(clause.ID) +
                         " has an invalid module/go requirement");
    if (found && (module != req.Module || version != req.GoVersion))
      return unavailable("sealed contract has conflicting root go.mod module/go requirements");
    found = true;
    req.Module = module;
    req.GoVersion = version;
    req.Clauses.push_back(clause);
  }
  if (!found || req.Module.empty() || req.Clauses.empty())
    return unavailable("changed go.mod has no exact host-supported sealed module/go requirement");
  std::sort(req.Clauses.begin(), req.Clauses.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return req;
}

base::Result<changedClosureGoModuleContent> changedClosureParseGoModule(std::string_view content) {
  changedClosureGoModuleContent out;
  bool sawGo = false, sawModule = false;
  int64_t number = 0;
  for (std::string_view line : base::Split(content, "\n")) {
    ++number;
    if (auto cut = line.find("//"); cut != std::string_view::npos) line = line.substr(0, cut);
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    const auto fields = base::Fields(line);
    if (fields[0] == "go") {
      if (fields.size() != 2 || sawGo || !goVersionValid(fields[1]))
        return base::Fail("go.mod has an invalid go directive on line " + std::to_string(number));
      sawGo = true;
      out.GoVersion = std::string(fields[1]);
      out.GoLine = number;
    } else if (fields[0] == "module") {
      if (fields.size() != 2 || sawModule || !changedClosureValidGoModuleName(fields[1]))
        return base::Fail("go.mod has an invalid module directive on line " +
                          std::to_string(number));
      sawModule = true;
      out.Module = std::string(fields[1]);
      out.ModuleLine = number;
    }
  }
  if (!sawGo || !sawModule)
    return base::Fail("go.mod must contain exactly one module directive and one go directive");
  return out;
}

base::Result<changedClosureGoModuleArtifact> changedClosurePinnedGoModuleArtifact(
    const std::string& workspace, const agentloop::SealedTaskContract& contract,
    const changedClosureSourceChanges& changes) {
  const std::string ws = canonicalTrustWorkspace(workspace);
  if (ws.empty())
    return base::Fail(newChangedClosureGoModuleError(
        "invalid_attestation", "root go.mod verifier requires a canonical workspace"));
  const auto* entry = changedClosureInventoryEntry(changes, "go.mod");
  if (!entry || entry->Kind != "config" || trim(entry->SHA256).empty())
    return base::Fail(newChangedClosureGoModuleError(
        "invalid_attestation",
        "changed go.mod is not a hash-pinned config entry in the current run-source inventory"));
  const auto* delta = changedClosureDeltaEntry(changes, "go.mod");
  if (!delta || (delta->Kind != "added" && delta->Kind != "modified") ||
      delta->AfterSHA256 != entry->SHA256)
    return base::Fail(newChangedClosureGoModuleError(
        "invalid_attestation",
        "changed go.mod is not an added or modified hash-pinned run-source delta"));
  auto req = changedClosureGoModuleRequirementForSeal(contract);
  if (!req) return base::Fail(req.error());
  auto bytes = changedClosureReadPinnedGoModule(ws, *entry);
  if (!bytes)
    return base::Fail(newChangedClosureGoModuleError("stale_index", bytes.error().message()));
  auto parsed = changedClosureParseGoModule(*bytes);
  if (!parsed)
    return base::Fail(newChangedClosureGoModuleError("rule_violation", parsed.error().message()));
  if (parsed->Module != req->Module || parsed->GoVersion != req->GoVersion)
    return base::Fail(newChangedClosureGoModuleError(
        "rule_violation", "go.mod does not satisfy sealed module/go requirement: got module " +
                              base::Quote(parsed->Module) + ", go " +
                              base::Quote(parsed->GoVersion) + "; want module " +
                              base::Quote(req->Module) + ", go " + base::Quote(req->GoVersion)));
  return changedClosureGoModuleArtifact{
      .Snapshot = {"go.mod", entry->SHA256}, .Requirement = *req, .Content = *parsed};
}

base::Result<std::vector<RuleBinding>> changedClosureAppendGoModuleRuleBindings(
    const std::vector<agentloop::AffectedSymbol>& symbols, std::vector<RuleBinding> bindings,
    const std::optional<changedClosureGoModuleArtifact>& artifact) {
  if (!artifact) return bindings;
  auto gap = [](std::string text) {
    return base::Fail(newChangedClosureGoModuleError("coverage_gap", std::move(text)));
  };
  if (symbols.empty())
    return gap("changed go.mod requires at least one analyzable implementation or test symbol");
  const auto& anchor = symbols.front();
  if (trim(anchor.ID).empty() || trim(anchor.SHA256).empty())
    return gap("changed go.mod cannot bind an incomplete closure symbol");
  const auto& content = artifact->Content;
  if (content.ModuleLine <= 0 || content.GoLine <= 0)
    return gap("changed go.mod has no semantic directive spans");
  const auto& req = artifact->Requirement;
  const std::string spec =
      changedClosureHash("tessivane/go-mod-spec/v1", req.Module + '\0' + req.GoVersion);
  const std::string& sha = artifact->Snapshot.SHA256;
  for (const auto& clause : req.Clauses) {
    RuleBinding b{.ID = "sealed-gomod:" + clause.ID + ":" + anchor.ID,
                  .Origin = "sealed_clause",
                  .SymbolID = anchor.ID,
                  .NodeHash = sha,
                  .SpecSHA256 = spec,
                  .RuleHash = changedClosureHash("tessivane/go-mod-sealed-clause/v1",
                                                 clause.ID + '\0' + clause.Text + '\0' + sha),
                  .ClauseID = clause.ID,
                  .Status = "verified",
                  .SourceSHA256 = sha,
                  .Span = {.Path = "go.mod",
                           .StartLine = std::min(content.ModuleLine, content.GoLine),
                           .StartColumn = 1,
                           .EndLine = std::max(content.ModuleLine, content.GoLine),
                           .EndColumn = 1}};
    b.SHA256 = changedClosureRuleBindingDigest(b);
    bindings.push_back(std::move(b));
  }
  std::sort(bindings.begin(), bindings.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return bindings;
}

}  // namespace tessivane::services
