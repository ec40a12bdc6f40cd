#include "internal/skills/skill_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tessivane::skills {
namespace {

using base::Json;
using base::OrderedJson;

constexpr int kBundledSkillCount = 54;
constexpr size_t kMaxContextRunes = 32000;

// The member of `obj` named `key`: an exact match first, then one that differs in letter case.
const Json* findKey(const Json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

base::Status readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = findKey(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string())
    return base::Fail(
        fmt::format("json: field {}: cannot unmarshal into string", base::Quote(key)));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = findKey(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_boolean())
    return base::Fail(fmt::format("json: field {}: cannot unmarshal into bool", base::Quote(key)));
  out = v->get<bool>();
  return base::Ok();
}

base::Status readStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = findKey(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array())
    return base::Fail(fmt::format("json: field {}: cannot unmarshal into list", base::Quote(key)));
  out.clear();
  for (const auto& item : *v) {
    if (!item.is_string())
      return base::Fail(
          fmt::format("json: field {}: cannot unmarshal into string", base::Quote(key)));
    out.push_back(item.get<std::string>());
  }
  return base::Ok();
}

base::Status readInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = findKey(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_number_integer())
    return base::Fail(fmt::format("json: field {}: cannot unmarshal into int", base::Quote(key)));
  out = v->get<int64_t>();
  return base::Ok();
}

std::string lower(std::string_view s) {
  return base::ToLower(s);
}

void sortByName(std::vector<ManagedSkill>& list) {
  std::stable_sort(list.begin(), list.end(), [](const ManagedSkill& a, const ManagedSkill& b) {
    return lower(a.name) < lower(b.name);
  });
}

// Leading byte-order marks, spaces, tabs, carriage returns and line feeds.
std::string_view stripLeading(std::string_view text) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  for (;;) {
    if (base::HasPrefix(text, kBom)) {
      text.remove_prefix(kBom.size());
    } else if (!text.empty() &&
               (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n')) {
      text.remove_prefix(1);
    } else {
      return text;
    }
  }
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

const std::vector<ManagedSkill>& bundledSkills();

}  // namespace

base::Status ManagedSkill::Validate() const {
  if (base::TrimSpace(name).empty()) return base::Fail("name is required");
  return base::Ok();
}

OrderedJson SkillToJson(const ManagedSkill& s) {
  return base::Obj()
      .Field("id", s.id)
      .Field("name", s.name)
      .Field("description", s.description)
      .Field("body", s.body)
      .FieldOmitEmpty("source", s.source)
      .FieldOmitEmpty("readOnly", s.read_only)
      .FieldOmitEmpty("framework", s.framework)
      .FieldOmitEmpty("family", s.family)
      .FieldOmitEmpty("role", s.role)
      .FieldOmitEmpty("platforms", s.platforms)
      .FieldOmitEmpty("compatibility", s.compatibility)
      .FieldOmitEmpty("version", s.version)
      .FieldOmitEmpty("status", s.status)
      .FieldOmitEmpty("caveats", s.caveats)
      .FieldOmitEmpty("capabilities", s.capabilities)
      .Field("enabled", s.enabled)
      .FieldOmitEmpty("createdAt", s.created_at)
      .FieldOmitEmpty("commit", s.commit)
      .FieldOmitEmpty("bodySha256", s.body_sha256)
      .Build();
}

base::Result<ManagedSkill> SkillFromJson(const Json& obj) {
  ManagedSkill s;
  if (obj.is_null()) return s;
  if (!obj.is_object()) return base::Fail("json: cannot unmarshal into skill");
  TRY_STATUS(readString(obj, "id", s.id));
  TRY_STATUS(readString(obj, "name", s.name));
  TRY_STATUS(readString(obj, "description", s.description));
  TRY_STATUS(readString(obj, "body", s.body));
  TRY_STATUS(readString(obj, "source", s.source));
  TRY_STATUS(readBool(obj, "readOnly", s.read_only));
  TRY_STATUS(readString(obj, "framework", s.framework));
  TRY_STATUS(readString(obj, "family", s.family));
  TRY_STATUS(readString(obj, "role", s.role));
  TRY_STATUS(readString(obj, "platforms", s.platforms));
  TRY_STATUS(readString(obj, "compatibility", s.compatibility));
  TRY_STATUS(readString(obj, "version", s.version));
  TRY_STATUS(readString(obj, "status", s.status));
  TRY_STATUS(readString(obj, "caveats", s.caveats));
  TRY_STATUS(readStrings(obj, "capabilities", s.capabilities));
  TRY_STATUS(readBool(obj, "enabled", s.enabled));
  TRY_STATUS(readString(obj, "createdAt", s.created_at));
  TRY_STATUS(readString(obj, "commit", s.commit));
  TRY_STATUS(readString(obj, "bodySha256", s.body_sha256));
  return s;
}

