#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/swarm/tools/browser.h"
#include "internal/llm/swarm/tools/hub.h"

namespace tessivane::llm::swarm::tools {
namespace {

std::atomic<int64_t> gScreenshotCounter{0};

// The locator text handed to the session: the raw "query" value when present, else the other
// arguments with value, clearFirst and url removed, keys sorted.
base::Result<std::string> buildQuery(std::string_view args) {
  base::Json v = detail::parseOrDiscard(args);
  if (v.is_discarded() || !v.is_object())
    return base::Fail("json: cannot unmarshal browser arguments into an object");
  if (auto it = v.find("query"); it != v.end()) return detail::marshal(*it);
  for (const char* k : {"value", "clearFirst", "url"}) v.erase(k);
  return detail::marshal(v);
}

std::string saveScreenshot(const std::string& key, std::string_view png) {
  const std::string dir = base::filepath::Join(agentloopRunsDir(), key, "artifacts");
  if (!base::MkdirAll(dir, 0755)) return "";
  char name[64];
  std::snprintf(name, sizeof name, "webtest-%03lld.png",
                static_cast<long long>(++gScreenshotCounter));
  const std::string path = base::filepath::Join(dir, name);
  if (!base::WriteFile(path, png, 0644)) return "";
  return path;
}

}  // namespace

std::string agentloopRunsDir() {
  if (const char* env = std::getenv("TESSIVANE_AGENTLOOP_DIR"))
    if (auto d = base::TrimSpace(env); !d.empty()) return std::string(d);
  if (const char* home = std::getenv("HOME"); home && *home)
    return base::filepath::Join(home, ".tessivane", "agentloop", "runs");
  const char* tmp = std::getenv("TMPDIR");
  return base::filepath::Join(tmp && *tmp ? tmp : "/tmp", "tessivane-agentloop");
}

std::string CaptureBrowserScreenshot(const base::Context& ctx, std::string_view key) {
  const std::string k = key.empty() ? "default" : std::string(key);
  auto session = Browsers().Existing(k);
  if (!session) return "";
  auto png = session->Screenshot(ctx);
  if (!png) return "";
  return saveScreenshot(k, *png);
}

base::Result<std::string> ReadRunArtifact(std::string_view key, std::string_view path) {
  const std::string k = key.empty() ? "default" : std::string(key);
  auto dir = base::filepath::Abs(base::filepath::Join(agentloopRunsDir(), k, "artifacts"));
  auto p = base::filepath::Abs(base::TrimSpace(path));
  if (!dir || !p || !(*p == *dir || p->starts_with(*dir + "/")))
    return base::Fail("artifact path " + base::Quote(path) +
                      " is outside the run's artifacts directory");
  return base::ReadFile(*p);
}

base::Result<std::string> Hub::browserNavigate(const base::Context& ctx,
                                               std::string_view args) const {
  auto obj = detail::decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto url = detail::str(*obj, "url");
  if (!url) return std::unexpected(url.error());
  if (auto st = CheckBrowserURL(*url); !st) return std::unexpected(st.error());
  auto s = Browsers().Session(ctx, browserKey());
  if (!s) return std::unexpected(s.error());
  return (*s)->Navigate(ctx, *url);
}

base::Result<std::string> Hub::browserSnapshot(const base::Context& ctx, std::string_view) const {
  auto s = Browsers().Session(ctx, browserKey());
  if (!s) return std::unexpected(s.error());
  return (*s)->Snapshot(ctx);
}

base::Result<std::string> Hub::browserFind(const base::Context& ctx, std::string_view args) const {
  auto s = Browsers().Session(ctx, browserKey());
  if (!s) return std::unexpected(s.error());
  auto q = buildQuery(args);
  if (!q) return std::unexpected(q.error());
  return (*s)->Find(ctx, *q);
}

base::Result<std::string> Hub::browserClick(const base::Context& ctx, std::string_view args) const {
  auto s = Browsers().Session(ctx, browserKey());
  if (!s) return std::unexpected(s.error());
  auto q = buildQuery(args);
  if (!q) return std::unexpected(q.error());
  return (*s)->Click(ctx, *q);
}

base::Result<std::string> Hub::browserType(const base::Context& ctx, std::string_view args) const {
  std::string value;
  bool clear = false;
  if (auto obj = detail::decodeArgs(args)) {
    if (auto v = detail::str(*obj, "value")) value = *v;
    if (auto c = detail::boolean(*obj, "clearFirst")) clear = *c;
  }
  if (value.empty()) return base::Fail("browser_type: value required (the text to type)");
  auto s = Browsers().Session(ctx, browserKey());
  if (!s) return std::unexpected(s.error());
  auto q = buildQuery(args);
  if (!q) return std::unexpected(q.error());
  return (*s)->Type(ctx, *q, value, clear);
}

base::Result<std::string> Hub::browserRead(const base::Context& ctx, std::string_view args) const {
  auto s = Browsers().Session(ctx, browserKey());
  if (!s) return std::unexpected(s.error());
  auto q = buildQuery(args);
  if (!q) return std::unexpected(q.error());
  return (*s)->Read(ctx, *q);
}

base::Result<std::string> Hub::browserScreenshot(const base::Context& ctx, std::string_view) const {
  auto s = Browsers().Session(ctx, browserKey());
  if (!s) return std::unexpected(s.error());
  auto png = (*s)->Screenshot(ctx);
  if (!png) return std::unexpected(png.error());
  const std::string path = saveScreenshot(browserKey(), *png);
  base::Json out = {{"ok", true}, {"format", "png"}, {"bytes", png->size()}, {"path", path}};
  return detail::marshal(out);
}

}  // namespace tessivane::llm::swarm::tools
