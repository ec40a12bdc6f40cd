#include "internal/recollo/recollo.h"

#include <utility>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::recollo {
namespace {

constexpr size_t kErrorBodyLimit = 4096;

std::string firstBytes(std::string_view body, size_t n) {
  return std::string(base::TrimSpace(body.substr(0, std::min(n, body.size()))));
}

base::Result<base::HttpResponse> send(const Client& c, const base::Context& ctx,
                                      std::string_view method, std::string_view path,
                                      const std::optional<base::OrderedJson>& body) {
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = c.BaseURL + std::string(path);
  req.timeout = c.Timeout;
  req.headers.Set("Content-Type", "application/json");
  if (!c.APIKey.empty()) {
    req.headers.Set("X-API-Key", c.APIKey);
    req.headers.Set("Authorization", "Bearer " + c.APIKey);
  }
  if (body) {
    ASSIGN_OR_RETURN(req.body, base::Marshal(*body));
  }
  auto http = c.HTTP ? c.HTTP : std::make_shared<base::HttpClient>();
  return http->Do(ctx, req);
}

}  // namespace

const base::Error& ErrInvalidAPIKey() {
  static const base::Error err = base::Error::Sentinel("recollo: invalid API key");
  return err;
}

Client NewClient(std::string_view base_url, std::string_view api_key) {
  Client c;
  std::string_view url = base::TrimSpace(base_url);
  if (url.empty()) url = kDefaultBaseURL;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  c.BaseURL = std::string(url);
  c.APIKey = std::string(base::TrimSpace(api_key));
  c.HTTP = std::make_shared<base::HttpClient>();
  return c;
}

base::Result<int64_t> Client::CheckAuth(const base::Context& ctx) const {
  if (APIKey.empty()) return base::Fail(ErrInvalidAPIKey());
  ASSIGN_OR_RETURN(auto resp, send(*this, ctx, "GET", "/projects", std::nullopt));
  if (resp.status == 401 || resp.status == 403) return base::Fail(ErrInvalidAPIKey());
  if (resp.status >= 400)
    return base::Fail("recollo: HTTP " + std::to_string(resp.status) + ": " +
                      firstBytes(resp.body, kErrorBodyLimit));
  auto doc = base::DecodeStrict(resp.body);
  if (!doc || !doc->is_object()) return 0;
  auto total = doc->find("total_projects");
  if (total == doc->end() || !total->is_number()) return 0;
  return total->is_number_float() ? static_cast<int64_t>(total->get<double>())
                                  : total->get<int64_t>();
}

base::Status Client::Remember(const base::Context& ctx, std::string_view project_id,
                              std::string_view content, std::string_view source) const {
  auto body = base::Obj()
                  .Field("project_id", NormalizeProjectID(project_id))
                  .Field("content", std::string(content))
                  .Field("source", std::string(source))
                  .Build();
  ASSIGN_OR_RETURN(auto resp, send(*this, ctx, "POST", "/memories/remember", body));
  if (resp.status >= 400)
    return base::Fail("recollo remember: " + std::string(base::TrimSpace(resp.body)));
  return base::Ok();
}

base::Status Client::Set(const base::Context& ctx, std::string_view project_id,
                         std::string_view key_path, std::string_view content,
                         std::string_view category) const {
  auto body = base::Obj()
                  .Field("source", "agent")
                  .Field("project_id", NormalizeProjectID(project_id))
                  .Field("keypath", std::string(key_path))
                  .Field("content", std::string(content))
                  .Field("category", std::string(category))
                  .Build();
  ASSIGN_OR_RETURN(auto resp, send(*this, ctx, "POST", "/memories/store", body));
  if (resp.status >= 400)
    return base::Fail("recollo set: " + firstBytes(resp.body, kErrorBodyLimit));
  return base::Ok();
}

base::Result<std::string> Client::Search(const base::Context& ctx, std::string_view project_id,
                                         std::string_view query) const {
  auto body = base::Obj()
                  .Field("project_id", NormalizeProjectID(project_id))
                  .Field("query", std::string(query))
                  .Field("limit", 10)
                  .Build();
  ASSIGN_OR_RETURN(auto resp, send(*this, ctx, "POST", "/memories/search", body));
  if (resp.status >= 400)
    return base::Fail("recollo search: " + std::string(base::TrimSpace(resp.body)));
  return std::move(resp.body);
}

std::string NormalizeProjectID(std::string_view id) {
  std::string lower = base::ToLower(base::TrimSpace(id));
  std::string out;
  bool pendingSep = false;
  size_t i = 0;
  while (i < lower.size()) {
    auto [r, w] = base::DecodeRune(std::string_view(lower).substr(i));
    i += w == 0 ? 1 : w;
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      if (pendingSep && !out.empty()) out.push_back('_');
      pendingSep = false;
      out.push_back(static_cast<char>(r));
    } else {
      pendingSep = true;
    }
  }
  return out;
}

}  // namespace tessivane::recollo
