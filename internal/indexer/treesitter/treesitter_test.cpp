#include "internal/indexer/treesitter/treesitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/test_data.h"

namespace tessivane::indexer::treesitter {
namespace {

namespace fs = std::filesystem;

// Every file under `root`, relative and sorted.
std::vector<std::string> listFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string factsText(const FunctionFacts& f) {
  std::ostringstream o;
  o << "loops=" << f.Loops << " branches=" << f.Branches << " returns=" << f.Returns
    << " nesting=" << f.MaxNesting << " cyclomatic=" << f.Cyclomatic << " calls=" << f.Calls;
  if (f.Async) o << " async";
  if (f.Generator) o << " generator";
  if (!f.ReturnType.empty()) o << " returns-type=" << base::Quote(f.ReturnType);
  if (!f.DocComment.empty()) o << " doc=" << base::Quote(f.DocComment);
  return o.str();
}

// One file's parse through the registered hook, as readable lines.
std::string dump(const std::string& label, const core::ParseInput& in) {
  core::TreeSitterParseResult r = core::treesitterParse(in);
  std::ostringstream o;
  o << "== " << label << " status=" << r.Status;
  const auto& out = r.Output;
  if (!out.Module.ID.empty())
    o << " module=" << out.Module.ID << " name=" << base::Quote(out.Module.Name)
      << " display=" << base::Quote(out.Module.DisplayName);
  o << " imports=[" << base::Join(r.Imports, ", ") << "]\n";
  std::map<std::string, std::string> names;
  for (const auto& s : out.Symbols) names.emplace(s.SymbolID, s.Name);
  for (const auto& s : out.Symbols) {
    o << "  " << s.Kind << " " << s.Name << " L" << s.LineStart << "-" << s.LineEnd;
    if (!s.Signature.empty()) o << " sig=" << base::Quote(s.Signature);
    if (s.Exported) o << " exported";
    if (s.IsDefaultExport) o << " default";
    if (!s.ParentSymbolID.empty()) o << " parent=" << names[s.ParentSymbolID];
    if (!s.Effects.empty()) o << " effects=[" << base::Join(s.Effects, ",") << "]";
    if (s.Pure) o << " pure";
    if (s.ParseDefect)
      o << " defect=" << s.ParseDefect->Kind << "@L" << s.ParseDefect->LineStart << "-"
        << s.ParseDefect->LineEnd;
    o << " lang=" << s.Language << " id=" << s.SymbolID << "\n";
    if (s.Facts) o << "    facts " << factsText(*s.Facts) << "\n";
  }
  return o.str();
}

TEST(ParseHook, FixtureRepositoriesMatchGolden) {
  Register();
  Register();  // a second call changes nothing
  const std::string own = base::testing::TestDataDir() + "/repo";
  const std::string shared = base::testing::TestDataDir() + "/../../../verify/parse/testdata/repo";
  std::string got;
  for (const auto& [root, prefix] : {std::pair{shared, "shared/"}, std::pair{own, ""}}) {
    for (const auto& rel : listFiles(root)) {
      auto text = base::ReadFile(root + "/" + rel);
      ASSERT_TRUE(text) << rel;
      got += dump(prefix + rel, {*text, rel, "file:///p/" + rel});
    }
  }
  const std::string golden = base::testing::TestDataDir() + "/golden.txt";
  if (std::getenv("TESSIVANE_UPDATE_GOLDEN")) std::ofstream(golden) << got;
  std::ifstream in(golden);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

}  // namespace
}  // namespace tessivane::indexer::treesitter
