#include "internal/agentloop/learnings.h"

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string Trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string Str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void StoreLearnings(Engine* e, const std::string& task_id, const std::vector<TaskLearning>& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& l : list) arr.push_back(ToJSON(l));
  e->SetBlackboard(learningsKey(task_id), std::move(arr));
}

}  // namespace

nlohmann::json ToJSON(const TaskLearning& l) {
  nlohmann::json j = nlohmann::json::object();
  j["attempt"] = l.Attempt;
  j["node"] = l.Node;
  j["failure"] = l.Failure;
  if (!l.Source.empty()) j["source"] = l.Source;
  if (!l.DoNotRetry.empty()) j["doNotRetry"] = l.DoNotRetry;
  if (!l.Reason.empty()) j["reason"] = l.Reason;
  if (!l.VoidedBecause.empty()) j["voidedBecause"] = l.VoidedBecause;
  if (!l.PathForward.empty()) j["pathForward"] = l.PathForward;
  return j;
}

std::string learningsKey(std::string_view task_id) {
  return "agentloop/learnings:" + Trimmed(task_id);
}

std::vector<TaskLearning> taskLearningsFromValue(const nlohmann::json& v) {
  if (!v.is_array()) return {};
  std::vector<TaskLearning> out;
  for (const auto& e : v) {
    if (!e.is_object()) return {};
    TaskLearning l;
    auto a = e.find("attempt");
    if (a != e.end() && !a->is_null()) {
      if (!a->is_number_integer()) return {};
      l.Attempt = a->get<int>();
    }
    l.Node = Str(e, "node");
    l.Failure = Str(e, "failure");
    l.Source = Str(e, "source");
    l.DoNotRetry = Str(e, "doNotRetry");
    l.Reason = Str(e, "reason");
    l.VoidedBecause = Str(e, "voidedBecause");
    l.PathForward = Str(e, "pathForward");
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<TaskLearning> TaskLearnings(const nlohmann::json& blackboard,
                                        const std::string& task_id) {
  if (!blackboard.is_object()) return {};
  auto it = blackboard.find(learningsKey(task_id));
  if (it == blackboard.end()) return {};
  return taskLearningsFromValue(*it);
}

void AppendTaskLearning(Engine* e, const std::string& task_id, TaskLearning l) {
  if (!e || base::TrimSpace(task_id).empty()) return;
  auto list = TaskLearnings(e->BlackboardCopy(), task_id);
  l.Attempt = static_cast<int>(list.size()) + 1;
  l.Failure = Trimmed(l.Failure);
  if (l.Failure.size() > 1200) l.Failure = Trimmed(base::TruncateBytes(l.Failure, 1197)) + "…";
  for (auto& old : list) {
    if (old.Source == "reviewed" && old.VoidedBecause.empty() &&
        (!old.DoNotRetry.empty() || !old.PathForward.empty()))
      old.VoidedBecause = "superseded by attempt " + std::to_string(l.Attempt) +
                          " — the candidate it judged has been replaced";
  }
  list.push_back(std::move(l));
  StoreLearnings(e, task_id, list);
}

void AttachLatestTaskLearningAdvice(Engine* e, const std::string& task_id,
                                    const std::string& reason, const std::string& do_not_retry,
                                    const std::string& path_forward) {
  if (!e || base::TrimSpace(task_id).empty()) return;
  auto list = TaskLearnings(e->BlackboardCopy(), task_id);
  if (list.empty()) return;
  auto& last = list.back();
  if (auto s = Trimmed(do_not_retry); !s.empty()) last.DoNotRetry = s;
  if (auto s = Trimmed(reason); !s.empty()) last.Reason = s;
  if (auto s = Trimmed(path_forward); !s.empty()) last.PathForward = s;
  StoreLearnings(e, task_id, list);
}

std::tuple<std::string, std::string, std::string> ParseLearningsAdvice(std::string_view text) {
  std::string root, dnr, path;
  bool has_root = false, has_dnr = false, has_path = false;
  for (auto line : base::Split(text, "\n")) {
    auto t = base::TrimSpace(line);
    if (!has_root && t.starts_with("ROOT CAUSE:")) {
      root = Trimmed(t.substr(11));
      has_root = true;
    } else if (!has_dnr && t.starts_with("DO_NOT_RETRY:")) {
      dnr = Trimmed(t.substr(13));
      has_dnr = true;
    } else if (!has_path && t.starts_with("PATH_FORWARD:")) {
      path = Trimmed(t.substr(13));
      has_path = true;
    }
  }
  return {root, dnr, path};
}

std::string learningOneLine(std::string_view text) {
  auto words = base::Fields(text);
  return base::Join(std::span<const std::string_view>(words), " ");
}

std::string renderLearningAdvice(const TaskLearning& l) {
  const std::string dnr = Trimmed(l.DoNotRetry);
  if (dnr.empty()) return "";
  if (!base::TrimSpace(l.VoidedBecause).empty())
    return "\n   (a reviewer concern recorded here was withdrawn: " +
           learningOneLine(l.VoidedBecause) + ")";
  std::string premise;
  if (!base::TrimSpace(l.Reason).empty()) premise = " — premise: " + learningOneLine(l.Reason);
  if (l.Source == "reviewed")
    return "\n   REVIEWER CONCERN (one reviewer's reading of the code, NOT an executed "
           "build/test/verification receipt — weigh it, and if the code is actually correct keep "
           "it and say why): " +
           learningOneLine(dnr) + premise;
  return "\n   DO NOT retry: " + learningOneLine(dnr) + premise;
}

std::string RenderTaskLearnings(const std::vector<TaskLearning>& list) {
  if (list.empty()) return "";
  std::string out =
      "PAST FAILED ATTEMPTS at this task (each is spent — do not repeat its approach):";
  std::string path;
  for (const auto& l : list) {
    out += "\n" + std::to_string(l.Attempt < 1 ? 0 : l.Attempt) + ". " + Trimmed(l.Node) +
           " failed: " + learningOneLine(l.Failure) + renderLearningAdvice(l);
    if (!l.PathForward.empty() && l.VoidedBecause.empty()) path = l.PathForward;
  }
  if (!path.empty())
    out +=
        "\n\nPATH FORWARD (latest architect guidance — follow it unless newer evidence "
        "contradicts it): " +
        path;
  return out;
}

std::string taskIDForNode(const NodePtr& node) {
  if (!node) return "";
  return Trimmed(node->OutputText("task.id"));
}

LearningSource learningSourceForNode(const NodePtr& node) {
  if (!node) return "";
  if (node->Kind == "test" || node->Kind == "script" || node->Kind == "verify") return "executed";
  if (base::EqualFold(base::TrimSpace(node->Agent), "reviewer")) return "reviewed";
  if (node->EffectivePermission() == PermReadOnly &&
      (node->Kind == "action" || node->Kind == "rule"))
    return "reviewed";
  return "";
}

std::string taskLearningsPromptBlock(const nlohmann::json& blackboard, const NodePtr& node) {
  return RenderTaskLearnings(TaskLearnings(blackboard, taskIDForNode(node)));
}

void Engine::recordTaskNodeFailure(const NodePtr& node, const std::string& failure) {
  const std::string task = taskIDForNode(node);
  if (task.empty()) return;
  AppendTaskLearning(
      this, task,
      TaskLearning{.Node = node->ID, .Failure = failure, .Source = learningSourceForNode(node)});
}

void Engine::foldLearnCardOutput(const NodePtr& node) {
  const std::string task = taskIDForNode(node);
  if (task.empty() || !node->Outputs.is_object() || node->Outputs.empty() || node->Spec.is_null())
    return;
  nlohmann::json spec = node->Spec;
  if (spec.is_string()) {
    auto parsed = detail::ParseJSON(spec.get<std::string>());
    if (!parsed) return;
    spec = std::move(*parsed);
  }
  if (!spec.is_object()) return;
  auto it = spec.find("learn");
  if (it == spec.end() || !it->is_boolean() || !it->get<bool>()) return;
  auto [root, dnr, path] = ParseLearningsAdvice(node->OutputText("text"));
  AttachLatestTaskLearningAdvice(this, task, root, dnr, path);
}

}  // namespace tessivane::agentloop
