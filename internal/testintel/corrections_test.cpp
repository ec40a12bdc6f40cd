#include "internal/testintel/corrections.h"

#include <gtest/gtest.h>

namespace tessivane::testintel {
namespace {

TEST(CorrectComponentImportTest, Table) {
  const std::vector<std::string> specs = {"@/components/Button", "./Button", "src/components/Button"};
  struct Case {
    std::string code, symbol;
    bool is_default;
    std::string want;
  } cases[] = {
      {"import { Button } from \"./Button\";", "Button", true, "import Button from \"./Button\";"},
      {"import { Button } from \"./Button/index.tsx\";", "Button", true,
       "import Button from \"./Button/index.tsx\";"},
      {"import { Button } from \"react-bootstrap\";", "Button", true,
       "import { Button } from \"react-bootstrap\";"},
      {"import type { Button } from \"./Button\";", "Button", true,
       "import type { Button } from \"./Button\";"},
      {"import {\n  Button,\n  Other,\n} from './Button'", "Button", true,
       "import Button, { Other } from './Button'"},
      {"import Button, { Props } from \"./Button\";", "Button", false,
       "import { Props, Button } from \"./Button\";"},
      {"import Btn from \"./Button\";", "Button", true, "import Btn from \"./Button\";"},
  };
  for (const auto& c : cases) {
    auto got = correctComponentImport(c.code, c.symbol, c.is_default, specs);
    EXPECT_EQ(got.code, c.want) << c.code;
    EXPECT_EQ(got.changed, got.code != c.code) << c.code;
  }
}

TEST(RewriteRequireMockAccessTest, Table) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {"import { vi } from \"vitest\";\nvi.mocked(require(\"./api\").fetchUser).mockReturnValue(x)\n",
       "import { vi } from \"vitest\";\nimport { fetchUser } from \"./api\";\n"
       "vi.mocked(fetchUser).mockReturnValue(x)\n"},
      {"import { fetchUser } from \"./api\";\nvi.mocked(require('./api').fetchUser)\n",
       "import { fetchUser } from \"./api\";\nvi.mocked(fetchUser)\n"},
      {"vi.mocked(require('./b').zeta); vi.mocked(require('./a').alpha);\n",
       "import { alpha } from \"./a\";\nimport { zeta } from \"./b\";\n"
       "vi.mocked(zeta); vi.mocked(alpha);\n"},
  };
  for (const auto& c : cases) {
    auto got = rewriteRequireMockAccess(c.code);
    EXPECT_EQ(got.code, c.want);
    EXPECT_TRUE(got.changed);
  }
  EXPECT_FALSE(rewriteRequireMockAccess("const a = 1\n").changed);
}

TEST(WrapMockedFactoryFnsTest, Table) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {"vi.mock('./api', () => ({\n  fetchUser: () => Promise.resolve([]),\n  other: 1,\n}))\n"
       "vi.mocked(fetchUser).mockReturnValue(x)\n",
       "vi.mock('./api', () => ({\n  fetchUser: vi.fn(() => Promise.resolve([])),\n  other: 1,\n}))\n"
       "vi.mocked(fetchUser).mockReturnValue(x)\n"},
      {"vi.mock('./api', () => ({ load: async (id) => { return [1, 2] }\n}))\n"
       "vi.mocked(load).mockResolvedValue(y)\n",
       "vi.mock('./api', () => ({ load: vi.fn(async (id) => { return [1, 2] })\n}))\n"
       "vi.mocked(load).mockResolvedValue(y)\n"},
      {"({ fetchUser: vi.fn() }); vi.mocked(fetchUser).mockReturnValue(1)",
       "({ fetchUser: vi.fn() }); vi.mocked(fetchUser).mockReturnValue(1)"},
  };
  for (const auto& c : cases) {
    auto got = wrapMockedFactoryFns(c.code);
    EXPECT_EQ(got.code, c.want);
    EXPECT_EQ(got.changed, c.code != c.want);
  }
  EXPECT_EQ(jsValueEnd("() => 'abc\\", 0), 11u);
  EXPECT_EQ(jsValueEnd("f(a, b), c", 0), 7u);
}

TEST(HeadingAndJestDomTest, Table) {
  EXPECT_EQ(disambiguateHeadingQueries("screen.getByRole('heading', { name: \"Welcome\" })").code,
            "screen.getAllByRole('heading', { name: \"Welcome\" })[0]");
  EXPECT_FALSE(disambiguateHeadingQueries("getByRole(\"heading\", { level: 1 })").changed);

  const std::string vitest = "@testing-library/jest-dom/vitest";
  EXPECT_EQ(ensureJestDomImport("import '@testing-library/jest-dom';\n", vitest).code,
            "import '@testing-library/jest-dom/vitest';\n");
  EXPECT_FALSE(ensureJestDomImport("import '@testing-library/jest-dom/vitest';\n", vitest).changed);
  EXPECT_EQ(ensureJestDomImport("import { x } from 'y';\nexpect(a).toHaveClass('b')\n", vitest).code,
            "import { x } from 'y';\nimport \"@testing-library/jest-dom/vitest\";\n"
            "expect(a).toHaveClass('b')\n");
  EXPECT_EQ(ensureJestDomImport("expect(a).not.toBeVisible()\n", "").code,
            "import \"@testing-library/jest-dom\";\nexpect(a).not.toBeVisible()\n");
  EXPECT_FALSE(ensureJestDomImport("expect(a).toBe(1)\n", "").changed);

  auto d = downgradeJestDomMatchers(
      "expect(x).not.toBeInTheDocument()\nexpect(x).toBeInTheDocument()\nexpect(x).toHaveTextContent(\"a\")");
  EXPECT_EQ(d.code, "expect(x).toBeFalsy()\nexpect(x).toBeTruthy()\nexpect(x).toHaveTextContent(\"a\")");
  EXPECT_TRUE(d.changed);
}

TEST(PluginCorrectTest, UsesThePlan) {
  const ReactPlugin react;
  const std::string code = "import { App } from \"./App\";\nexpect(el).toBeInTheDocument()\n";
  auto none = react.Correct(code, Plan{});
  EXPECT_EQ(none.code, code);
  EXPECT_FALSE(none.changed);
  Plan plan{"g", reactPlan{{"App", true, {"./App"}}, false, ""}};
  auto got = react.Correct(code, plan);
  EXPECT_EQ(got.code, "import App from \"./App\";\nexpect(el).toBeTruthy()\n");
  EXPECT_TRUE(got.changed);
  const AngularPlugin angular;
  EXPECT_EQ(angular.Correct(code, plan).code,
            "import App from \"./App\";\nexpect(el).toBeInTheDocument()\n");
}

}  // namespace
}  // namespace tessivane::testintel
