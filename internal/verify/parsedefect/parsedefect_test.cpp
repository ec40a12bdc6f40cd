#include "internal/verify/parsedefect/parsedefect.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/test_data.h"
#include "internal/verify/parse/parse.h"

namespace tessivane::verify::parsedefect {
namespace {

// The rule hash computed by sha256sum over the same framing: prefix, name, category and the
// lower-cased claim, separated by NUL bytes.
std::string sha256sumOf(const std::string& name, const std::string& category,
                        const std::string& claim) {
  std::string lower;
  for (char c : claim) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string data = "tessivane/rule/v1";
  data += '\0' + name + '\0' + category + '\0' + lower;
  base::Command cmd{.path = "sha256sum", .stdin_input = base::Input::Data(data)};
  auto got = base::Run(base::Context::Background(), cmd);
  if (!got) return "error: " + got.error().message();
  return got->out.substr(0, 64);
}

TEST(Detect, ConflictMarkerInGoFunction) {
  auto parsed = parse::ParseFiles(base::Context::Background(), {{.Path = "conflict.go"}},
                                  {.Concurrency = 1, .Root = base::testing::TestDataDir()});
  ASSERT_EQ(parsed.Result.Files.size(), 1u);
  const auto& file = parsed.Result.Files[0];
  std::shared_ptr<parse::Symbol> merge, clean;
  for (const auto& s : file->Symbols) {
    if (s->Name == "Merge") merge = s;
    if (s->Name == "Clean") clean = s;
  }
  ASSERT_TRUE(merge && clean);
  ASSERT_TRUE(merge->Defect.has_value());
  EXPECT_FALSE(clean->Defect.has_value());

  Hash h;
  h.bytes[31] = 0xab;
  Detection d = Detect("Merge", merge->Defect, h);
  ASSERT_TRUE(d.Produced);
  EXPECT_FALSE(d.Withheld.has_value());
  const auto& def = *merge->Defect;
  EXPECT_EQ(def.LineStart, 4);
  EXPECT_EQ(file->Src.substr(def.StartByte, def.EndByte - def.StartByte), "<<<<<<< HEAD");
  EXPECT_EQ(d.Rule.Detail,
            "Unresolved merge conflict in the function body: line 4 is \"<<<<<<< HEAD\". "
            "Tree-sitter reports an unparseable region at bytes [" +
                std::to_string(def.StartByte) + "," + std::to_string(def.EndByte) +
                "); this source does not compile.");
  EXPECT_EQ(d.Rule.RuleHash, sha256sumOf("Merge", "correctness", std::string(kConflictClaim)));
  EXPECT_EQ(d.Rule.NodeHash, std::string(62, '0') + "ab");
  EXPECT_EQ(d.Rule.Status, "failing");
  EXPECT_EQ(d.Rule.Severity, "blocker");
  EXPECT_EQ(d.Rule.SeverityLevel, 5);
  EXPECT_TRUE(d.Rule.Blocking);
  EXPECT_EQ(d.Rule.Confidence, 1.0);
  EXPECT_EQ(d.Rule.Checker, "parse:conflict-marker");
  EXPECT_EQ(d.Rule.Category, "correctness");
  EXPECT_EQ(d.Rule.LineStart, 4);
  EXPECT_EQ(d.Rule.LineEnd, 4);
}

TEST(Detect, EdgeCases) {
  Detection none = Detect("F", std::nullopt, Hash{});
  EXPECT_FALSE(none.Produced);
  EXPECT_FALSE(none.Withheld.has_value());

  treesitterutil::ParseDefect syntax{.Kind = "syntax", .StartByte = 1, .EndByte = 2};
  Detection withheld = Detect("F", syntax, Hash{});
  EXPECT_FALSE(withheld.Produced);
  ASSERT_TRUE(withheld.Withheld.has_value());
  EXPECT_EQ(withheld.Withheld->Kind, "syntax");

  treesitterutil::ParseDefect marker{.Kind = "conflict_marker",
                                     .StartByte = 340,
                                     .EndByte = 352,
                                     .LineStart = 12,
                                     .LineEnd = 12,
                                     .Witness = "<<<<<<< HEAD"};
  Detection a = Detect("F", marker, Hash{});
  EXPECT_EQ(a.Rule.Detail,
            "Unresolved merge conflict in the function body: line 12 is \"<<<<<<< HEAD\". "
            "Tree-sitter reports an unparseable region at bytes [340,352); this source does not "
            "compile.");
  EXPECT_EQ(a.Rule.NodeHash, "");
  EXPECT_EQ(Detect("F", marker, Hash{}).Rule.RuleHash, a.Rule.RuleHash);
  EXPECT_NE(Detect("G", marker, Hash{}).Rule.RuleHash, a.Rule.RuleHash);
  marker.Witness = "<<<<<<< \"a\\b\"";
  EXPECT_NE(Detect("F", marker, Hash{}).Rule.Detail.find("is \"<<<<<<< \\\"a\\\\b\\\"\"."),
            std::string::npos);
}

}  // namespace
}  // namespace tessivane::verify::parsedefect
