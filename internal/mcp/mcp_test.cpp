#include "internal/mcp/mcp.h"

#include <gtest/gtest.h>

namespace tessivane::mcp {
namespace {

TEST(MCP, ValidateConfigurations) {
  const struct {
    ServerConfig cfg;
    std::string error;  // "" when valid
  } cases[] = {
      {{.Name = "a", .Transport = "stdio", .Command = "srv"}, ""},
      {{.Name = " ", .Transport = "stdio", .Command = "srv"}, "name is required"},
      {{.Name = "a", .Transport = "ws"}, "transport must be 'stdio', 'http', or 'sse'"},
      {{.Name = "a", .Transport = "stdio"}, "a stdio server needs a command"},
      {{.Name = "a", .Transport = "http"}, "an HTTP/SSE server needs a url"},
      {{.Name = "a", .Transport = "sse", .URL = "ftp://x/sse"},
       "url must use http or https, got \"ftp://x/sse\""},
      {{.Name = "a", .Transport = "sse", .URL = "localhost:3000"},
       "invalid url \"localhost:3000\" (need http:// or https://, e.g. "
       "http://127.0.0.1:3000/sse)"},
      {{.Name = "a", .Transport = "http", .URL = "http://127.0.0.1:3000/mcp"}, ""},
  };
  for (const auto& c : cases) {
    auto st = c.cfg.Validate();
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.cfg.Name << c.cfg.Transport;
  }
}

TEST(MCP, ServersThatCannotAnswer) {
  const auto ctx = base::Context::Background();
  ServerConfig silent{.Name = "s", .Transport = "stdio", .Command = "true"};
  auto tools = ListTools(ctx, silent);
  EXPECT_FALSE(tools);  // closed its output, or its input before the request was written

  ServerConfig remote{.Name = "r", .Transport = "http", .URL = "http://127.0.0.1:9/mcp"};
  auto call = CallTool(ctx, "x", nlohmann::json::object(), remote);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "MCP transport \"http\" is not supported by this client");

  // A server that never answers is stopped by the caller's deadline.
  ServerConfig stuck{.Name = "z", .Transport = "stdio", .Command = "sleep", .Args = {"60"}};
  auto [tctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::milliseconds(200));
  EXPECT_FALSE(ListTools(tctx, stuck));
  cancel();
}

}  // namespace
}  // namespace tessivane::mcp
