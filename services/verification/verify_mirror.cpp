#include "services/verification/verify_mirror.h"

#include <algorithm>
#include <cstdio>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"
#include "internal/recollo/recollo.h"

namespace tessivane::services {
namespace {

constexpr size_t kPayloadBudget = 2000;
constexpr size_t kPayloadReserve = 32;

class recolloClientSetter : public RecolloSetter {
 public:
  explicit recolloClientSetter(recollo::Client c) : c_(std::move(c)) {}
  base::Status Set(const base::Context& ctx, std::string_view projectID, std::string_view keyPath,
                   std::string_view content, std::string_view category) override {
    return c_.Set(ctx, projectID, keyPath, content, category);
  }

 private:
  recollo::Client c_;
};

bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isLowerOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string snakeSegment(std::string_view textIn) {
  std::string_view text = base::TrimSpace(textIn);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isUpper(c)) {
      if (i > 0 && !isUpper(text[i - 1]) && !out.empty() && out.back() != '_') out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else if (isLowerOrDigit(c)) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  return std::string(base::Trim(out, "_"));
}

std::string contractKeypath(std::string_view projectID, std::string_view filePath,
                            std::string_view functionName) {
  std::string fn = snakeSegment(functionName);
  if (fn.empty()) return "";
  std::vector<std::string> parts = {"project", std::string(projectID), "contracts"};
  for (auto seg : base::Split(base::Trim(filePath, "/"), "/")) {
    if (seg.empty()) continue;
    if (auto s = snakeSegment(seg); !s.empty()) parts.push_back(std::move(s));
  }
  parts.push_back(std::move(fn));
  parts.push_back("contract");
  return base::Join(parts, ".");
}

std::string renderContractPayload(const std::vector<data::ContractCheck>& rules,
                                  const data::VerifyFunction& fn) {
  std::string out = "function " + fn.Name + "\n";
  if (!fn.FilePath.empty()) out += "file " + fn.FilePath + "\n";
  out += "state = " + fn.State + "\n";
  if (!fn.Complexity.empty()) out += "perf.time = " + fn.Complexity + "\n";
  if (!fn.NodeHash.empty()) out += "node_hash = " + fn.NodeHash + "\n";
  out += "rules:\n";
  std::vector<std::string> lines;
  for (const auto& r : rules) {
    if (!r.Enabled) continue;
    std::string status = r.Status.empty() ? "not_run" : r.Status;
    lines.push_back("- [" + status + "] " + std::string(base::TrimSpace(r.Text)) + "\n");
  }
  std::sort(lines.begin(), lines.end());
  int omitted = 0;
  for (const auto& line : lines) {
    if (line.size() + out.size() + kPayloadReserve > kPayloadBudget) {
      ++omitted;
      continue;
    }
    out += line;
  }
  if (omitted > 0) out += "(+" + std::to_string(omitted) + " more rules \u2014 see the app)\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::pair<int, base::Status> ContractMirror::SyncProject(const base::Context& ctx,
                                                         std::string_view rootIn) {
  if (!verifyFns || !rules || !target) return {0, base::Ok()};
  std::string root(rootIn);
  RecolloTarget t = target(root);
  if (!t.Setter || t.ProjectID.empty()) return {0, base::Ok()};
  {
    std::lock_guard lk(mu);
    if (running.contains(root)) return {0, base::Ok()};
    running.insert(root);
  }
  struct unmark {
    ContractMirror* m;
    const std::string& root;
    ~unmark() {
      std::lock_guard lk(m->mu);
      m->running.erase(root);
    }
  } guard{this, root};

  auto fns = verifyFns->ListForRoot(root);
  if (!fns) return {0, base::Fail(fns.error())};
  int written = 0;
  for (const auto& fn : *fns) {
    if (auto err = ctx.Err()) return {written, base::Fail(*err)};
    auto scope = rules->List(root, "symbol", fn.SymbolID);
    if (!scope || scope->empty()) continue;
    std::string payload = renderContractPayload(*scope, fn);
    std::string digest = base::Sha256Hex(payload);
    std::string key = root + "|" + fn.SymbolID;
    {
      std::lock_guard lk(mu);
      if (auto it = pushed.find(key); it != pushed.end() && it->second == digest) continue;
    }
    std::string keyPath = contractKeypath(t.ProjectID, fn.FilePath, fn.Name);
    if (keyPath.empty()) continue;
    if (!t.Setter->Set(ctx, t.ProjectID, keyPath, payload, "code")) continue;
    {
      std::lock_guard lk(mu);
      pushed[key] = digest;
    }
    ++written;
  }
  return {written, base::Ok()};
}

base::Status ContractMirror::SyncProjectReported(const base::Context& ctx, std::string_view root) {
  auto [written, st] = SyncProject(ctx, root);
  (void)written;
  if (!st) {
    std::string line =
        "[verify] recollo mirror " + std::string(root) + ": " + st.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return st;
}

std::string recolloProjectIDForRoot(const RecolloOverrideLookup& projects, std::string_view root) {
  return resolveSwarmMemoryProjectID(swarmRecolloOverride("", root, projects), root, "");
}

RecolloTarget guardianRecolloClient(const guardian::Guardian* g,
                                    const RecolloOverrideLookup& projects, std::string_view root) {
  if (!g) return {};
  auto cfg = g->GetConfig();
  if (base::TrimSpace(cfg.RecolloAPIKey).empty()) return {};
  std::string id = recolloProjectIDForRoot(projects, root);
  if (id.empty()) return {};
  return {std::make_shared<recolloClientSetter>(
              recollo::NewClient(cfg.RecolloAPIURL, cfg.RecolloAPIKey)),
          id};
}

RecolloTargetFunc NewGuardianRecolloTarget(std::shared_ptr<guardian::Guardian> g,
                                           RecolloOverrideLookup projects) {
  return [g = std::move(g), projects = std::move(projects)](std::string_view root) {
    return guardianRecolloClient(g.get(), projects, root);
  };
}

}  // namespace tessivane::services
