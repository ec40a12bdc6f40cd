#include "internal/verify/extract/dump/dump.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/verify/astmirror/astmirror.h"
#include "internal/verify/extract/extract.h"
#include "internal/verify/parse/parse.h"

namespace tessivane::extract {

base::Result<std::string> DumpTree(const std::string& root) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = std::filesystem::relative(it->path(), root).generic_string();
    if (!parse::LangForPath(rel).empty()) paths.push_back(rel);
  }
  if (ec) return std::unexpected(base::Error("read " + root + ": " + ec.message()));
  std::sort(paths.begin(), paths.end());
  std::vector<parse::FileSource> files;
  for (const auto& p : paths) files.push_back({.Path = p});
  auto parsed =
      parse::ParseFiles(base::Context::Background(), files, {.Concurrency = 1, .Root = root});
  base::OrderedJson out = base::OrderedJson::array();
  auto results = parsed.Result.Files;
  std::sort(results.begin(), results.end(),
            [](const auto& a, const auto& b) { return a->File < b->File; });
  for (const auto& file : results) {
    if (file->Err) return std::unexpected(*file->Err);
    auto symbols = file->Symbols;
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const auto& a, const auto& b) { return a->StartByte < b->StartByte; });
    for (const auto& sym : symbols) {
      if (sym->Node.IsNull()) continue;
      auto mirror = astmirror::Build(sym->Node);
      verify::Extraction x =
          Analyze(file->Lang, file->Src, mirror.get(), sym->Name, sym->Params, sym->Doc);
      base::OrderedJson entry = base::OrderedJson::object();
      entry["file"] = file->File;
      entry["name"] = sym->Name;
      entry["lang"] = file->Lang;
      entry["extraction"] = verify::ToJson(x);
      out.push_back(std::move(entry));
    }
  }
  parsed.Result.Close();
  auto text = base::Marshal(out, {.indent = true, .trailing_newline = true});
  if (!text) return std::unexpected(text.error());
  return *text;
}

}  // namespace tessivane::extract