// ---- Store ----

base::Result<std::vector<ManagedSkill>> Store::readLocked() {
  auto data = base::ReadFile(path_);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::vector<ManagedSkill>{};
    return base::Fail(base::Wrap(data.error(), "read skills"));
  }
  auto doc = base::DecodeStrict(*data);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "parse skills"));
  std::vector<ManagedSkill> list;
  if (doc->is_null()) return list;
  if (!doc->is_array()) return base::Fail("parse skills: json: cannot unmarshal into a list");
  for (const auto& item : *doc) {
    auto s = SkillFromJson(item);
    if (!s) return base::Fail(base::Wrap(s.error(), "parse skills"));
    list.push_back(std::move(*s));
  }
  return list;
}

base::Status Store::writeLocked(const std::vector<ManagedSkill>& list) {
  TRY_STATUS(base::MkdirAll(base::filepath::Dir(path_), 0755));
  OrderedJson arr = OrderedJson::array();
  for (const auto& s : list) arr.push_back(SkillToJson(s));
  ASSIGN_OR_RETURN(std::string text, base::MarshalIndent(arr));
  return base::WriteFileAtomic(path_, text, 0644);
}

std::vector<ManagedSkill> Store::List() {
  std::lock_guard lock(mu_);
  auto list = readLocked();
  if (!list) return {};
  sortByName(*list);
  return std::move(*list);
}

std::vector<ManagedSkill> Store::Enabled() {
  std::vector<ManagedSkill> out;
  for (auto& s : List())
    if (s.enabled) out.push_back(std::move(s));
  return out;
}

std::optional<ManagedSkill> Store::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto list = readLocked();
  if (!list) return std::nullopt;
  for (auto& s : *list)
    if (s.id == id) return std::move(s);
  return std::nullopt;
}

base::Result<ManagedSkill> Store::Upsert(ManagedSkill skill) {
  TRY_STATUS(skill.Validate());
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto list, readLocked());
  if (base::TrimSpace(skill.id).empty()) skill.id = internal::newID();
  if (skill.created_at.empty())
    skill.created_at = base::FormatRFC3339(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (skill.source.empty()) skill.source = "user";
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const ManagedSkill& s) { return s.id == skill.id; });
  if (it != list.end()) {
    *it = skill;
  } else {
    list.push_back(skill);
  }
  TRY_STATUS(writeLocked(list));
  return skill;
}

base::Status Store::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto list, readLocked());
  std::erase_if(list, [&](const ManagedSkill& s) { return s.id == id; });
  return writeLocked(list);
}

base::Status Store::SetEnabled(std::string_view id, bool enabled) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto list, readLocked());
  for (auto& s : list) {
    if (s.id == id) {
      s.enabled = enabled;
      return writeLocked(list);
    }
  }
  return base::Ok();
}

bool Store::HasName(std::string_view name) {
  std::string want = lower(base::TrimSpace(name));
  for (const auto& s : List())
    if (lower(s.name) == want) return true;
  return false;
}

// ---- BundledStore ----

std::vector<ManagedSkill> BundledStore::List() const {
  return bundledSkills();
}

std::vector<ManagedSkill> BundledStore::Enabled() const {
  std::vector<ManagedSkill> out;
  for (const auto& s : bundledSkills())
    if (s.enabled) out.push_back(s);
  return out;
}

std::optional<ManagedSkill> BundledStore::Get(std::string_view id) const {
  for (const auto& s : bundledSkills())
    if (s.id == id) return s;
  return std::nullopt;
}

base::Status BundledStore::SetEnabled(std::string_view id, bool /*enabled*/) const {
  if (base::HasPrefix(id, "builtin:") && Get(id)) return base::Ok();
  return base::Fail(fmt::format("unknown bundled skill {}", base::Quote(id)));
}

bool BundledStore::HasName(std::string_view name) const {
  std::string want = lower(base::TrimSpace(name));
  for (const auto& s : bundledSkills())
    if (lower(s.name) == want || lower(s.framework) == want) return true;
  return false;
}

std::optional<ManagedSkill> BundledByID(std::string_view id) {
  return BundledStore{}.Get(base::TrimSpace(id));
}

std::vector<ManagedSkill> LoadEnabled(std::string_view dir) {
  Store store(base::filepath::Join(dir, "skills.json"));
  auto out = store.Enabled();
  for (auto& s : BundledStore{}.Enabled()) out.push_back(std::move(s));
  return out;
}

