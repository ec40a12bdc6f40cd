// The working memory shared by the nodes of one run, and the block that shows it to a model
// call of a loop role.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

namespace tessivane::services {

// An in-memory key/value store of text; safe for concurrent use.
class WorkingMemory {
 public:
  void Set(const std::string& key, std::string value);
  void Append(const std::string& key, const std::string& item);
  std::map<std::string, std::string> Snapshot() const;
  // Every entry in key order, in the memory's line format.
  std::string Render() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> entries_;
};

std::string indentWorkingMemory(const std::string& value);
std::string renderWorkingMemoryForNode(const WorkingMemory* wm, const nlohmann::json& meta);
std::string workingMemoryBlock(const std::string& role, const nlohmann::json& meta,
                               const WorkingMemory* wm, bool writable);

}  // namespace tessivane::services
