#include <re2/re2.h>

#include <cstdlib>
#include <mutex>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/guardian/guardian.h"
#include "internal/llm/swarm/tools/hub.h"
#include "internal/paths/folders.h"
#include "internal/skills/skill_search.h"

namespace tessivane::llm::swarm::tools {
namespace {

using namespace std::chrono_literals;

std::mutex gSearchMu;
std::string gSearchBase = "https://api.search.brave.com";

const RE2& tagRE() {
  static const RE2 re("<[^>]+>");
  return re;
}

constexpr std::string_view kNoKey =
    "web_search: no Brave Search API key configured — add one in Settings → Guardian, set the "
    "BRAVE_API_KEY env var, or sign in to Tessivane to use the hosted search proxy";

struct SearchTarget {
  std::string endpoint;
  std::string credential;
  bool bearer = false;
};

base::Result<SearchTarget> braveSearchTarget(const Hub& h) {
  const std::string endpoint = BraveSearchBaseURL() + "/res/v1/web/search";
  if (const char* env = std::getenv("BRAVE_API_KEY"))
    if (auto k = base::TrimSpace(env); !k.empty()) return SearchTarget{endpoint, std::string(k)};
  if (h.Guardian) {
    const auto cfg = h.Guardian->GetConfig();
    if (auto k = base::TrimSpace(cfg.BraveSearchKey); !k.empty())
      return SearchTarget{endpoint, std::string(k)};
  }
  if (auto home = paths::TessivaneHomeDir())
    if (auto data = base::ReadFile(base::filepath::Join(*home, "brave-search-key")))
      if (auto k = base::TrimSpace(*data); !k.empty())
        return SearchTarget{endpoint, std::string(k)};
  if (hostedSearchTarget)
    if (auto t = hostedSearchTarget(h)) return SearchTarget{t->first, t->second, true};
  return base::Fail(std::string(kNoKey));
}

std::string stripTags(std::string s) {
  RE2::GlobalReplace(&s, tagRE(), "");
  return std::string(base::TrimSpace(s));
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<skills::ManagedSkill> catalogSkills(const Hub& h) {
  std::vector<skills::ManagedSkill> out;
  for (const auto& e : h.SkillCatalogFn()) {
    skills::ManagedSkill s;
    s.id = e.ID;
    s.name = e.Name;
    s.description = e.Description;
    s.framework = e.Framework;
    s.family = e.Family;
    s.role = e.Role;
    s.platforms = e.Platforms;
    s.source = e.Source;
    out.push_back(std::move(s));
  }
  return out;
}

std::string firstLine(std::string_view desc) {
  std::string_view d = base::TrimSpace(desc);
  if (size_t nl = d.find('\n'); nl != std::string_view::npos) d = base::TrimSpace(d.substr(0, nl));
  std::u32string runes = base::DecodeRunes(d);
  if (runes.size() <= 160) return std::string(d);
  runes.resize(160);
  return std::string(base::TrimSpace(base::EncodeRunes(runes))) + "…";
}

}  // namespace

std::function<std::optional<std::pair<std::string, std::string>>(const Hub&)> hostedSearchTarget =
    [](const Hub& h) -> std::optional<std::pair<std::string, std::string>> {
  if (!h.Guardian) return std::nullopt;
  auto [base, key, ok] = h.Guardian->ManagedEndpoint();
  if (!ok) return std::nullopt;
  while (base.ends_with("/")) base.pop_back();
  return std::make_pair(base + "/search/web", key);
};

void SetBraveSearchBaseURL(std::string url) {
  std::lock_guard lk(gSearchMu);
  while (url.ends_with("/")) url.pop_back();
  gSearchBase = std::move(url);
}

std::string BraveSearchBaseURL() {
  std::lock_guard lk(gSearchMu);
  return gSearchBase;
}

base::Result<std::string> Hub::webFetch(const base::Context& ctx, std::string_view args) const {
  auto obj = detail::decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto u = detail::str(*obj, "url");
  if (!u) return std::unexpected(u.error());
  const std::string url(base::TrimSpace(*u));
  if (url.empty()) return base::Fail("web_fetch: url required");
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return base::Fail("web_fetch: only http(s) urls supported");
  base::HttpClient client;
  base::HttpRequest req;
  req.url = url;
  req.timeout = 30s;
  int status = 0;
  std::string contentType, body;
  constexpr size_t kMax = 131072;
  auto st = client.Stream(
      ctx, req,
      [&](int s, const base::HttpHeaders& h) {
        status = s;
        contentType = h.Get("Content-Type").value_or("");
        return true;
      },
      [&](std::string_view chunk) {
        body.append(chunk.substr(0, std::min(chunk.size(), kMax + 1 - body.size())));
        return body.size() <= kMax;
      });
  if (!st && status == 0) return std::unexpected(st.error());
  const bool truncated = body.size() > kMax;
  if (truncated) body.resize(kMax);
  base::Json out = {{"url", url},
                    {"statusCode", status},
                    {"contentType", contentType},
                    {"body", body},
                    {"truncated", truncated}};
  return detail::marshal(out);
}

base::Result<std::string> Hub::webSearch(const base::Context& ctx, std::string_view args) const {
  auto obj = detail::decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto q = detail::str(*obj, "query");
  auto c = detail::integer(*obj, "count");
  if (!q) return std::unexpected(q.error());
  if (!c) return std::unexpected(c.error());
  const std::string query(base::TrimSpace(*q));
  if (query.empty()) return base::Fail("web_search: query required");
  auto target = braveSearchTarget(*this);
  if (!target) return std::unexpected(target.error());
  const int64_t count = (*c >= 1 && *c <= 20) ? *c : 8;
  base::HttpRequest req;
  req.url = target->endpoint + "?count=" + std::to_string(count) + "&q=" + queryEscape(query);
  req.headers.Add("Accept", "application/json");
  if (target->bearer)
    req.headers.Add("Authorization", "Bearer " + target->credential);
  else
    req.headers.Add("X-Subscription-Token", target->credential);
  req.timeout = 15s;
  base::HttpClient client;
  int status = 0;
  std::string body;
  auto st = client.Stream(
      ctx, req,
      [&](int s, const base::HttpHeaders&) {
        status = s;
        return true;
      },
      [&](std::string_view chunk) {
        body.append(chunk.substr(0, std::min(chunk.size(), size_t{1048576} - body.size())));
        return body.size() < 1048576;
      });
  if (!st && status == 0) return std::unexpected(base::Wrap(st.error(), "web_search"));
  if (status != 200)
    return base::Fail("web_search: search upstream returned HTTP " + std::to_string(status) + ": " +
                      std::string(base::TrimSpace(body)));
  base::Json reply = detail::parseOrDiscard(body);
  if (reply.is_discarded() || !reply.is_object())
    return base::Fail("web_search: parse Brave response: invalid JSON");
  base::OrderedJson rows = base::OrderedJson::array();
  if (auto web = reply.find("web"); web != reply.end() && web->is_object())
    if (auto res = web->find("results"); res != web->end() && res->is_array())
      for (const auto& r : *res) {
        if (!r.is_object()) continue;
        auto text = [&](const char* k) {
          auto it = r.find(k);
          return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        rows.push_back(base::Obj()
                           .Field("title", stripTags(text("title")))
                           .Field("url", text("url"))
                           .Field("description", stripTags(text("description")))
                           .FieldOmitEmpty("age", text("age")));
      }
  base::OrderedJson out = base::OrderedJson::object();
  out["count"] = rows.size();
  out["query"] = query;
  out["results"] = rows;
  return detail::marshal(out);
}

base::Result<std::string> Hub::findSkills(const base::Context&, std::string_view args) const {
  auto obj = detail::decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto q = detail::str(*obj, "query");
  auto l = detail::integer(*obj, "limit");
  auto fw = detail::str(*obj, "framework");
  auto role = detail::str(*obj, "role");
  if (!q) return std::unexpected(q.error());
  if (!l) return std::unexpected(l.error());
  if (!fw) return std::unexpected(fw.error());
  if (!role) return std::unexpected(role.error());
  const std::string query(base::TrimSpace(*q));
  if (query.empty() && base::TrimSpace(*fw).empty() && base::TrimSpace(*role).empty())
    return std::string(
        "find_skills requires a query (framework, language, platform, or task), e.g. "
        "find_skills(\"nextjs\"), find_skills(\"android compose\"), find_skills(\"django\"). "
        "Returns compact catalog rows — use get_skill(name) to load one playbook.");
  if (!SkillCatalogFn) return std::string("Skill catalog is unavailable in this context.");
  auto found = skills::Search(catalogSkills(*this), query, static_cast<int>(*l),
                              base::TrimSpace(*fw), base::TrimSpace(*role));
  if (found.empty())
    return "No enabled playbooks matched " + base::Quote(query) +
           ". Try a framework or language name (nextjs, django, android compose). The AVAILABLE "
           "SKILLS list in context is the full catalog.";
  std::string out = "Found " + std::to_string(found.size()) +
                    " playbook(s). Load one with get_skill(name). Bodies are not included.\n";
  for (const auto& s : found) {
    std::string label(base::TrimSpace(s.name));
    const std::string_view f = base::TrimSpace(s.framework), r = base::TrimSpace(s.role);
    if (!f.empty()) label += " (" + std::string(f) + (r.empty() ? "" : ", " + std::string(r)) + ")";
    const std::string desc = firstLine(s.description);
    out += desc.empty() ? "- " + label + "\n" : "- " + label + ": " + desc + "\n";
  }
  return out;
}

base::Result<std::string> Hub::getSkill(const base::Context&, std::string_view args) const {
  auto obj = detail::decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto n = detail::str(*obj, "name");
  if (!n) return std::unexpected(n.error());
  const std::string name(base::TrimSpace(*n));
  if (name.empty())
    return std::string(
        "get_skill requires the exact playbook name from find_skills or AVAILABLE SKILLS.");
  if (!SkillFetchFn)
    return "Skill " + base::Quote(name) + " content is unavailable in this context.";
  auto [body, found] = SkillFetchFn(name);
  if (!found || base::TrimSpace(body).empty())
    return "Skill " + base::Quote(name) +
           " was not found among the enabled skills — check the name against find_skills or the "
           "AVAILABLE SKILLS list.";
  const std::string prepared = skills::BodyForContext(body);
  std::string heading = name;
  if (SkillCatalogFn)
    if (auto m = skills::Match(catalogSkills(*this), name)) {
      if (auto nm = base::TrimSpace(m->name); !nm.empty()) heading = std::string(nm);
      if (auto src = base::TrimSpace(m->source); !src.empty())
        heading += " [" + std::string(src) + "]";
      if (auto f = base::TrimSpace(m->framework); !f.empty()) heading += " — " + std::string(f);
    }
  return "# " + heading + "\n\n" + prepared;
}

}  // namespace tessivane::llm::swarm::tools
