#include "services/agentloop/coding_agent_launch.h"

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/coding_agent.h"

namespace tessivane::services {

namespace {

constexpr std::string_view kLaunchScript = R"SH(#!/bin/sh
# Starts the pi coding agent for one loop node from the node folder PI_NODE_DIR.
set -eu
: "${PI_NODE_DIR:?PI_NODE_DIR is not set}"

if [ -f "$PI_NODE_DIR/key" ]; then
  TESSIVANE_MCP_KEY=$(cat "$PI_NODE_DIR/key")
  export TESSIVANE_MCP_KEY
fi

cache="${PI_CACHE_DIR:-/tmp/pi-cache}"
pi_bin=/usr/local/bin/pi
pi_adapter=/usr/local/lib/node_modules/pi-mcp-adapter/index.ts
if [ ! -x "$pi_bin" ] || [ ! -e "$pi_adapter" ]; then
  fallback="$cache/pi-0.87.1-adapter-3.2.0"
  mkdir -p "$fallback"
  (
    flock 9
    if [ ! -x "$fallback/node_modules/.bin/pi" ]; then
      echo "Installing the coding agent 0.87.1 (this image predates the bundled copy)" >&2
      npm install --prefix "$fallback" --no-audit --no-fund --loglevel=error \
        @earendil-works/pi-coding-agent@0.87.1 pi-mcp-adapter@3.2.0 >&2
    fi
  ) 9>"$fallback.lock"
  pi_bin="$fallback/node_modules/.bin/pi"
  pi_adapter="$fallback/node_modules/pi-mcp-adapter/index.ts"
fi

for arg in "$@"; do
  shift
  if [ "$arg" = "@PI_MCP_ADAPTER@" ]; then
    set -- "$@" "$pi_adapter"
  else
    set -- "$@" "$arg"
  fi
done

PI_CODING_AGENT_DIR=$(mktemp -d /tmp/pi-agent.XXXXXX)
HOME=$(mktemp -d /tmp/pi-home.XXXXXX)
for f in models.json settings.json mcp-adapter.json; do
  if [ -f "$PI_NODE_DIR/$f" ]; then
    cp "$PI_NODE_DIR/$f" "$PI_CODING_AGENT_DIR/$f"
  fi
done

# Package caches live in the cache folder so that dependencies survive between runs.
XDG_CACHE_HOME="$cache/xdg-cache"
XDG_DATA_HOME="$cache/xdg-data"
npm_config_cache="$cache/npm"
NPM_CONFIG_CACHE="$cache/npm"
npm_config_store_dir="$cache/pnpm-store"
COREPACK_HOME="$cache/corepack"
UV_CACHE_DIR="$cache/uv"
UV_PYTHON_INSTALL_DIR="$cache/python"
PIP_CACHE_DIR="$XDG_CACHE_HOME/pip"
mkdir -p "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$npm_config_cache" "$npm_config_store_dir" 2>/dev/null || true
export XDG_CACHE_HOME XDG_DATA_HOME npm_config_cache NPM_CONFIG_CACHE npm_config_store_dir
export COREPACK_HOME UV_CACHE_DIR UV_PYTHON_INSTALL_DIR PIP_CACHE_DIR

PI_OFFLINE=1
PI_SKIP_VERSION_CHECK=1
PI_TELEMETRY=0
export PI_CODING_AGENT_DIR HOME PI_OFFLINE PI_SKIP_VERSION_CHECK PI_TELEMETRY

if command -v git >/dev/null 2>&1; then
  git config --global --add safe.directory '*' >/dev/null 2>&1 || true
fi

if [ "${PI_MODE:-}" = "rpc" ]; then
  exec "$pi_bin" "$@"
fi

echo '{"type":"tessivane_phase","phase":"agent"}'
exec "$pi_bin" "$@" -- "$(cat "$PI_NODE_DIR/prompt.md")" </dev/null
)SH";

bool readOnlyTool(std::string_view t) {
  return t == "read" || t == "grep" || t == "find" || t == "ls";
}

base::Status writeJSON(const std::string& path, const base::Json& doc) {
  auto text = base::MarshalIndent(doc);
  if (!text) return base::Fail(text.error());
  return base::WriteFileAtomic(path, *text, 0644);
}

}  // namespace

