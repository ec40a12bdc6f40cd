#include "internal/skills/skill_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace tessivane::skills {
namespace {

using base::Json;

constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(20);
constexpr std::string_view kRegistryName = "skills registry";
constexpr std::string_view kSkillFolders[] = {".claude/skills", ".cursor/skills", "skills"};

std::string trimBase(std::string_view base) {
  if (base::HasSuffix(base, "/")) base.remove_suffix(1);
  return std::string(base);
}

std::string lower(std::string_view s) {
  return base::ToLower(s);
}

std::string statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "status code " + std::to_string(status);
  }
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// URL query component: unreserved bytes as they are, a space as "+", the rest %XX.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One URL path segment: "/", "?", "#" and "%" cannot change what the request addresses.
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || std::string_view("$&+,:;=@").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A path of several segments, each escaped; "." and ".." segments are refused.
base::Result<std::string> escapePath(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string_view seg : base::Split(path, "/")) {
    if (seg.empty() || seg == "." || seg == "..")
      return base::Fail(fmt::format("invalid path {}", base::Quote(path)));
    parts.push_back(pathEscape(seg));
  }
  return base::Join(std::span<const std::string>(parts), "/");
}

bool isCommitID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const Json* findKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

std::string stringAt(const Json& obj, std::string_view key) {
  const Json* v = findKey(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

base::Result<Json> decode(const std::string& body) {
  auto doc = base::DecodeStrict(body);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode response"));
  return std::move(*doc);
}

bool isAlnum(char32_t r) {
  return base::IsLetter(r) || base::IsDigit(r);
}

}  // namespace

// ---- registry client ----

base::Result<std::string> RegistryClient::get(const base::Context& ctx,
                                              const std::string& url) const {
  base::HttpRequest req;
  req.url = url;
  req.headers.Set("Accept", "application/vnd.github+json");
  req.headers.Set("User-Agent", "tessivane-skills-client");
  req.max_response_bytes = kMaxResponseBytes;
  base::Result<base::HttpResponse> resp;
  if (http != nullptr) {
    resp = http->Do(ctx, req);
  } else {
    req.timeout = kRequestTimeout;
    base::HttpClient client;
    resp = client.Do(ctx, req);
  }
  if (!resp) {
    if (base::HttpErrorKindOf(resp.error()) == base::HttpErrorKind::kTooLarge)
      return base::Fail("response too large");
    return base::Fail(resp.error());
  }
  if (resp->status != 200)
    return base::Fail(fmt::format("GET {}: {} {}", url, resp->status, statusText(resp->status)));
  return std::move(resp->body);
}

base::Result<std::vector<RegistrySkill>> RegistryClient::Search(const base::Context& ctx,
                                                                std::string_view query,
                                                                int limit) const {
  query = base::TrimSpace(query);
  if (query.empty()) return base::Fail("a search query is required");
  if (limit <= 0) limit = 10;
  std::string url = trimBase(search_base) + "/api/search?q=" + queryEscape(query) +
                    "&limit=" + std::to_string(limit);
  auto fail = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, std::string(kRegistryName) + " search"));
  };
  auto body = get(ctx, url);
  if (!body) return fail(body.error());
  auto doc = decode(*body);
  if (!doc) return fail(doc.error());
  std::vector<RegistrySkill> out;
  const Json* list = findKey(*doc, "skills");
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list) {
    RegistrySkill s{.id = stringAt(item, "id"),
                    .skill_id = stringAt(item, "skillId"),
                    .name = stringAt(item, "name"),
                    .source = stringAt(item, "source")};
    if (const Json* n = findKey(item, "installs"); n != nullptr && n->is_number_integer())
      s.installs = n->get<int64_t>();
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<ManagedSkill> RegistryClient::Fetch(const base::Context& ctx,
                                                 std::string_view id) const {
  ASSIGN_OR_RETURN(RegistryID rid, ParseRegistryID(id));
  const std::string api = trimBase(github_api_base);
  ASSIGN_OR_RETURN(std::string skillPath, escapePath(rid.skill));
  (void)skillPath;  // the skill name only has to be a clean path; it is matched against the tree
  const std::string repoPath = "/repos/" + pathEscape(rid.owner) + "/" + pathEscape(rid.repo);
  const std::string repoName = rid.owner + "/" + rid.repo;

  // The default branch and the commit it points to now; everything after reads that commit.
  auto resolved = [&]() -> base::Result<std::pair<std::string, std::string>> {
    ASSIGN_OR_RETURN(std::string body, get(ctx, api + repoPath));
    ASSIGN_OR_RETURN(Json repo, decode(body));
    std::string branch = stringAt(repo, "default_branch");
    if (branch.empty()) return base::Fail("repo reports no default branch");
    ASSIGN_OR_RETURN(body, get(ctx, api + repoPath + "/commits/" + pathEscape(branch)));
    ASSIGN_OR_RETURN(Json commit, decode(body));
    std::string sha = lower(stringAt(commit, "sha"));
    if (!isCommitID(sha))
      return base::Fail(fmt::format("branch {} reports no commit", base::Quote(branch)));
    return std::pair{branch, sha};
  }();
  if (!resolved)
    return base::Fail(base::Wrap(resolved.error(), fmt::format("resolve {}", repoName)));
  const std::string commit = resolved->second;

  auto found = [&]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(std::string body,
                     get(ctx, api + repoPath + "/git/trees/" + commit + "?recursive=1"));
    ASSIGN_OR_RETURN(Json tree, decode(body));
    const std::string want = lower(rid.skill);
    std::vector<std::string> candidates;
    if (const Json* items = findKey(tree, "tree"); items != nullptr && items->is_array()) {
      for (const Json& item : *items) {
        std::string path = stringAt(item, "path");
        if (!base::HasSuffix(path, "/SKILL.md")) continue;
        std::string parent = base::filepath::Base(base::filepath::Dir(path));
        if (lower(parent) == want) candidates.push_back(std::move(path));
      }
    }
    if (candidates.empty())
      return base::Fail(
          fmt::format("no SKILL.md found for skill {} in {}", base::Quote(rid.skill), repoName));
    return *std::min_element(candidates.begin(), candidates.end(),
                             [](const std::string& a, const std::string& b) {
                               int sa = skillPathScore(a), sb = skillPathScore(b);
                               return sa != sb ? sa < sb : a < b;
                             });
  }();
  if (!found) return base::Fail(base::Wrap(found.error(), fmt::format("resolve {}", id)));

  auto text = [&]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(std::string path, escapePath(*found));
    return get(ctx, trimBase(github_raw_base) + "/" + pathEscape(rid.owner) + "/" +
                        pathEscape(rid.repo) + "/" + commit + "/" + path);
  }();
  if (!text) return base::Fail(base::Wrap(text.error(), fmt::format("download {}", id)));

  Frontmatter fm = ParseFrontmatter(*text);
  ManagedSkill s;
  s.id = "registry:" + std::string(id);
  s.name = base::TrimSpace(fm.name).empty() ? rid.skill : fm.name;
  s.description = fm.description;
  s.body = BodyAfterFrontmatter(*text);
  s.source = "imported";
  s.enabled = true;
  s.commit = commit;
  s.body_sha256 = "sha256:" + base::Sha256Hex(s.body);
  return s;
}

