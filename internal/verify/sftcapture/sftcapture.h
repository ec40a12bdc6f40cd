// Training capture of verification model turns: the record of one turn, the helpers that build
// it, and the sink that appends records as JSON lines to "oracle.jsonl" and "judge.jsonl".
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::verify::sftcapture {

struct Message {
  std::string Role;
  std::string Content;
};

struct Evidence {
  int Line = 0;
  std::string Quote;
};

struct Verdict {
  std::string ID;
  bool Pass = false;
  std::string Severity;
  std::string Why;
  std::string Facts;
  std::vector<sftcapture::Evidence> Evidence;
};

struct Record {
  std::string ID;
  std::string Task;
  std::string Repo;
  std::string RepoRoot;
  std::string File;
  std::string Symbol;
  std::string Model;
  std::string ServedModel;
  double Temperature = 0;
  std::string PromptVersion;
  std::optional<std::vector<Message>> Messages;
  std::string Thinking;
  std::string Completion;
  std::vector<Verdict> Verdicts;
};

base::OrderedJson ToJson(const Record& r);

std::vector<Message> MessagesFromTurn(std::string_view system, std::string_view user,
                                      std::string_view assistant);
// {thinking, answer} of a reply whose reasoning may come inline or separately.
std::pair<std::string, std::string> SplitAssistantContent(std::string_view content,
                                                          std::string_view reasoning);
std::string PackAssistantContent(std::string_view thinking, std::string_view answer);
std::string CoerceSeverity(bool pass, std::string_view severity);

// Appends records to the capture files of one folder; safe for concurrent appends.
class Sink {
 public:
  explicit Sink(std::string dir) : dir_(std::move(dir)) {}
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  base::Status Append(Record rec);
  // Flushes and closes every open file; later appends are refused.
  base::Status Close();

 private:
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::FILE*> files_;
  int64_t seq_ = 0;
  bool closed_ = false;
  std::optional<base::Error> err_;
};

}  // namespace tessivane::verify::sftcapture
