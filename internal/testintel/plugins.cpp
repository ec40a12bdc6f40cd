#include "internal/testintel/plugins.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/index/parse/import_export.h"
#include "internal/modulecontext/modulecontext.h"
#include "internal/moduleresolve/moduleresolve.h"
#include "internal/testintel/corrections.h"
#include "internal/testintel/module_facts.h"

namespace tessivane::testintel {

namespace fp = base::filepath;

namespace {

const RE2& goPackageRe() {
  static const RE2 re(R"((?m)^package\s+(\w+))");
  return re;
}
const RE2& goFuncRe() {
  static const RE2 re(R"((?m)^func\s+(?:\([^)]*\)\s*)?([A-Z]\w*)\s*\()");
  return re;
}
const RE2& goTypeRe() {
  static const RE2 re(R"((?m)^type\s+([A-Z]\w*)\b)");
  return re;
}
const RE2& pyClassRe() {
  static const RE2 re(R"((?m)^class\s+([A-Za-z_]\w*)\b)");
  return re;
}
const RE2& pyDefRe() {
  static const RE2 re(R"((?m)^(?:async\s+)?def\s+([A-Za-z_]\w*)\s*\()");
  return re;
}

constexpr std::string_view kGoRules =
    "GO TEST RULES: each case is `func TestXxx(t *testing.T)` named after the case (or one Test "
    "function with t.Run subtests that use the EXACT titles). Prefer table-driven subtests: "
    "`for _, tc := range []struct{ name string; ... }{...} { t.Run(tc.name, func(t *testing.T) "
    "{ ... }) }`. There is NO built-in mocking framework: depend on small interfaces and "
    "hand-written fakes/stubs; never invent a mock library import. Build values with the real "
    "constructors, compare composite values with reflect.DeepEqual, report failures with "
    "t.Fatalf/t.Errorf (t.Fatal stops the case). Mark helpers with t.Helper(). Use t.TempDir() "
    "and t.Setenv for files and environment. Import ONLY packages that exist; every import must "
    "be used.";

std::string lowerExt(const std::string& path) {
  std::string base = fp::Base(path);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::optional<std::string> readSource(const Target& t) {
  auto text = base::ReadFile(fp::Join(t.Root, t.FilePath));
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> groupOnes(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  while (RE2::FindAndConsume(&input, re, &name)) out.push_back(name);
  return out;
}

bool containsAny(const std::string& message, std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (base::Contains(message, t)) return true;
  return false;
}

void trimTrailingNewlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

}  // namespace

namespace detail {

std::string pyModulePath(const std::string& file_path) {
  std::string_view p = base::TrimSuffix(file_path, ".py");
  p = base::TrimSuffix(p, "/__init__");
  p = base::TrimPrefix(p, "src/");
  std::string cleaned = fp::Clean(p);
  std::replace(cleaned.begin(), cleaned.end(), '/', '.');
  return cleaned;
}

}  // namespace detail

// ---- Angular

bool AngularPlugin::Supports(const Target& t) const {
  if (t.Language != "typescript" && t.Language != "javascript") return false;
  std::string ext = lowerExt(t.FilePath);
  if (ext != ".ts" && ext != ".js" && ext != ".tsx") return false;
  auto text = readSource(t);
  return text && base::Contains(*text, "@angular/");
}

Plan AngularPlugin::MakePlan(const Target& t) const {
  auto text = readSource(t);
  if (!text) return {};
  auto details = index::parse::structuredImportExportDetails(t.FilePath, *text, {});
  auto primary = primaryExport(details.exports);
  if (!primary.found) return {};
  modulecontext::Context ctx;
  ctx.ProjectRoot = t.Root;
  ctx.PackageRoot = t.Root;
  ctx.FileRelInPackage = t.FilePath;
  auto specifiers = moduleresolve::NewResolver(ctx).CanonicalSpecifiers(t.TestFilePath, t.FilePath);
  const std::string& s = primary.symbol;
  bool component = base::Contains(*text, "@Component");

  std::string g;
  if (!s.empty() && !specifiers.empty())
    g += "COMPONENT/SERVICE UNDER TEST — import it EXACTLY like this:\n  " +
         importLine(s, primary.isDefault, specifiers.front()) + "\n";
  g += "ANGULAR TEST RULES (Jasmine/Vitest + @angular/core/testing): configure TestBed before "
       "each test — `await TestBed.configureTestingModule({ ";
  if (component) g += "declarations: [" + s + "] (or imports: [" + s + "] if standalone), ";
  g += "providers: [ /* real or { provide: Dep, useValue: mock } */ ] }).compileComponents();`. ";
  if (component) {
    g += "Create with `const fixture = TestBed.createComponent(" + s +
         "); fixture.detectChanges();` and query the DOM via "
         "`fixture.nativeElement.querySelector(...)` or `fixture.debugElement.query(By.css(...))`;"
         " call detectChanges() after changing inputs. ";
  } else {
    g += "Resolve the service with `const svc = TestBed.inject(" + s + ");`. ";
  }
  g += "Satisfy EVERY constructor dependency with a provider (an unprovided one throws \"No "
       "provider for X\"); mock dependencies with { provide: Dep, useValue: "
       "jasmine.createSpyObj(...) } (or vi.fn() under Vitest). Import test symbols only from "
       "\"@angular/core/testing\"/\"@angular/platform-browser\"; never invent providers.";
  for (const auto& imp : details.imports) {
    if (base::Contains(imp.Source, "@angular/common/http")) {
      g += " For HttpClient, import HttpClientTestingModule and use HttpTestingController to "
           "flush requests.";
      break;
    }
  }
  trimTrailingNewlines(g);
  return {g, reactPlan{{s, primary.isDefault, specifiers}, false, ""}};
}

Correction AngularPlugin::Correct(const std::string& code, const Plan& plan) const {
  const auto* data = std::any_cast<reactPlan>(&plan.Data);
  if (data == nullptr) return {code, false};
  return correctComponentImport(code, data->component.symbol, data->component.isDefault,
                                data->component.specifiers);
}

bool AngularPlugin::RetryableError(const std::string& m) const {
  return containsAny(m, {"No provider for", "is not a known element", "NullInjectorError",
                         "Element type is invalid", "Cannot read properties of undefined",
                         "No suitable injection token"});
}

// ---- React

bool ReactPlugin::Supports(const Target& t) const {
  std::string ext = lowerExt(t.FilePath);
  if (ext == ".tsx" || ext == ".jsx") return true;
  if (ext == ".ts" || ext == ".js" || ext == ".mjs" || ext == ".cjs")
    return t.Language == "typescript" || t.Language == "javascript";
  return false;
}

Plan ReactPlugin::MakePlan(const Target& t) const {
  if (t.Root.empty() || t.FilePath.empty()) return {};
  auto text = readSource(t);
  if (!text) return {};
  auto details = index::parse::structuredImportExportDetails(t.FilePath, *text, {});
  auto primary = primaryExport(details.exports);
  if (!primary.found) return {};
  modulecontext::Context ctx;
  ctx.ProjectRoot = t.Root;
  ctx.PackageRoot = t.Root;
  ctx.FileRel = t.FilePath;
  ctx.FileRelInPackage = t.FilePath;
  ctx.Language = t.Language;
  Aliases aliases = ctx.Aliases();
  auto specifiers = moduleresolve::NewResolver(ctx).CanonicalSpecifiers(t.TestFilePath, t.FilePath);
  bool fetch = base::Contains(*text, "fetch(");
  bool jest_dom = jestDomAvailable(t.Root);
  std::string jest_dom_import = jestDomImportSpecifier(t.Root);
  std::string g = buildGuidance(primary.symbol, primary.isDefault, specifiers, details.exports,
                                t.Root, t.FilePath, aliases, fetch, jest_dom, details.imports,
                                jest_dom_import);
  return {g, reactPlan{{primary.symbol, primary.isDefault, specifiers}, jest_dom, jest_dom_import}};
}

Correction ReactPlugin::Correct(const std::string& code, const Plan& plan) const {
  const auto* data = std::any_cast<reactPlan>(&plan.Data);
  if (data == nullptr) return {code, false};
  bool changed = false;
  auto step = [&](Correction c) {
    changed = changed || c.changed;
    return std::move(c.code);
  };
  std::string out = step(correctComponentImport(code, data->component.symbol,
                                                data->component.isDefault,
                                                data->component.specifiers));
  out = step(rewriteRequireMockAccess(out));
  out = step(wrapMockedFactoryFns(out));
  out = step(disambiguateHeadingQueries(out));
  out = step(data->jestDom ? ensureJestDomImport(out, data->jestDomImport)
                           : downgradeJestDomMatchers(out));
  return {out, changed};
}

bool ReactPlugin::RetryableError(const std::string& m) const {
  return containsAny(
      m, {"mockReturnValue is not a function", "mockImplementation is not a function",
          "mockResolvedValue is not a function", "mockReturnValueOnce is not a function",
          "which has only a getter", "Element type is invalid", "No \"default\" export is defined",
          "export is defined on the", "Failed to resolve import", "Failed to parse URL",
          "Invalid URL", "is not defined", "Found multiple elements", "Invalid Chai property",
          "reading 'then'", "reading \"then\"", ".then is not a function", "reading 'catch'"});
}

// ---- Go

bool GoPlugin::Supports(const Target& t) const {
  return t.Language == "go" || lowerExt(t.FilePath) == ".go";
}

Plan GoPlugin::MakePlan(const Target& t) const {
  if (t.Root.empty() || t.FilePath.empty()) return {};
  auto text = readSource(t);
  if (!text) return {};
  std::string pkg;
  RE2::PartialMatch(*text, goPackageRe(), &pkg);
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto* re : {&goFuncRe(), &goTypeRe()})
    for (auto& n : groupOnes(*re, *text))
      if (seen.insert(n).second) names.push_back(n);
  std::string g;
  if (!pkg.empty())
    g += "Write the test in `package " + pkg +
         "` (white-box, same package) so it can exercise unexported helpers; use `package " +
         pkg + "_test` only if the case must be black-box.\n";
  if (!names.empty()) {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    g += "Exported identifiers under test: " + joined + ".\n";
  }
  g += kGoRules;
  trimTrailingNewlines(g);
  return {g, {}};
}

bool GoPlugin::RetryableError(const std::string& m) const {
  return containsAny(m, {"undefined:", "undeclared name", "imported and not used",
                         "not enough arguments", "too many arguments", "cannot use",
                         "missing return"});
}

// ---- Python

bool PythonPlugin::Supports(const Target& t) const {
  return t.Language == "python" || lowerExt(t.FilePath) == ".py";
}

Plan PythonPlugin::MakePlan(const Target& t) const {
  if (t.Root.empty() || t.FilePath.empty()) return {};
  auto text = readSource(t);
  if (!text) return {};
  std::string m = detail::pyModulePath(t.FilePath);
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto* re : {&pyClassRe(), &pyDefRe()})
    for (auto& n : groupOnes(*re, *text))
      if (!base::HasPrefix(n, "_") && seen.insert(n).second) names.push_back(n);
  std::string g = "Import the code under test from `" + m + "` (e.g. `from " + m +
                  " import <name>`).\n";
  if (!names.empty()) {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    g += "Public symbols under test: " + joined + ".\n";
  }
  g += "PYTEST RULES: each case is a top-level `def test_<snake_name>():` whose docstring is the "
       "EXACT title; assert with plain `assert`. MOCKING: patch a dependency WHERE IT IS USED, "
       "not where it is defined — `unittest.mock.patch(\"" +
       m + ".<dependency>\")` (or the `monkeypatch` fixture: `monkeypatch.setattr(\"" + m +
       ".<dep>\", fake)`). Use `pytest.fixture` for setup, `pytest.raises(Exc)` for exceptions, "
       "`tmp_path`/`monkeypatch` built-in fixtures for filesystem/env. Import ONLY modules that "
       "exist; never invent a helper or fixture.";
  trimTrailingNewlines(g);
  return {g, {}};
}

bool PythonPlugin::RetryableError(const std::string& m) const {
  return containsAny(m, {"ModuleNotFoundError", "ImportError", "AttributeError", "NameError",
                         "fixture ", "No module named", "cannot import name"});
}

}  // namespace tessivane::testintel