base::Result<RegistryID> ParseRegistryID(std::string_view id) {
  std::string_view t = base::Trim(base::TrimSpace(id), "/");
  auto parts = base::Split(t, "/");
  if (parts.size() >= 3 && !parts[0].empty() && !parts[1].empty()) {
    std::vector<std::string_view> rest(parts.begin() + 2, parts.end());
    return RegistryID{std::string(parts[0]), std::string(parts[1]),
                      base::Join(std::span<const std::string_view>(rest), "/")};
  }
  return base::Fail(
      fmt::format("registry skill id must look like owner/repo/skill, got {}", base::Quote(id)));
}

int skillPathScore(std::string_view path) {
  int score = 10 * int(std::count(path.begin(), path.end(), '/'));
  if (base::HasPrefix(path, "skills/")) {
    score -= 15;
  } else if (base::Contains(path, "/skills/")) {
    score -= 5;
  }
  if (base::Contains(path, "example") || base::Contains(path, "test")) score += 20;
  return score;
}

// ---- local search ----

namespace internal {

std::vector<std::string> searchTokens(std::string_view query) {
  std::vector<std::string> out;
  std::string cur;
  for (char32_t r : base::DecodeRunes(lower(query))) {
    if (isAlnum(r)) {
      base::AppendRune(cur, r);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string compactAlnum(std::string_view text) {
  std::string out;
  for (char32_t r : base::DecodeRunes(lower(text)))
    if (isAlnum(r)) base::AppendRune(out, r);
  return out;
}

int scoreSkill(std::string_view query, std::string_view qc, const std::vector<std::string>& tokens,
               const ManagedSkill& s) {
  const std::string q = lower(query);
  auto norm = [](std::string_view v) { return lower(base::TrimSpace(v)); };
  const std::string name = norm(s.name), id = norm(s.id), fw = norm(s.framework),
                    family = norm(s.family), role = norm(s.role), platforms = norm(s.platforms),
                    description = norm(s.description);
  const std::string bare(base::TrimPrefix(id, "builtin:"));
  const std::string nameC = compactAlnum(name), bareC = compactAlnum(bare), fwC = compactAlnum(fw);
  int score = 0;
  if (q == name || q == id || q == bare || q == fw) score += 100;
  if (!qc.empty()) {
    if (qc == nameC || qc == bareC || qc == fwC) score += 90;
    if (base::HasPrefix(nameC, qc) || base::HasPrefix(fwC, qc) || base::HasPrefix(bareC, qc))
      score += 70;
    if (qc.size() >= 3) {
      if (base::Contains(nameC, qc)) score += 50;
      if (base::Contains(fwC, qc)) score += 65;
      if (base::Contains(bareC, qc)) score += 45;
    }
  }
  if (base::Contains(family, q)) score += 40;
  if (base::Contains(role, q)) score += 20;
  if (base::Contains(platforms, q)) score += 30;
  if (base::Contains(description, q)) score += 15;
  for (const auto& t : tokens) {
    if (t == q) continue;
    std::string tc = compactAlnum(t);
    if (tc.size() >= 3 &&
        (base::Contains(nameC, tc) || base::Contains(fwC, tc) || base::Contains(bareC, tc))) {
      score += 20;
    } else if (t.size() >= 3 && (base::Contains(family, t) || base::Contains(platforms, t))) {
      score += 12;
    } else if (t.size() >= 3 && base::Contains(description, t)) {
      score += 6;
    }
    for (const auto& cap : s.capabilities)
      if (base::Contains(lower(cap), t)) score += 8;
  }
  return score;
}

}  // namespace internal

namespace {

bool frameworkMatches(std::string_view filter, const ManagedSkill& s) {
  if (base::Contains(lower(s.framework), lower(filter))) return true;
  std::string fc = internal::compactAlnum(filter);
  return !fc.empty() && (base::Contains(internal::compactAlnum(s.framework), fc) ||
                         base::Contains(internal::compactAlnum(s.name), fc));
}

struct Scored {
  const ManagedSkill* skill;
  int score;
  std::string name;
};

}  // namespace

std::vector<ManagedSkill> Search(const std::vector<ManagedSkill>& skills, std::string_view query,
                                 int limit, std::string_view framework, std::string_view role) {
  query = base::TrimSpace(query);
  framework = base::TrimSpace(framework);
  role = base::TrimSpace(role);
  if (query.empty() && framework.empty() && role.empty()) return {};
  const auto tokens = internal::searchTokens(query);
  const std::string qc = internal::compactAlnum(query);
  std::vector<Scored> kept;
  for (const auto& s : skills) {
    if (!framework.empty() && !frameworkMatches(framework, s)) continue;
    if (!role.empty() && !base::EqualFold(base::TrimSpace(s.role), role)) continue;
    int score = query.empty() ? 1 : internal::scoreSkill(query, qc, tokens, s);
    if (score > 0) kept.push_back({&s, score, lower(s.name)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : a.name < b.name;
  });
  if (limit < 1) limit = 8;
  limit = std::min(limit, 20);
  std::vector<ManagedSkill> out;
  for (const auto& k : kept) {
    if (int(out.size()) >= limit) break;
    ManagedSkill copy = *k.skill;
    copy.body.clear();
    out.push_back(std::move(copy));
  }
  return out;
}

std::optional<ManagedSkill> Match(const std::vector<ManagedSkill>& skills,
                                  std::string_view reference) {
  std::string ref(base::TrimPrefix(lower(base::TrimSpace(reference)), "builtin:"));
  if (ref.empty()) return std::nullopt;
  for (const auto& s : skills) {
    std::string id = lower(base::TrimSpace(s.id));
    if (lower(base::TrimSpace(s.name)) == ref || id == ref ||
        base::TrimPrefix(id, "builtin:") == ref)
      return s;
  }
  return std::nullopt;
}

// ---- project folders ----

namespace {

struct Found {
  std::string folder_key;  // skill folder joined with the entry's name
  std::string rel_path;    // of SKILL.md
  std::string entry;
  std::string text;
};

std::vector<Found> walkSkillFolders(std::string_view root) {
  std::vector<Found> out;
  std::string r(base::TrimSpace(root));
  if (r.empty()) return out;
  std::set<std::string> seen;
  for (std::string_view folder : kSkillFolders) {
    auto entries = base::ReadDir(base::filepath::Join(r, folder));
    if (!entries) continue;
    std::sort(entries->begin(), entries->end(),
              [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
    for (const auto& e : *entries) {
      if (!e.is_dir || e.is_symlink) continue;
      std::string key = base::filepath::Join(folder, e.name);
      auto text = base::ReadFile(base::filepath::Join(r, key, "SKILL.md"));
      if (!text) continue;
      if (!seen.insert(key).second) continue;
      out.push_back({key, base::filepath::Join(key, "SKILL.md"), e.name, std::move(*text)});
    }
  }
  return out;
}

}  // namespace

std::vector<Skill> Detect(std::string_view root) {
  std::vector<Skill> out;
  for (auto& f : walkSkillFolders(root)) {
    Frontmatter fm = ParseFrontmatter(f.text);
    out.push_back({fm.name.empty() ? f.entry : fm.name, fm.description, f.rel_path});
  }
  std::sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) { return a.name < b.name; });
  return out;
}

std::vector<ManagedSkill> DetectImportable(std::string_view root) {
  std::vector<ManagedSkill> out;
  for (auto& f : walkSkillFolders(root)) {
    Frontmatter fm = ParseFrontmatter(f.text);
    ManagedSkill s;
    s.name = fm.name.empty() ? f.entry : fm.name;
    s.description = fm.description;
    s.body = BodyAfterFrontmatter(f.text);
    s.source = "imported";
    s.enabled = true;
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ManagedSkill& a, const ManagedSkill& b) { return a.name < b.name; });
  return out;
}

}  // namespace tessivane::skills
