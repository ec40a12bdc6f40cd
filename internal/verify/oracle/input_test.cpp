#include "internal/verify/oracle/input.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tessivane::verify::oracle {
namespace {

LibraryContract contract(std::string callee) {
  LibraryContract c;
  c.Callee = std::move(callee);
  c.Library = "builtins.len";
  c.Returns = "int";
  c.Nullable = "false";
  c.Effects = {"pure"};
  c.Space = "bounded";
  return c;
}

size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(RenderLibraryContracts, LimitsBudgetAndLines) {
  EXPECT_EQ(renderLibraryContracts({}, 6, 1024), "");
  std::vector<LibraryContract> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(contract("len" + std::to_string(i)));
  std::string text = renderLibraryContracts(seven, 6, 1024);
  EXPECT_EQ(count(text, "\n- len"), 6u);
  EXPECT_TRUE(text.ends_with("[+1 library callees omitted]\n")) << text;
  EXPECT_TRUE(
      text.starts_with("\nLIBRARY CONTRACTS (standard-library and runtime callees the body "
                       "calls \u2014 facts"));

  LibraryContract big = contract("huge");
  big.Semantics = std::string(2000, 'x');
  std::string cut = renderLibraryContracts({big, contract("next")}, 6, 1024);
  EXPECT_NE(cut.find("- huge:"), std::string::npos);
  EXPECT_EQ(cut.find("- next:"), std::string::npos);
  EXPECT_TRUE(cut.ends_with("[+1 library callees omitted]\n"));

  LibraryContract bare;
  bare.Callee = "sort.Slice";
  bare.Library = "sort.Slice";
  bare.Returns = " ";
  bare.Semantics = "not  stable;\n the less";
  EXPECT_EQ(renderLibraryContract(bare),
            "- sort.Slice: library=sort.Slice returns=unknown nullable=unknown raises=none "
            "effects=none alloc=unknown\n  semantics: not stable; the less\n");
}

TEST(InputRecords, OptionalKeysAreLeftOut) {
  CallerSnippet s;
  s.Caller = "main";
  s.Snippet = "f(x)";
  EXPECT_EQ(*base::Marshal(ToJson(s)), R"j({"caller":"main","snippet":"f(x)"})j");
  CallSiteFacts f;
  f.FileRole = "source";
  f.Awaited = "no";
  EXPECT_EQ(*base::Marshal(ToJson(f)), R"({"file_role":"source","awaited":"no","analyzed":false})");
}

}  // namespace
}  // namespace tessivane::verify::oracle
