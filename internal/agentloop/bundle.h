// The run bundle: one agent-loop run gathered into a single self-contained record (summary,
// timeline, every model call, every node's output) and its Markdown rendering.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::agentloop {

struct BundleEvent {
  int64_t Seq = 0;
  std::string Type;
  std::string NodeID;
  std::string TaskID;
  std::string Detail;
  std::string At;  // exactly as the text in events.jsonl
};

struct BundleMessage {
  std::string Role;
  std::string Content;
};

struct BundleLLMCall {
  int64_t Seq = 0;
  std::string Role;
  std::string Model;
  int64_t DurationMs = 0;
  std::string StartedAt;
  std::string System;
  std::vector<BundleMessage> Messages;
  std::string Thinking;
  std::string Response;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

struct BundleNode {
  std::string ID;
  std::string Output;
};

struct Bundle {
  std::string RunID;
  std::string Goal;
  std::string Status;
  int64_t LLMCalls = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::vector<BundleEvent> Events;
  std::vector<BundleLLMCall> Calls;
  std::vector<BundleNode> Nodes;
  std::vector<std::string> ChangedFiles;

  std::string Markdown() const;
  std::vector<std::string> deriveChangedFiles() const;
};

// The JSON form of an exported bundle (every key written, empty lists as null) and its decoding.
nlohmann::ordered_json ToJSON(const Bundle& b);
base::Status FromJSON(const nlohmann::json& j, Bundle& out);

// Reads a run folder into a bundle; never fails (missing or bad files only make it emptier).
base::Result<Bundle> LoadBundle(const std::string& run_dir);

// Writes the bundle's Markdown as "<run id>.swarm.md" in the run folder; returns its path.
base::Result<std::string> WriteBundle(const std::string& run_dir);

namespace detail {
std::string bundleOneLine(std::string_view s, size_t n);
std::string bundleClamp(std::string_view s, size_t n);
}  // namespace detail

}  // namespace tessivane::agentloop
