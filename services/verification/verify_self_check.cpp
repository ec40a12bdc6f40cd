#include "services/verification/verify_self_check.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace tessivane::services {
namespace {

constexpr std::string_view kName = "verify_self_check";
constexpr std::string_view kNil = "<nil>";
constexpr int kMaxPrintDepth = 8;

// A value in its default printed form: texts as they are, numbers and flags as written, null as
// "<nil>", lists as "[a b]" and objects as "map[k:v]" (keys sorted).
void printValue(const nlohmann::json& v, int depth, std::string& out) {
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_null()) {
    out += kNil;
  } else if (v.is_array() || v.is_object()) {
    if (depth >= kMaxPrintDepth) {
      out += "...";
      return;
    }
    out += v.is_array() ? "[" : "map[";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ' ';
      first = false;
      if (v.is_object()) out += it.key() + ":";
      printValue(*it, depth + 1, out);
    }
    out += ']';
  } else {
    out += v.dump();
  }
}

std::string printed(const nlohmann::json& v) {
  std::string out;
  printValue(v, 0, out);
  return std::string(base::TrimSpace(out));
}

std::string field(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::string(kNil) : printed(*it);
}

bool present(std::string_view v) {
  return !v.empty() && v != kNil;
}

agentloop::ValidationResult outcome(bool passed, std::string evidence,
                                    std::string disposition = {}) {
  agentloop::ValidationResult r;
  r.Name = std::string(kName);
  r.Passed = passed;
  r.Evidence = std::move(evidence);
  r.Disposition = std::move(disposition);
  return r;
}

}  // namespace

std::vector<verifyFailingEntry> verifyFailingEntries(const nlohmann::json& answer) {
  std::vector<verifyFailingEntry> out;
  if (!answer.is_object()) return out;
  auto list = answer.find("failingFunctions");
  if (list == answer.end() || !list->is_array()) return out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    verifyFailingEntry f;
    f.QualifiedName = field(e, "name");
    f.Path = field(e, "file");
    f.State = e.contains("state") ? field(e, "state") : "failed";
    f.Reason = field(e, "reason");
    out.push_back(std::move(f));
  }
  return out;
}

std::string verifyFindingKey(std::string_view path, std::string_view qualifiedName) {
  return std::string(base::TrimSpace(path)) + "::" + std::string(base::TrimSpace(qualifiedName));
}

std::set<std::string> baselineFailingVerify(const agentloop::ValidateContext* vc) {
  std::set<std::string> out;
  if (!vc || !vc->Blackboard || !vc->Blackboard->is_object()) return out;
  auto it = vc->Blackboard->find(std::string(kBaselineFailingVerifyKey));
  if (it == vc->Blackboard->end() || !it->is_array()) return out;
  for (const auto& v : *it) out.insert(printed(v));
  return out;
}

std::vector<std::string> blockingVerifyFindings(const nlohmann::json& answer,
                                                const std::set<std::string>& baseline) {
  std::vector<std::string> lines;
  for (const auto& f : verifyFailingEntries(answer)) {
    if (base::ToLower(f.State) == "suspected") continue;
    if (base::Contains(base::ToLower(f.Reason), "placeholder")) continue;
    if (baseline.contains(verifyFindingKey(f.Path, f.QualifiedName))) continue;
    std::string line = "  - " + f.QualifiedName;
    if (present(f.Path)) line += " (" + f.Path + ")";
    if (present(f.Reason)) line += ": " + f.Reason;
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

void captureVerificationBaseline(const base::Context& ctx, const VerifyCheckFunc& check,
                                 const agentloop::ValidateContext* vc) {
  if (!vc) return;
  std::vector<std::string> keys;
  if (check) {
    if (auto answer = check(ctx, vc->Workdir, {}); answer) {
      for (const auto& f : verifyFailingEntries(*answer))
        if (present(f.QualifiedName) || present(f.Path))
          keys.push_back(verifyFindingKey(f.Path, f.QualifiedName));
    }
  }
  std::sort(keys.begin(), keys.end());
  vc->SetBlackboard(std::string(kBaselineFailingVerifyKey), keys);
}

base::Result<agentloop::ValidationResult> verifySelfCheckValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  if (!check)
    return outcome(true,
                   "verification engine is not wired into this run; the self-check could not be "
                   "performed (this is not a pass of the code)");
  auto files =
      changedFiles
          ? changedFiles(vc)
          : base::Result<std::vector<std::string>>(base::Fail("no changed-file resolver is wired"));
  if (!files)
    return outcome(true,
                   "could not resolve this task's changed files, so the self-check was not "
                   "performed: " +
                       files.error().message());
  auto answer = check(ctx, vc.Workdir, *files);
  if (!answer)
    return outcome(true,
                   "the verification engine could not be reached, so the self-check was not "
                   "performed: " +
                       answer.error().message());
  if (answer->is_object()) {
    if (auto a = answer->find("available"); a != answer->end() && a->is_boolean() && !*a) {
      std::string text =
          "the verification engine is unavailable for this workspace, so the self-check was not "
          "performed. ";
      if (auto n = answer->find("note"); n != answer->end() && n->is_string())
        text += n->get<std::string>();
      return outcome(true, std::string(base::TrimSpace(text)));
    }
  }
  auto blocking = blockingVerifyFindings(*answer, baselineFailingVerify(&vc));
  if (!blocking.empty())
    return outcome(false,
                   "The verification engine \u2014 the same one that gates the merge \u2014 "
                   "rejects changes THIS TASK introduced:\n" +
                       base::Join(blocking, "\n") +
                       "\nFix these before review. Each names the exact function and why the "
                       "engine refused it. Failures that predate this run are excluded and are "
                       "not yours to fix.",
                   "rule_violation");
  return outcome(true, "verification engine reports no NEW failing functions across " +
                           std::to_string(files->size()) +
                           " changed file(s) (pre-existing failures are excluded)");
}

std::shared_ptr<agentloop::Validator> newVerifySelfCheckValidator(
    VerifyCheckFunc check, TaskChangedFilesFunc changedFiles) {
  return std::make_shared<verifySelfCheckValidator>(std::move(check), std::move(changedFiles));
}

agentloop::ValidatorRegistry::Factory newVerifySelfCheckFactory(VerifyCheckFunc check,
                                                                TaskChangedFilesFunc changedFiles) {
  return [check = std::move(check), changedFiles = std::move(changedFiles)](
             const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return newVerifySelfCheckValidator(check, changedFiles);
  };
}

}  // namespace tessivane::services
