// What shapes a chat request besides the policy: request controls typed into prompts
// ("$$tests-on$$"), memory snippets, and the repository the request belongs to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/guardiangateway/wire.h"

namespace tessivane::guardiangateway {

// JSON: "name", "description".
struct ControlCommand {
  std::string Name;
  std::string Description;
};

// The commands found (sorted by name, each once) and the messages with the command tokens
// removed and every text content trimmed.
std::pair<std::vector<ControlCommand>, std::vector<ChatMessage>> ExtractControlCommands(
    const std::vector<ChatMessage>& messages);
std::optional<ChatMessage> ControlCommandSystemMessage(const std::vector<ControlCommand>& commands);
// The chat completion that answers "help" locally.
base::Json helpCompletion(const std::string& trace_id, const std::string& model);

// JSON: "source", "content".
struct MemorySnippet {
  std::string Source;
  std::string Content;
};

class MemoryProvider {
 public:
  virtual ~MemoryProvider() = default;
  virtual base::Result<std::vector<MemorySnippet>> RetrieveMemories(const base::Context& ctx,
                                                                    const std::string& query,
                                                                    int max) = 0;
};

// The whole of one text file as one snippet, read anew for every request; a missing file is no
// memory.
class FileMemoryProvider : public MemoryProvider {
 public:
  explicit FileMemoryProvider(std::string path) : Path(std::move(path)) {}
  base::Result<std::vector<MemorySnippet>> RetrieveMemories(const base::Context& ctx,
                                                            const std::string& query,
                                                            int max) override;
  std::string Path;
};

std::optional<ChatMessage> MemorySystemMessage(const std::vector<MemorySnippet>& snippets);

// Which repository and working directory a request belongs to, and where that came from.
struct RepositoryContext {
  std::string Repository;
  std::string WorkingDirectory;
  std::string Source;
  bool Missing = false;
};

std::optional<RepositoryContext> repositoryContextFromMessages(
    const std::vector<ChatMessage>& messages);
std::optional<RepositoryContext> repositoryContextFromToolContent(std::string_view text);
// A copy of the body that offers the tool "get_working_directory".
base::Json InjectRepositoryDiscoveryTool(const base::Json& body);
std::string toolName(const base::Json& tool);
std::string stringFromMetadata(const base::Json& metadata, const std::string& name);

}  // namespace tessivane::guardiangateway
