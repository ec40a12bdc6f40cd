#include <gtest/gtest.h>

#include "internal/verify/extract/extract.h"

namespace tessivane::extract {
namespace {

TEST(Complexity, RenderCanonical) {
  struct Case {
    TimeTerms terms;
    std::string want;
  } cases[] = {
      {{}, "O(1)"},
      {{{"10"}}, "O(1)"},
      {{{"n"}}, "O(n)"},
      {{{"n"}, {"n", "m"}}, "O(n*m)"},
      {{{"n"}, {"n", "n"}}, "O(n^2)"},
      {{{"n", "n"}, {"n", "m"}}, "O(n*m+n^2)"},
      {{{"m", "k"}, {"n"}}, "O(m*k+n)"},
      {{{"rows", "n"}, {"s3", "s10"}}, "O(n*rows+s10*s3)"},
      {{{"count", "rows", "s4", "k"}}, "O(k*s4*count*rows)"},
      {{{"n", "m"}, {"m", "n"}}, "O(n*m)"},
      {{{"n", "m"}, {"n", "k"}}, "O(n*k+n*m)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(CanonicalTerms(c.terms), false), c.want);
  EXPECT_EQ(Render({{"n"}}, true), "O(?)");
}

TEST(Complexity, Parse) {
  struct Case {
    std::string text;
    TimeTerms terms;
    bool undetermined;
  } cases[] = {
      {"O(1)", {}, false},
      {"O()", {}, false},
      {"O(5)", {}, false},
      {"O(2*n)", {{"n"}}, false},
      {"O(n^2+m)", {{"n", "n"}, {"m"}}, false},
      {"O( n + n )", {{"n"}, {"n"}}, false},
      {"O(n log n)", {{"n log n"}}, false},
      {"O(rows*m*n)", {{"n", "m", "rows"}}, false},
      {"O(?)", {}, true},
      {"O(n*?)", {}, true},
      {"o(n)", {}, true},
      {"n", {}, true},
      {"O(n^17)", {}, true},
      {"O(n^0)", {}, true},
      {"O(2^n)", {}, true},
      {"O(n*)", {}, true},
      {"O(n++m)", {}, true},
      {"O(^2)", {}, true},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.text);
    EXPECT_EQ(got.Terms, c.terms) << c.text;
    EXPECT_EQ(got.Undetermined, c.undetermined) << c.text;
  }
  EXPECT_EQ(ParseTime("O(n^16)").Terms, TimeTerms{std::vector<std::string>(16, "n")});
}

TEST(Complexity, RenderParseFixedPoint) {
  for (std::string text : {"O(n*m+n^2)", "O(k*s4*count*rows)", "O(m+n^16)", "O(1)", "O(?)"}) {
    auto p = ParseTime(text);
    EXPECT_EQ(Render(CanonicalTerms(p.Terms), p.Undetermined), text);
  }
  // Seventeen equal factors render with an exponent the parser refuses.
  std::string big = Render({std::vector<std::string>(17, "n")}, false);
  EXPECT_EQ(big, "O(n^17)");
  EXPECT_TRUE(ParseTime(big).Undetermined);
}

}  // namespace
}  // namespace tessivane::extract
