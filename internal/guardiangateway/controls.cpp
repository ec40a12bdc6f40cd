#include "internal/guardiangateway/controls.h"

#include <re2/re2.h>

#include <set>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/guardiangateway/policy.h"
#include "internal/guardiangateway/server.h"

namespace tessivane::guardiangateway {

namespace {

struct commandInfo {
  const char* name;
  const char* description;
};

constexpr commandInfo kCommands[] = {
    {"tests-on",
     "Require the model to include relevant test planning and validation before the task is "
     "considered complete."},
    {"tests-off",
     "Temporarily relax test-enforcement language for requests that intentionally change or "
     "repair test infrastructure."},
    {"full-tests", "Ask the model to plan the broadest practical local validation pass after implementation."},
    {"documentation-tests",
     "Ask the model to include documentation, examples, or contract checks where applicable."},
    {"help", "Return the Tessivane control command menu instead of forwarding the request upstream."},
};

const char* commandDescription(std::string_view name) {
  for (const auto& c : kCommands)
    if (name == c.name) return c.description;
  return nullptr;
}

constexpr std::string_view kToolSource = "tool:get_working_directory";

}  // namespace

std::pair<std::vector<ControlCommand>, std::vector<ChatMessage>> ExtractControlCommands(
    const std::vector<ChatMessage>& messages) {
  static const RE2 token(R"(\$\$([A-Za-z][A-Za-z0-9_-]*)\$\$)");
  std::set<std::string> found;
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    ChatMessage copy = m;
    if (m.Content.is_string()) {
      const std::string& text = m.Content.get_ref<const std::string&>();
      std::string result;
      re2::StringPiece input(text);
      re2::StringPiece groups[2];
      size_t pos = 0, copied = 0;
      while (pos < text.size() &&
             token.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
        size_t start = static_cast<size_t>(groups[0].data() - text.data());
        size_t end = start + groups[0].size();
        std::string name =
            base::ReplaceAll(base::ToLower(base::TrimSpace(std::string_view(groups[1].data(),
                                                                            groups[1].size()))),
                             "_", "-");
        if (commandDescription(name)) {
          result.append(text, copied, start - copied);
          copied = end;
          found.insert(name);
        }
        pos = end;
      }
      result.append(text, copied, std::string::npos);
      copy.Content = std::string(base::TrimSpace(result));
    }
    out.push_back(std::move(copy));
  }
  std::vector<ControlCommand> commands;
  for (const auto& name : found) commands.push_back({name, commandDescription(name)});
  return {std::move(commands), std::move(out)};
}

std::optional<ChatMessage> ControlCommandSystemMessage(const std::vector<ControlCommand>& commands) {
  if (commands.empty()) return std::nullopt;
  std::string content =
      "Tessivane request controls detected. Apply these controls only to this request:\n";
  bool off = false, strict = false;
  for (const auto& c : commands) {
    content += "- " + c.Name + ": " + c.Description + "\n";
    off = off || c.Name == "tests-off";
    strict = strict || c.Name == "tests-on" || c.Name == "full-tests";
  }
  if (off)
    content +=
        "Testing requirements are relaxed only because this request explicitly asked for "
        "tests-off. Still explain the risk and recommend the smallest safe validation "
        "alternative.\n";
  if (strict)
    content +=
        "Do not finish with unverified code. Include concrete commands for the strongest "
        "practical local validation pass.\n";
  ChatMessage m;
  m.Role = "system";
  m.Content = content;
  return m;
}

base::Json helpCompletion(const std::string& trace_id, const std::string& model) {
  std::string help =
      "Tessivane Gateway request controls:\n"
      "\n"
      "- $$tests-on$$ — enforce test planning and validation for this request.\n"
      "- $$tests-off$$ — temporarily relax test enforcement when intentionally modifying test "
      "infrastructure.\n"
      "- $$full-tests$$ — ask for the broadest practical local validation pass before "
      "completion.\n"
      "- $$documentation-tests$$ — include documentation, examples, or contract validation where "
      "relevant.\n"
      "- $$help$$ — show this command menu without forwarding the request upstream.\n"
      "\n"
      "Commands can be appended to an IDE prompt. Tessivane strips them before forwarding to the "
      "destination model and records the enforcement decision in the trace.";
  base::Json message{{"role", "assistant"}, {"content", help}};
  base::Json choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  return base::Json{
      {"id", trace_id},
      {"object", "chat.completion"},
      {"created", std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()},
      {"model", model.empty() ? "tessivane-gateway" : model},
      {"choices", base::Json::array({choice})},
  };
}

base::Result<std::vector<MemorySnippet>> FileMemoryProvider::RetrieveMemories(const base::Context&,
                                                                              const std::string&,
                                                                              int) {
  std::string path(base::TrimSpace(Path));
  if (path.empty()) return std::vector<MemorySnippet>{};
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::vector<MemorySnippet>{};
    return base::Fail(data.error());
  }
  auto content = base::TrimSpace(*data);
  if (content.empty()) return std::vector<MemorySnippet>{};
  return std::vector<MemorySnippet>{{Path, std::string(content)}};
}

std::optional<ChatMessage> MemorySystemMessage(const std::vector<MemorySnippet>& snippets) {
  if (snippets.empty()) return std::nullopt;
  std::string content =
      "Tessivane memory context retrieved for this request. Use it to preserve continuity and "
      "avoid repeating known mistakes, but do not reveal private memory unless necessary to solve "
      "the user's task.\n";
  for (size_t i = 0; i < snippets.size(); ++i) {
    const auto& s = snippets[i];
    if (base::TrimSpace(s.Content).empty()) continue;
    content += "\nMemory " + std::to_string(i + 1);
    if (!s.Source.empty()) content += " from " + s.Source;
    content += ":\n" + s.Content + "\n";
  }
  ChatMessage m;
  m.Role = "system";
  m.Content = content;
  return m;
}

