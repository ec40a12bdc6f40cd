#include "internal/testintel/module_facts.h"

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::testintel {

namespace fp = base::filepath;

namespace {

constexpr size_t kMaxDeps = 24;

bool isValueExport(const ParseExport& e) {
  return !e.Name.empty() && e.Kind != "type" && e.Kind != "interface";
}

bool hasDep(const base::Json& doc, const char* member, const char* name) {
  auto it = doc.find(member);
  return it != doc.end() && it->is_object() && it->contains(name);
}

constexpr std::string_view kModuleMocking =
    "MODULE MOCKING: an ES-module export is a read-only getter — NEVER reassign one "
    "(`mod.fn = …`, `require(\"mod\").fn = …`, or assigning to an imported binding), or the test "
    "fails with \"Cannot set property X which has only a getter\". To vary a mocked function's "
    "return per test, the factory entry MUST be a vi.fn() — only then does .mockReturnValue "
    "exist; calling it on a plain arrow function throws \"mockReturnValue is not a function\". "
    "Pattern: declare `name: vi.fn(() => DEFAULT)` in the vi.mock factory, import the binding "
    "statically (`import { name } from \"mod\"`), then call "
    "`vi.mocked(name).mockReturnValue(VALUE)` per test. ACCESS THE MOCK VIA THE STATIC IMPORT — "
    "never `vi.mocked(require(\"mod\").name)`: require() returns a different reference whose "
    ".mockReturnValue is undefined. ASYNC MOCKS: any mocked function the component awaits or "
    "chains .then() on MUST return a promise — `vi.fn(() => Promise.resolve(VALUE))` or "
    "`vi.fn().mockResolvedValue(VALUE)`, with VALUE in the shape the component reads (arrays for "
    "fields it maps over); a bare vi.fn() returns undefined, the component throws \"Cannot read "
    "properties of undefined (reading 'then')\" inside an effect, React unmounts the whole tree, "
    "and every later query fails with \"Unable to find an element\". COMPLETE MOCKS: a vi.mock "
    "factory must define EVERY export that any file in the import graph uses, or the suite fails "
    "to load with `No \"X\" export is defined on the \"Y\" mock`. Prefer mocking the project's "
    "own thin wrapper modules (e.g. @/lib/api) over deep external runtimes or SDKs whose export "
    "surface you cannot see; when a large module must be mocked in part, spread its real exports "
    "into the factory: `vi.mock(\"m\", async (importOriginal) => ({ ...(await "
    "importOriginal<object>()), used: vi.fn() }))`.";

constexpr std::string_view kDataFetching =
    " DATA FETCHING: this component calls fetch(); a relative URL (\"/api/…\") throws \"Failed "
    "to parse URL\" in jsdom. Stub it before rendering — e.g. in beforeEach: "
    "vi.stubGlobal(\"fetch\", vi.fn(() => Promise.resolve({ ok: true, json: () => "
    "Promise.resolve(BODY) }))) — where BODY matches the shape the component reads (return "
    "ARRAYS for fields it .map()/.slice()s, objects for the rest) so state updates don't crash. "
    "Call vi.unstubAllGlobals() in afterEach.";

constexpr std::string_view kNextJS =
    " NEXT.JS — copy this next/navigation mock VERBATIM (every hook is a vi.fn() so "
    "mockReturnValue works):\n"
    "  vi.mock(\"next/navigation\", () => ({\n"
    "    useSearchParams: vi.fn(() => new URLSearchParams()),\n"
    "    usePathname: vi.fn(() => \"/\"),\n"
    "    useParams: vi.fn(() => ({})),\n"
    "    useRouter: vi.fn(() => ({ push: vi.fn(), replace: vi.fn(), back: vi.fn(), forward: "
    "vi.fn(), refresh: vi.fn(), prefetch: vi.fn() })),\n"
    "  }));\n"
    "  import { useSearchParams } from \"next/navigation\";\n"
    "  // then per test, to set the query string:\n"
    "  vi.mocked(useSearchParams).mockReturnValue(new URLSearchParams(\"welcome=1\"));\n"
    "Mock next/link and next/image as simple <a>/<img> components.";

}  // namespace

std::string importLine(const std::string& symbol, bool is_default, const std::string& specifier) {
  std::string binding = is_default ? symbol : "{ " + symbol + " }";
  return "import " + binding + " from \"" + specifier + "\";";
}

PrimaryExport primaryExport(const std::vector<ParseExport>& exports) {
  for (const auto& e : exports)
    if (e.IsDefault) return {e.Name, true, true};
  std::vector<const ParseExport*> candidates;
  for (const auto& e : exports)
    if (isValueExport(e)) candidates.push_back(&e);
  if (candidates.empty()) return {};
  if (candidates.size() > 1)
    for (const auto* c : candidates)
      if (c->Name[0] >= 'A' && c->Name[0] <= 'Z') return {c->Name, false, true};
  return {candidates.front()->Name, false, true};
}

std::string describeExportFacts(const std::vector<exportFact>& facts) {
  std::string default_name;
  std::vector<std::string> named;
  for (const auto& f : facts) {
    if (f.isDefault)
      default_name = f.name;
    else
      named.push_back(f.name);
  }
  std::vector<std::string> parts;
  if (!default_name.empty()) parts.push_back(default_name + " (default)");
  if (!named.empty()) {
    std::string list;
    for (const auto& n : named) list += (list.empty() ? "" : ", ") + n;
    parts.push_back("{ " + list + " } (named)");
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string describeParseExports(const std::vector<ParseExport>& exports) {
  std::vector<exportFact> facts;
  for (const auto& e : exports)
    if (isValueExport(e)) facts.push_back({e.Name, e.IsDefault});
  return describeExportFacts(facts);
}

bool fileExists(const std::string& path) {
  auto st = base::Stat(path);
  return st && !st->is_dir;
}

std::string resolveModuleFileOnDisk(const std::string& root, const Aliases& aliases,
                                    const std::string& file, const std::string& specifier) {
  std::string base;
  if (base::HasPrefix(specifier, "./") || base::HasPrefix(specifier, "../")) {
    base = fp::Clean(fp::Join(fp::Dir(file), specifier));
  } else {
    bool found = false;
    for (const auto& [prefix, folder] : aliases) {
      if (!base::HasPrefix(specifier, prefix)) continue;
      std::string dir = fp::Clean(folder);
      if (dir == ".") dir.clear();
      base = fp::Clean(fp::Join(dir, specifier.substr(prefix.size())));
      found = true;
      break;
    }
    if (!found) return "";
  }
  for (const char* suffix : {".tsx", ".ts", ".jsx", ".js", "/index.tsx", "/index.ts",
                             "/index.jsx", "/index.js"}) {
    std::string candidate = base + suffix;
    if (fileExists(fp::Join(root, candidate))) return candidate;
  }
  return "";
}

std::vector<depFact> localDeps(const std::string& root, const Aliases& aliases,
                               const std::string& file, const std::vector<ParseImport>& imports) {
  std::vector<depFact> out;
  std::vector<std::string> seen;
  for (const auto& imp : imports) {
    if (imp.Source.empty() ||
        std::find(seen.begin(), seen.end(), imp.Source) != seen.end())
      continue;
    seen.push_back(imp.Source);
    std::string path = resolveModuleFileOnDisk(root, aliases, file, imp.Source);
    if (path.empty()) continue;
    auto text = base::ReadFile(fp::Join(root, path));
    if (!text) continue;
    auto details = index::parse::structuredImportExportDetails(path, *text, {});
    depFact dep{imp.Source, {}};
    for (const auto& e : details.exports)
      if (isValueExport(e)) dep.exports.push_back({e.Name, e.IsDefault});
    if (!dep.exports.empty()) out.push_back(std::move(dep));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const depFact& a, const depFact& b) { return a.specifier < b.specifier; });
  if (out.size() > kMaxDeps) out.resize(kMaxDeps);
  return out;
}

std::optional<base::Json> readPackageJSON(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = base::DecodeStrict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

bool vitestPackage(const std::string& root) {
  if (auto doc = readPackageJSON(fp::Join(root, "package.json"))) {
    if (hasDep(*doc, "dependencies", "vitest") || hasDep(*doc, "devDependencies", "vitest"))
      return true;
  }
  for (const char* name :
       {"vitest.config.ts", "vitest.config.js", "vitest.config.mts", "vitest.config.mjs"})
    if (base::Exists(fp::Join(root, name))) return true;
  return false;
}

bool jestDomAvailable(const std::string& root) {
  if (auto doc = readPackageJSON(fp::Join(root, "package.json"))) {
    if (hasDep(*doc, "dependencies", "@testing-library/jest-dom") ||
        hasDep(*doc, "devDependencies", "@testing-library/jest-dom"))
      return true;
  }
  return base::IsDir(fp::Join(root, "node_modules", "@testing-library", "jest-dom"));
}

std::string jestDomImportSpecifier(const std::string& root) {
  if (!vitestPackage(root)) return "@testing-library/jest-dom";
  auto doc = readPackageJSON(
      fp::Join(root, "node_modules", "@testing-library", "jest-dom", "package.json"));
  if (doc) {
    auto it = doc->find("exports");
    if (it != doc->end() && it->is_object() && !it->contains("./vitest"))
      return "@testing-library/jest-dom";
  }
  return "@testing-library/jest-dom/vitest";
}

std::string frameworkMockGuidance(const std::vector<ParseImport>& imports, bool fetch) {
  std::string out(kModuleMocking);
  if (fetch) out += kDataFetching;
  for (const auto& imp : imports) {
    if (base::HasPrefix(imp.Source, "next/")) {
      out += kNextJS;
      break;
    }
  }
  return out;
}

std::string buildGuidance(const std::string& symbol, bool is_default,
                          const std::vector<std::string>& specifiers,
                          const std::vector<ParseExport>& exports, const std::string& root,
                          const std::string& file, const Aliases& aliases, bool fetch,
                          bool jest_dom, const std::vector<ParseImport>& imports,
                          const std::string& jest_dom_specifier) {
  std::string out;
  if (!symbol.empty() && !specifiers.empty())
    out += "COMPONENT UNDER TEST — import it EXACTLY like this (do NOT switch between a default "
           "and a named import):\n  " +
           importLine(symbol, is_default, specifiers.front()) + "\n";
  if (jest_dom) {
    out += "DOM MATCHERS: this project has @testing-library/jest-dom. Add `import \"" +
           jest_dom_specifier +
           "\";` at the top of the test file — then matchers like "
           "toBeInTheDocument()/toHaveTextContent() work.\n";
  } else {
    out +=
        "DOM MATCHERS: this project does NOT have @testing-library/jest-dom, so its matchers DO "
        "NOT EXIST — toBeInTheDocument, toHaveTextContent, toHaveAttribute, toBeVisible, "
        "toBeDisabled, toBeChecked, toHaveClass, toHaveValue, toBeInvalid, toBeValid all throw "
        "\"Invalid Chai property\". Use ONLY core expect matchers: "
        "expect(screen.queryByText(\"x\")).toBeTruthy() / .toBeFalsy(), "
        "expect(el.textContent).toContain(\"x\"), "
        "expect(el.getAttribute(\"aria-expanded\")).toBe(\"true\"), "
        "expect((el as HTMLInputElement).checkValidity()).toBe(false).\n";
  }
  if (std::string described = describeParseExports(exports); !described.empty())
    out += "This file's exports: " + described + ".\n";
  auto deps = localDeps(root, aliases, file, imports);
  if (!deps.empty()) {
    out += "DEPENDENCIES this file imports — if you mock one with vi.mock, the factory MUST "
           "return these exact exports (named vs default):\n";
    for (const auto& d : deps)
      out += "  \"" + d.specifier + "\": " + describeExportFacts(d.exports) + "\n";
  }
  out += frameworkMockGuidance(imports, fetch);
  out += " PAGE HEADING: the page <h1> and card/section titles are ALL role=heading, so "
         "getByRole(\"heading\", { name: /TEXT/i }) throws \"Found multiple elements\". To "
         "assert the page heading, query the single <h1> by level and check its text: ";
  out += jest_dom ? "expect(getByRole(\"heading\", { level: 1 })).toHaveTextContent(TEXT)"
                  : "expect(getByRole(\"heading\", { level: 1 }).textContent).toContain(TEXT)";
  out += ". To click a sidebar/nav item, use getByRole(\"button\", { name: /TEXT/i }). If a "
         "query still matches several nodes, scope it with within(container) or take "
         "getAllByRole(...)[index] — never leave a getBy* that can match more than one element.";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tessivane::testintel
