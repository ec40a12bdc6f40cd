#include "internal/mcp/mcp.h"

#include <array>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

extern char** environ;

namespace tessivane::mcp {

namespace {

// A server's answer line can carry a large tool result, but not without bound.
constexpr size_t kMaxMessageBytes = 8 << 20;
constexpr std::string_view kProtocolVersion = "2024-11-05";

base::Result<std::string> validURL(std::string_view raw) {
  const size_t sep = raw.find("://");
  if (sep == std::string_view::npos)
    return base::Fail("invalid url " + base::Quote(raw) +
                      " (need http:// or https://, e.g. http://127.0.0.1:3000/sse)");
  const std::string scheme = base::ToLower(raw.substr(0, sep));
  std::string_view rest = raw.substr(sep + 3);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if ((scheme != "http" && scheme != "https") || host.empty())
    return base::Fail("url must use http or https, got " + base::Quote(raw));
  return std::string(raw);
}

// One stdio session with a server: started on construction, killed when it ends.
class stdioSession {
 public:
  static base::Result<stdioSession> Start(const base::Context& ctx, const ServerConfig& s) {
    base::Command cmd;
    cmd.path = s.Command;
    cmd.args = s.Args;
    if (!s.Env.empty()) {
      std::vector<std::string> env;
      for (char** v = environ; v && *v; ++v) env.emplace_back(*v);
      env.insert(env.end(), s.Env.begin(), s.Env.end());
      cmd.env = std::move(env);
    }
    cmd.stdin_input = base::Input::Pipe();
    cmd.stdout_output = base::Output::Pipe();
    cmd.stderr_output = base::Output::Discard();
    ASSIGN_OR_RETURN(auto proc, base::Process::Start(ctx, std::move(cmd)));
    return stdioSession(std::move(proc));
  }

  // Sends a request and waits for the answer with the same id; notifications and requests
  // from the server in between are skipped.
  base::Result<nlohmann::json> Request(std::string_view method, nlohmann::json params) {
    const int64_t id = ++next_id_;
    TRY_STATUS(send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}));
    while (true) {
      ASSIGN_OR_RETURN(auto line, readLine());
      if (base::TrimSpace(line).empty()) continue;
      auto msg = base::DecodeStrict(line);
      if (!msg || !msg->is_object()) continue;
      auto it = msg->find("id");
      if (it == msg->end() || !it->is_number_integer() || it->get<int64_t>() != id ||
          msg->contains("method"))
        continue;
      if (auto err = msg->find("error"); err != msg->end() && !err->is_null()) {
        std::string text =
            err->is_object() && err->contains("message") && (*err)["message"].is_string()
                ? (*err)["message"].get<std::string>()
                : err->dump();
        return base::Fail("MCP " + std::string(method) + ": " + text);
      }
      auto result = msg->find("result");
      if (result == msg->end()) return nlohmann::json::object();
      return *result;
    }
  }

  base::Status Notify(std::string_view method) {
    return send({{"jsonrpc", "2.0"}, {"method", method}});
  }

  base::Status Initialize() {
    auto res = Request("initialize", {{"protocolVersion", kProtocolVersion},
                                      {"capabilities", nlohmann::json::object()},
                                      {"clientInfo", {{"name", "tessivane"}, {"version", "1"}}}});
    if (!res) return base::Fail(res.error());
    return Notify("notifications/initialized");
  }

  ~stdioSession() {
    if (proc_) {
      proc_->CloseStdin();
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }
  stdioSession(stdioSession&& o) noexcept
      : proc_(std::move(o.proc_)), buf_(std::move(o.buf_)), next_id_(o.next_id_) {
    o.proc_.reset();
  }
  stdioSession& operator=(stdioSession&&) = delete;

 private:
  explicit stdioSession(base::Process proc) : proc_(std::move(proc)) {}

  base::Status send(const nlohmann::json& msg) {
    auto text = base::Marshal(msg);
    if (!text) return base::Fail(text.error());
    return proc_->WriteStdin(*text + "\n");
  }

  base::Result<std::string> readLine() {
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (buf_.size() > kMaxMessageBytes)
        return base::Fail("MCP server message exceeds " + std::to_string(kMaxMessageBytes) +
                          " bytes");
      std::array<char, 65536> chunk;
      ASSIGN_OR_RETURN(size_t n, proc_->ReadStdout(chunk));
      if (n == 0) return base::Fail("MCP server closed its output");
      buf_.append(chunk.data(), n);
    }
  }

  std::optional<base::Process> proc_;
  std::string buf_;
  int64_t next_id_ = 0;
};

base::Result<stdioSession> open(const base::Context& ctx, const ServerConfig& server) {
  TRY_STATUS(server.Validate());
  if (server.Transport != "stdio")
    return base::Fail("MCP transport " + base::Quote(server.Transport) +
                      " is not supported by this client");
  ASSIGN_OR_RETURN(auto session, stdioSession::Start(ctx, server));
  TRY_STATUS(session.Initialize());
  return session;
}

}  // namespace

base::Status ServerConfig::Validate() const {
  if (base::TrimSpace(Name).empty()) return base::Fail("name is required");
  if (Transport != "stdio" && Transport != "http" && Transport != "sse")
    return base::Fail("transport must be 'stdio', 'http', or 'sse'");
  if (Transport == "stdio") {
    if (base::TrimSpace(Command).empty()) return base::Fail("a stdio server needs a command");
    return base::Ok();
  }
  if (base::TrimSpace(URL).empty()) return base::Fail("an HTTP/SSE server needs a url");
  if (auto u = validURL(URL); !u) return base::Fail(u.error());
  return base::Ok();
}

base::Result<std::vector<Tool>> ListTools(const base::Context& ctx, const ServerConfig& server) {
  ASSIGN_OR_RETURN(auto session, open(ctx, server));
  ASSIGN_OR_RETURN(auto result, session.Request("tools/list", nlohmann::json::object()));
  std::vector<Tool> out;
  auto tools = result.is_object() ? result.find("tools") : result.end();
  if (!result.is_object() || tools == result.end() || !tools->is_array()) return out;
  for (const auto& t : *tools) {
    if (!t.is_object()) continue;
    Tool tool;
    if (auto n = t.find("name"); n != t.end() && n->is_string()) tool.Name = n->get<std::string>();
    if (auto d = t.find("description"); d != t.end() && d->is_string())
      tool.Description = d->get<std::string>();
    out.push_back(std::move(tool));
  }
  return out;
}

base::Result<CallResult> CallTool(const base::Context& ctx, std::string_view tool,
                                  const nlohmann::json& arguments, const ServerConfig& server) {
  ASSIGN_OR_RETURN(auto session, open(ctx, server));
  ASSIGN_OR_RETURN(
      auto result,
      session.Request("tools/call",
                      {{"name", tool},
                       {"arguments", arguments.is_null() ? nlohmann::json::object() : arguments}}));
  CallResult out;
  if (!result.is_object()) return out;
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean())
    out.IsError = e->get<bool>();
  std::vector<std::string> parts;
  if (auto c = result.find("content"); c != result.end() && c->is_array())
    for (const auto& part : *c)
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
          part["text"].is_string())
        parts.push_back(part["text"].get<std::string>());
  out.Text = base::Join(parts, "\n");
  return out;
}

}  // namespace tessivane::mcp