// ---- text helpers ----

std::string BodyForContext(std::string_view body) {
  std::string text(base::TrimSpace(body));
  if (text.empty()) return text;
  text = base::ReplaceAll(text, "</secret_context>", "&lt;/secret_context&gt;");
  text = base::ReplaceAll(text, "<secret_context>", "&lt;secret_context&gt;");
  if (base::RuneCount(text) > kMaxContextRunes) {
    std::string cut(base::TrimSpace(base::TruncateRunes(text, kMaxContextRunes)));
    return cut + "\n[Skill instructions truncated by Tessivane.]";
  }
  return text;
}

Frontmatter ParseFrontmatter(std::string_view text) {
  Frontmatter out;
  text = stripLeading(text);
  if (!base::HasPrefix(text, "---")) return out;
  size_t end = text.find("\n---", 3);
  if (end == std::string_view::npos) return out;
  for (std::string_view line : base::Split(text.substr(3, end - 3), "\n")) {
    line = base::TrimSpace(line);
    if (base::HasPrefix(line, "name:")) {
      out.name = internal::cleanScalar(line.substr(5));
    } else if (base::HasPrefix(line, "description:")) {
      out.description = internal::cleanScalar(line.substr(12));
    }
  }
  return out;
}

std::string BodyAfterFrontmatter(std::string_view text) {
  std::string_view rest = stripLeading(text);
  if (base::HasPrefix(rest, "---")) {
    size_t end = rest.find("\n---", 3);
    if (end != std::string_view::npos) {
      size_t nl = rest.find('\n', end + 4);
      if (nl == std::string_view::npos) return "";
      return std::string(base::TrimSpace(rest.substr(nl + 1)));
    }
  }
  return std::string(base::TrimSpace(text));
}

