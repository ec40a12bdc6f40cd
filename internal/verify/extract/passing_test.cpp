#include "internal/verify/extract/passing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/test_data.h"
#include "internal/treesitter/treesitter.h"
#include "internal/verify/extract/dump/dump.h"
#include "internal/verify/extract/extract.h"

namespace tessivane::extract::detail {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The passing facts of every function of the lock fixtures: each input's passing, mutation and
// escape, the effects, the returned parameter and field, the fields, globals and locals, and the
// concurrency facts. Set TESSIVANE_UPDATE_GOLDEN=1 to rewrite the golden after reading the
// differences.
TEST(PassingGolden, LockPatterns) {
  const std::string dir = base::testing::TestDataDir();
  auto dumped = DumpTree(dir + "/passing");
  ASSERT_TRUE(dumped.has_value()) << dumped.error().message();
  auto all = base::OrderedJson::parse(*dumped);
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& e : all) {
    const auto& spec = e["extraction"]["spec"];
    base::OrderedJson row = base::OrderedJson::object();
    row["at"] = e["file"].get<std::string>() + " " + e["name"].get<std::string>();
    base::OrderedJson inputs = base::OrderedJson::array();
    if (spec.contains("inputs") && spec["inputs"].is_array())
      for (const auto& p : spec["inputs"]) {
        std::string line = p["name"].get<std::string>() + " by=" + p.value("by", "") +
                           " mutated=" + p.value("mutated", "") +
                           " escapes=" + p.value("escapes", "");
        inputs.push_back(line);
      }
    row["inputs"] = inputs;
    row["effects"] = spec["effects"];
    for (const char* k : {"returnsParam", "returnsField"})
      if (spec["output"].contains(k)) row[k] = spec["output"][k];
    for (const char* k : {"fields", "globals", "locals"})
      if (spec.contains(k)) row[k] = spec[k];
    row["concurrency"] = spec["concurrency"];
    out.push_back(row);
  }
  auto got = base::Marshal(out, {.indent = true, .trailing_newline = true});
  ASSERT_TRUE(got.has_value());
  const std::string goldenPath = dir + "/passing.golden.json";
  if (std::getenv("TESSIVANE_UPDATE_GOLDEN") != nullptr)
    std::ofstream(goldenPath, std::ios::binary) << *got;
  EXPECT_EQ(*got, readFile(goldenPath));
}

}  // namespace
}  // namespace tessivane::extract::detail
