#include "internal/typescriptproject/typescriptproject.h"

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/dirwalk/dirwalk.h"

namespace tessivane::typescriptproject {

namespace fp = base::filepath;

base::Result<Loaded> LoadConfig(const std::string& dir) {
  for (const char* name : {"tsconfig.json", "jsconfig.json"}) {
    std::string path = fp::Join(dir, name);
    auto text = base::ReadFile(path);
    if (!text) {
      if (base::IsNotExist(text.error())) continue;
      return std::unexpected(text.error());
    }
    auto doc = base::DecodeStrict(*text);
    if (!doc) return std::unexpected(doc.error());
    Loaded out;
    out.found = true;
    out.config.Path = name;
    out.config.Dir = fp::Clean(dir);
    out.config.Raw = *text;
    if (doc->is_object()) {
      auto opts = doc->find("compilerOptions");
      if (opts != doc->end() && opts->is_object()) {
        auto base_url = opts->find("baseUrl");
        if (base_url != opts->end() && base_url->is_string() &&
            !base_url->get<std::string>().empty())
          out.config.BaseURL = base_url->get<std::string>();
        if (auto paths = opts->find("paths"); paths != opts->end())
          out.config.Paths = detail::readPaths(*paths);
      }
    }
    return out;
  }
  return Loaded{};
}

base::Result<Loaded> LoadConfigNearest(const std::string& start, const std::string& stop) {
  for (const auto& dir : dirwalk::UpTo(start, stop)) {
    auto loaded = LoadConfig(dir);
    if (!loaded || loaded->found) return loaded;
  }
  return Loaded{};
}

namespace detail {

std::map<std::string, std::vector<std::string>> readPaths(const base::Json& value) {
  std::map<std::string, std::vector<std::string>> out;
  if (!value.is_object()) return out;
  for (const auto& [key, v] : value.items()) {
    if (v.is_string()) {
      out[key] = {v.get<std::string>()};
    } else if (v.is_array()) {
      std::vector<std::string> targets;
      for (const auto& t : v)
        if (t.is_string()) targets.push_back(t.get<std::string>());
      out[key] = std::move(targets);
    }
  }
  return out;
}

}  // namespace detail

}  // namespace tessivane::typescriptproject