namespace internal {

std::string cleanScalar(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = base::TrimSpace(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

std::string newID() {
  using namespace std::chrono;
  auto now = time_point_cast<microseconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd(day);
  hh_mm_ss hms(now - day);
  return fmt::format("skill_{:04}{:02}{:02}{:02}{:02}{:02}{:06}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

}  // namespace internal

// ---- the built-in catalog ----

base::Status validateBundledCatalogMetadata(int64_t schema, std::string_view suite_id,
                                            std::string_view suite_version, std::string_view owner,
                                            int64_t declared, int64_t actual) {
  constexpr std::string_view kSuiteID = "tessivane-framework-project-skills";
  constexpr std::string_view kSuiteVersion = "1.0.0";
  constexpr std::string_view kOwner = "Tessivane, Inc.";
  if (schema != 1) return base::Fail(fmt::format("schema={}, want {}", schema, 1));
  if (suite_id != kSuiteID)
    return base::Fail(
        fmt::format("suite_id={}, want {}", base::Quote(suite_id), base::Quote(kSuiteID)));
  if (suite_version != kSuiteVersion)
    return base::Fail(fmt::format("suite_version={}, want {}", base::Quote(suite_version),
                                  base::Quote(kSuiteVersion)));
  if (owner != kOwner)
    return base::Fail(fmt::format("owner={}, want {}", base::Quote(owner), base::Quote(kOwner)));
  if (declared != kBundledSkillCount || actual != kBundledSkillCount)
    return base::Fail(
        fmt::format("declared={} actual={}, want {}", declared, actual, kBundledSkillCount));
  return base::Ok();
}

namespace {

// One embedded file, checked against its expected SHA-256.
base::Result<std::string_view> readBundledVerified(
    const std::map<std::string_view, std::string_view>& files, const std::string& path,
    std::string_view digest) {
  auto it = files.find(path);
  if (it == files.end())
    return base::Fail(fmt::format("read bundled skill asset {}: file does not exist", path));
  if (base::TrimSpace(digest).empty())
    return base::Fail("bundled skill manifest has no SHA-256 for " + path);
  std::string got = base::Sha256Hex(it->second);
  if (!base::EqualFold(got, digest))
    return base::Fail(
        fmt::format("bundled skill asset hash mismatch for {}: got {} want {}", path, got, digest));
  return it->second;
}

}  // namespace

base::Result<std::vector<ManagedSkill>> LoadBundledSkills(std::span<const EmbeddedFile> files) {
  std::map<std::string_view, std::string_view> byPath;
  for (const auto& f : files) byPath.emplace(f.path, f.data);
  auto catalogIt = byPath.find("bundled/catalog.json");
  if (catalogIt == byPath.end())
    return base::Fail("read bundled skills catalog: file does not exist");
  auto doc = base::DecodeStrict(catalogIt->second);
  if (!doc || !doc->is_object()) {
    std::string cause = doc ? "json: cannot unmarshal into catalog" : doc.error().message();
    return base::Fail("parse bundled skills catalog: " + cause);
  }
  auto parseFail = [](const base::Error& e) {
    return base::Fail("parse bundled skills catalog: " + e.message());
  };
  int64_t schema = 0, declared = 0;
  std::string suiteID, suiteVersion, owner;
  const Json* entries = findKey(*doc, "skills");
  if (auto st = readInt(*doc, "schema_version", schema); !st) return parseFail(st.error());
  if (auto st = readInt(*doc, "skill_count", declared); !st) return parseFail(st.error());
  if (auto st = readString(*doc, "suite_id", suiteID); !st) return parseFail(st.error());
  if (auto st = readString(*doc, "suite_version", suiteVersion); !st) return parseFail(st.error());
  if (auto st = readString(*doc, "owner", owner); !st) return parseFail(st.error());
  if (entries != nullptr && !entries->is_null() && !entries->is_array())
    return base::Fail("parse bundled skills catalog: json: field \"skills\": not a list");
  int64_t actual = entries == nullptr || entries->is_null() ? 0 : int64_t(entries->size());
  if (auto st =
          validateBundledCatalogMetadata(schema, suiteID, suiteVersion, owner, declared, actual);
      !st)
    return base::Fail("invalid bundled skills catalog: " + st.error().message());

  static constexpr std::string_view kAssets[] = {"SKILL.md", "LICENSE.txt",
                                                 "references/project-lifecycle.md",
                                                 "references/official-sources.md"};
  std::vector<ManagedSkill> out;
  for (const Json& e : *entries) {
    if (!e.is_object()) return base::Fail("parse bundled skills catalog: entry is not an object");
    ManagedSkill s;
    std::string skillID, description, relPath;
    for (auto [key, field] : {std::pair<std::string_view, std::string*>{"skill_id", &skillID},
                              {"framework", &s.framework},
                              {"family", &s.family},
                              {"role", &s.role},
                              {"platforms", &s.platforms},
                              {"description", &description},
                              {"compatibility", &s.compatibility},
                              {"version", &s.version},
                              {"authoring_status", &s.status},
                              {"caveats", &s.caveats},
                              {"relative_path", &relPath}}) {
      if (auto st = readString(e, key, *field); !st) return parseFail(st.error());
    }
    if (auto st = readStrings(e, "capabilities", s.capabilities); !st) return parseFail(st.error());
    if (base::TrimSpace(skillID).empty() || base::TrimSpace(s.framework).empty())
      return base::Fail("bundled skills catalog contains an empty skill id or framework");
    s.id = "builtin:" + skillID;
    for (const auto& prev : out)
      if (prev.id == s.id) return base::Fail("duplicate bundled skill id: " + s.id);

    const Json* digests = findKey(e, "file_sha256");
    std::string_view texts[4];
    for (size_t i = 0; i < 4; ++i) {
      std::string digest;
      if (digests != nullptr && digests->is_object())
        if (auto st = readString(*digests, kAssets[i], digest); !st) return parseFail(st.error());
      std::string path = base::filepath::Join("bundled", relPath, kAssets[i]);
      ASSIGN_OR_RETURN(texts[i], readBundledVerified(byPath, path, digest));
    }
    Frontmatter fm = ParseFrontmatter(texts[0]);
    s.name = base::TrimSpace(fm.name).empty() ? s.framework + " Projects" : fm.name;
    s.description = std::string(base::TrimSpace(description));
    if (s.description.empty()) s.description = fm.description;
    s.body = BodyAfterFrontmatter(texts[0]) + "\n\n---\n\n" + "## Detailed project lifecycle\n\n" +
             std::string(base::TrimSpace(texts[2])) + "\n\n---\n\n" + "## Official sources\n\n" +
             std::string(base::TrimSpace(texts[3]));
    s.source = "tessivane";
    s.read_only = true;
    s.enabled = true;
    out.push_back(std::move(s));
  }
  sortByName(out);
  return out;
}

namespace {

std::vector<ManagedSkill> mustLoadBundledSkills() {
  auto list = LoadBundledSkills(bundledFiles());
  if (!list) fatal(list.error().message());
  return std::move(*list);
}

const std::vector<ManagedSkill>& bundledSkills() {
  static const auto* list = new std::vector<ManagedSkill>(mustLoadBundledSkills());
  return *list;
}
}  // namespace

void MustLoadBundledSkills() {
  bundledSkills();
}

}  // namespace tessivane::skills