std::string_view piAgentLaunchScript() {
  return kLaunchScript;
}

std::vector<std::string> piAgentTools(const PiAgentInvocation& inv) {
  std::vector<std::string> tools;
  for (const auto& t : inv.Tools) {
    std::string name(base::TrimSpace(t));
    if (!name.empty()) tools.push_back(std::move(name));
  }
  if (!inv.ReadOnly) return tools;
  if (tools.empty()) return {"read", "grep", "find", "ls"};
  std::vector<std::string> kept;
  for (const auto& t : tools)
    if (readOnlyTool(t)) kept.push_back(t);
  if (kept.empty()) kept.emplace_back("read");
  return kept;
}

std::vector<std::string> piAgentCommonArgs(const PiAgentInvocation& inv) {
  std::vector<std::string> args{"--no-extensions", "--no-skills",  "--no-prompt-templates",
                                "--no-themes",     "--no-approve", "--provider",
                                "tessivane",       "--model",      inv.Model};
  if (!inv.Thinking.empty()) {
    args.emplace_back("--thinking");
    args.push_back(inv.Thinking);
  }
  const auto tools = piAgentTools(inv);
  if (!tools.empty()) {
    args.emplace_back("--tools");
    args.push_back(base::Join(tools, ","));
  }
  if (inv.MCP) {
    args.emplace_back("-e");
    args.emplace_back(kPiAdapterPlaceholder);
  }
  return args;
}

base::Status writePiAgentConfig(const std::string& folder, std::string_view bus_base,
                                const std::string& model, int context_window, bool mcp,
                                std::string_view prompt, std::string_view key) {
  if (prompt.size() > kPiPromptLimit)
    return base::Fail("The coding agent's prompt is " + std::to_string(prompt.size()) +
                      " bytes; the limit is " + std::to_string(kPiPromptLimit));
  const std::string base_url(base::TrimRight(base::TrimSpace(bus_base), "/"));
  if (base_url.empty()) return base::Fail("The coding agent has no Agent Bus address");
  const int window = context_window > 0 ? context_window : 131072;
  base::Json models = {
      {"providers",
       {{"tessivane",
         {{"api", "openai-completions"},
          {"apiKey", "$TESSIVANE_MCP_KEY"},
          {"baseUrl", base_url + "/cli/v1"},
          {"models", base::Json::array({{{"contextWindow", window},
                                         {"id", model},
                                         {"maxTokens", 16384},
                                         {"name", "Tessivane Guardian (" + model + ")"}}})}}}}}};
  TRY_STATUS(writeJSON(base::filepath::Join(folder, "models.json"), models));
  base::Json settings = {{"compaction", {{"enabled", true}}}, {"quietStartup", true}};
  TRY_STATUS(writeJSON(base::filepath::Join(folder, "settings.json"), settings));
  if (mcp) {
    base::Json adapter = {{"mcpServers",
                           {{"tessivane",
                             {{"auth", "bearer"},
                              {"bearerTokenEnv", "TESSIVANE_MCP_KEY"},
                              {"directTools", true},
                              {"lifecycle", "lazy"},
                              {"requestTimeoutMs", 300000},
                              {"url", base_url + "/mcp"}}}}},
                          {"settings", {{"directTools", true}, {"hostConfigDiscovery", "off"}}}};
    TRY_STATUS(writeJSON(base::filepath::Join(folder, "mcp-adapter.json"), adapter));
  }
  TRY_STATUS(base::WriteFileAtomic(base::filepath::Join(folder, "prompt.md"), prompt, 0644));
  TRY_STATUS(base::WriteFileAtomic(base::filepath::Join(folder, "run.sh"), kLaunchScript, 0755));
  if (!key.empty())
    TRY_STATUS(base::WriteFileAtomic(base::filepath::Join(folder, "key"), key, 0600));
  return base::Ok();
}

size_t tailBuffer::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  buf_.append(bytes);
  if (buf_.size() > max_) buf_ = buf_.substr(buf_.size() - max_);
  return bytes.size();
}

std::string tailBuffer::String() {
  std::lock_guard lk(mu_);
  return buf_;
}

}  // namespace tessivane::services
