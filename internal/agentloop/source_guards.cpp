#include "internal/agentloop/source_guards.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/file_blocks.h"
#include "internal/agentloop/text_util.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

namespace fp = base::filepath;

const RE2& reTSConfigComments() {
  static const RE2* re = new RE2(R"((?m)^\s*//.*$)");
  return *re;
}

std::string trimChars(std::string_view s, std::string_view cut) {
  return std::string(base::Trim(s, cut));
}

}  // namespace

// ---- module specifier spellings ----

std::pair<std::string, bool> tsconfigAlias::rewrite(std::string_view specifier) const {
  if (prefix.empty()) return {"", false};
  if (!target.empty() && !specifier.starts_with(target)) return {"", false};
  return {prefix + std::string(specifier.substr(target.size())), true};
}

std::vector<tsconfigAlias> tsconfigPathAliases(std::string_view workspace) {
  std::vector<tsconfigAlias> out;
  if (base::TrimSpace(workspace).empty()) return out;
  for (const char* name : {"tsconfig.json", "jsconfig.json"}) {
    auto text = base::ReadFile(fp::Join(std::string(workspace), name));
    if (!text) continue;
    std::string stripped = *text;
    RE2::GlobalReplace(&stripped, reTSConfigComments(), "");
    auto doc = detail::ParseJSON(stripped);
    if (!doc || !doc->is_object()) continue;
    auto co = doc->find("compilerOptions");
    if (co == doc->end()) continue;
    if (!co->is_object()) continue;
    std::string base_url;
    if (auto b = co->find("baseUrl"); b != co->end()) {
      if (!b->is_string() && !b->is_null()) continue;
      if (b->is_string()) base_url = trimChars(base::TrimSpace(b->get<std::string>()), "./");
    }
    auto paths = co->find("paths");
    if (paths == co->end() || !paths->is_object()) continue;
    bool bad = false;
    for (const auto& [k, v] : paths->items())
      if (!v.is_array() ||
          std::any_of(v.begin(), v.end(), [](const auto& t) { return !t.is_string(); }))
        bad = true;
    if (bad) continue;
    for (const auto& [k, v] : paths->items()) {
      if (!k.ends_with("*")) continue;
      for (const auto& t : v) {
        std::string target(base::TrimSpace(t.get<std::string>()));
        if (!target.ends_with("*")) continue;
        target.pop_back();
        if (target.starts_with("./")) target.erase(0, 2);
        if (target.empty() && !base_url.empty()) target = base_url + "/";
        out.push_back({k.substr(0, k.size() - 1), target});
      }
    }
  }
  return out;
}

std::vector<std::string> moduleSpecifierSpellings(std::string_view workspace,
                                                  std::string_view path) {
  std::vector<std::string> out;
  const std::string p(base::TrimSpace(path));
  if (p.empty()) return out;
  const std::string ext = fp::Ext(p);
  static const std::vector<std::string> kExts = {".ts", ".tsx", ".mts", ".cts",
                                                 ".js", ".jsx", ".mjs", ".cjs"};
  if (std::find(kExts.begin(), kExts.end(), ext) == kExts.end()) return out;
  const std::string stem = p.substr(0, p.size() - ext.size());
  std::vector<std::string> stems = {stem};
  if (stem.ends_with("/index")) stems.push_back(stem.substr(0, stem.size() - 6));
  auto add = [&](std::string_view s) {
    std::string t(base::TrimSpace(s));
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  for (const auto& s : stems) {
    add(s);
    add("./" + s);
    for (const auto& alias : tsconfigPathAliases(workspace)) {
      auto [r, ok] = alias.rewrite(s);
      if (ok) add(r);
    }
  }
  return out;
}

}  // namespace tessivane::agentloop
