// Run recipes (`Spec`): the ranked ways to run a project (usually a development server with an
// optional build step), found by four detectors: a run script, the editor's task files, the Node
// package manifest (frameworks) and Python web applications.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::launch {

// "web": a server reachable over HTTP; "native": no readiness wait.
using Kind = std::string;
inline constexpr std::string_view kKindWeb = "web";
inline constexpr std::string_view kKindNative = "native";

struct Spec {
  std::string ID;
  std::string Name;
  std::string Source;              // "script", "vscode" or "framework:<name>"
  std::string Kind;                // kKindWeb or kKindNative
  std::vector<std::string> Build;  // run to completion before the server; may be empty
  std::vector<std::string> Run;    // the server process, program first
  std::string Cwd;                 // relative to the project root; empty is the root
  std::map<std::string, std::string> Env;
  std::string ReadyURL;  // polled instead of the detected address when set
  int Priority = 0;      // set by Resolve; lower first (not serialised)
  // Arguments placed before the chosen port number on the command line (not serialised).
  std::vector<std::string> PortArgs;

  // The form sent to the user interface.
  base::OrderedJson ToJSON() const;
  static base::Result<Spec> FromJSON(const base::Json& j);

  bool operator==(const Spec&) const = default;
};

// A detector.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string Name() const = 0;
  virtual std::vector<Spec> Detect(const std::string& root) const = 0;
};

// The four detectors in their fixed order: script, vscode, node, python.
const std::vector<std::unique_ptr<Plugin>>& Plugins();

// The ranked, de-duplicated specs of a project (possibly none).
std::vector<Spec> Resolve(const std::string& root);

// The spec whose ID equals `wanted`, else the first of Resolve; nullopt when nothing is runnable.
std::optional<Spec> Preferred(const std::string& root, std::string_view wanted);

// Trims, then removes every leading "editor: " (trimming again after each).
std::string StripEditorPrefix(std::string_view text);

// Whether the text, read as JSON with comments and trailing commas, is valid JSON.
base::Status ValidateJSONC(std::string_view text);

namespace detail {
// Removes comments and trailing commas outside string literals.
std::string stripJSONC(std::string_view text);
base::Result<base::Json> parseJSONC(std::string_view text);
int priorityFor(std::string_view source);
}  // namespace detail

}  // namespace tessivane::launch
