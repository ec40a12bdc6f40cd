#include "internal/agentloop/no_change.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

TEST(NoChangeAttestationTest, Parse) {
  auto a = parseNoChangeAttestation(
      "no change required\n- **SATISFIED-BY:** `src/auth.go`:42 \u2014 expiry is checked\n"
      "  * satisfied-by: 'pkg/x.go':10\n"
      "SATISFIED-BY: a.go:3: handles x - y\n"
      "SATISFIED-BY: pkg/x.go\nSATISFIED-BY: pkg/x.go:0\nSATISFIED-BY: 'pkg/x.go:10'\n"
      "\u2022 SATISFIED-BY: b.go:7: ok\n");
  EXPECT_TRUE(a.OK);
  EXPECT_EQ(a.Citations, (std::vector<noChangeCitation>{{"src/auth.go", 42, "expiry is checked"},
                                                        {"pkg/x.go", 10, ""},
                                                        {"b.go", 7, "ok"}}));
  EXPECT_FALSE(parseNoChangeAttestation("NO CHANGE REQUIRED, trust me").OK);
  EXPECT_FALSE(parseNoChangeAttestation("SATISFIED-BY: a.go:1").OK);
  std::string many = "NO CHANGE REQUIRED\n";
  for (int i = 1; i <= 25; ++i) many += "SATISFIED-BY: a.go:" + std::to_string(i) + "\n";
  EXPECT_EQ(parseNoChangeAttestation(many).Citations.size(), 24u);
}

TEST(NoChangeAttestationTest, Verify) {
  base::TempDir ws;
  ws.Write("src/a.go", "1\n2\n3\n4\n5\n6\n7\n8\n9");
  ws.Write("empty.go", "");
  struct {
    std::vector<std::string> approved;
    noChangeCitation c;
    const char* err;  // "" for success
  } cases[] = {
      {{"src/a.go"}, {"./src/a.go", 9, ""}, ""},
      {{"src/a.go"},
       {"src/a.go", 10, ""},
       "citation src/a.go:10 names a line past the end of the file (9 lines)"},
      {{"src/a.go"},
       {"src/b.go", 1, ""},
       "citation src/b.go is outside this task's approved file scope"},
      {{}, {"../secret.go", 1, ""}, "citation \"../secret.go\" has no usable path"},
      {{}, {"/etc/hosts", 1, ""}, "citation \"/etc/hosts\" has no usable path"},
      {{},
       {"empty.go", 1, ""},
       "citation empty.go:1 names a line past the end of the file (0 lines)"},
  };
  for (const auto& c : cases) {
    auto st = verifyNoChangeAttestation(ws.path(), c.approved, {c.c});
    if (std::string_view(c.err).empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.err;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  auto missing = verifyNoChangeAttestation(ws.path(), {}, {{"nope.go", 1, ""}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("citation nope.go does not resolve: "));
  EXPECT_EQ(verifyNoChangeAttestation(ws.path(), {}, {}).error().message(),
            "no SATISFIED-BY: citation");
  EXPECT_EQ(verifyNoChangeAttestation(" ", {}, {}).error().message(),
            "no workspace to resolve citations against");
}

}  // namespace
}  // namespace tessivane::agentloop