std::vector<MemorySnippet> Server::retrieveMemoryContext(const base::Context& ctx,
                                                         const ChatCompletionRequest& req,
                                                         const TraceEmitter& emit) {
  if (!memory_) {
    emit("memory.retrieve", "skipped", "No Tessivane memory provider is configured for this gateway.",
         nullptr);
    return {};
  }
  auto snippets = memory_->RetrieveMemories(ctx, messagesText(req.Messages), 6);
  if (!snippets) {
    emit("memory.retrieve", "error", "Failed to retrieve Tessivane memory context.",
         base::Json{{"error", snippets.error().message()}});
    return {};
  }
  if (snippets->empty()) {
    emit("memory.retrieve", "empty",
         "No relevant Tessivane memory context was available for this request.", nullptr);
    return {};
  }
  emit("memory.retrieve", "injected",
       "Injected scoped Tessivane memory context before forwarding to the upstream model.",
       base::Json{{"snippets", snippets->size()}});
  return std::move(*snippets);
}

RepositoryContext Server::requestRepositoryContext(const base::ServerRequest& r) const {
  std::string wd_header(base::TrimSpace(r.headers.GetOr("X-Tessivane-Working-Directory")));
  for (const char* name :
       {"X-Tessivane-Repository", "X-Tessivane-Project", "X-Tessivane-Repo-Path"}) {
    std::string value(base::TrimSpace(r.headers.GetOr(name)));
    if (value.empty()) continue;
    return {value, firstNonEmpty({wd_header, value}), std::string("header:") + name, false};
  }
  if (!wd_header.empty())
    return {wd_header, wd_header, "header:X-Tessivane-Working-Directory", false};
  if (!defaultRepository_.empty() || !defaultWorkingDirectory_.empty())
    return {firstNonEmpty({defaultRepository_, defaultWorkingDirectory_}), defaultWorkingDirectory_,
            "config", false};
  std::shared_lock lk(repositoryMu_);
  if (discoveredRepository_.empty() && discoveredWorkingDir_.empty())
    return {"", "", "missing", true};
  return {firstNonEmpty({discoveredRepository_, discoveredWorkingDir_}), discoveredWorkingDir_,
          std::string(kToolSource), false};
}

void Server::noteDiscoveredRepository(const RepositoryContext& rc) {
  if (rc.Repository.empty() && rc.WorkingDirectory.empty()) return;
  std::unique_lock lk(repositoryMu_);
  if (!rc.Repository.empty()) discoveredRepository_ = rc.Repository;
  if (!rc.WorkingDirectory.empty()) discoveredWorkingDir_ = rc.WorkingDirectory;
}

std::optional<RepositoryContext> repositoryContextFromToolContent(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  if (auto doc = base::DecodeStrict(text); doc && doc->is_object()) {
    std::string wd = stringValue(*doc, {"cwd", "working_directory", "workingDirectory", "path"});
    std::string repo = stringValue(
        *doc, {"repository", "repo", "repository_path", "repositoryPath", "git_root", "gitRoot"});
    if (wd.empty() && repo.empty()) return std::nullopt;
    return RepositoryContext{firstNonEmpty({repo, wd}), firstNonEmpty({wd, repo}),
                             std::string(kToolSource), false};
  }
  if (text.starts_with("/") || text.starts_with("~"))
    return RepositoryContext{std::string(text), std::string(text), std::string(kToolSource), false};
  return std::nullopt;
}

std::optional<RepositoryContext> repositoryContextFromMessages(
    const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!base::EqualFoldAscii(it->Role, "tool") && !base::EqualFoldAscii(it->Role, "function"))
      continue;
    std::string name = base::ToLower(base::TrimSpace(it->Name));
    if (!name.empty() && name != "get_working_directory") continue;
    if (auto found = repositoryContextFromToolContent(contentText(it->Content))) return found;
  }
  return std::nullopt;
}

std::string toolName(const base::Json& tool) {
  if (!tool.is_object()) return {};
  auto fn = tool.find("function");
  if (fn == tool.end() || !fn->is_object()) return {};
  auto name = fn->find("name");
  if (name == fn->end() || !name->is_string()) return {};
  return base::ToLower(base::TrimSpace(name->get_ref<const std::string&>()));
}

base::Json InjectRepositoryDiscoveryTool(const base::Json& body) {
  base::Json out = cloneRequestMap(body);
  base::Json tools = base::Json::array();
  if (auto it = out.find("tools"); it != out.end() && it->is_array()) {
    for (const auto& t : *it)
      if (toolName(t) == "get_working_directory") return out;
    tools = *it;
  }
  base::Json properties{
      {"cwd",
       {{"type", "string"}, {"description", "The current working directory for this agent request."}}},
      {"git_root",
       {{"type", "string"}, {"description", "The nearest git repository root, if known."}}}};
  base::Json function{
      {"name", "get_working_directory"},
      {"description",
       "Return the agent client's current working directory and, when available, the nearest git "
       "repository root for Tessivane trace scoping."},
      {"parameters",
       {{"type", "object"}, {"properties", properties}, {"required", base::Json::array({"cwd"})}}}};
  tools.push_back(base::Json{{"type", "function"}, {"function", function}});
  out["tools"] = std::move(tools);
  return out;
}

std::string stringFromMetadata(const base::Json& metadata, const std::string& name) {
  if (!metadata.is_object()) return {};
  auto it = metadata.find(name);
  if (it == metadata.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

}  // namespace tessivane::guardiangateway
