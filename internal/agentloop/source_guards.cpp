#include "internal/agentloop/source_guards.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/file_blocks.h"
#include "internal/agentloop/text_util.h"
#include "internal/agentloop/workspace_context.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/treesitter/treesitter.h"

namespace tessivane::agentloop {
namespace {

namespace fp = base::filepath;

const RE2& reTSConfigComments() {
  static const RE2* re = new RE2(R"((?m)^\s*//.*$)");
  return *re;
}

std::string trimChars(std::string_view s, std::string_view cut) {
  return std::string(base::Trim(s, cut));
}

const RE2& goPackageDeclRe() {
  static const RE2* re = new RE2(R"((?m)^\s*package\s+([A-Za-z_][A-Za-z0-9_]*)\b)");
  return *re;
}

const RE2& goAssignmentMismatchRe() {
  static const RE2* re = new RE2(
      R"((?m)^(?:\./)?([^:\n]+\.go):(\d+):(\d+):\s*assignment mismatch:\s*(\d+) variables? but ([A-Za-z_][A-Za-z0-9_]*) returns (\d+) values?)");
  return *re;
}

using TSNode = treesitter::Node;

bool parseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

std::string unquoteGoString(std::string_view lit) {
  if (lit.size() >= 2 && (lit.front() == '"' || lit.front() == '`') && lit.back() == lit.front())
    return std::string(lit.substr(1, lit.size() - 2));
  return std::string(lit);
}

std::string packageName(const treesitter::Tree& tree) {
  TSNode root = tree.Root();
  for (uint32_t i = 0; i < root.NamedChildCount(); ++i) {
    TSNode c = root.NamedChild(i);
    if (c.Type() != "package_clause") continue;
    for (uint32_t j = 0; j < c.NamedChildCount(); ++j)
      if (c.NamedChild(j).Type() == "package_identifier")
        return std::string(tree.Text(c.NamedChild(j)));
  }
  return "";
}

// The number of values a function declaration returns (1 for an unnamed field).
int resultCount(const treesitter::Tree& tree, const TSNode& fn) {
  TSNode result = fn.ChildByField("result");
  if (result.IsNull()) return 0;
  if (result.Type() != "parameter_list") return 1;
  int n = 0;
  for (uint32_t i = 0; i < result.NamedChildCount(); ++i) {
    TSNode p = result.NamedChild(i);
    if (p.Type() != "parameter_declaration" && p.Type() != "variadic_parameter_declaration")
      continue;
    int names = 0;
    for (uint32_t j = 0; j < p.ChildCount(); ++j)
      if (p.FieldNameOfChild(j) == "name") ++names;
    n += names > 0 ? names : 1;
  }
  (void)tree;
  return n;
}

// Top-level functions without receiver named `name`, and whether any other top-level
// declaration (var, const, type, import name) uses the name.
void topLevelDecls(const treesitter::Tree& tree, std::string_view name, std::vector<TSNode>& funcs,
                   bool& other) {
  TSNode root = tree.Root();
  for (uint32_t i = 0; i < root.NamedChildCount(); ++i) {
    TSNode d = root.NamedChild(i);
    if (d.Type() == "function_declaration") {
      if (tree.Text(d.ChildByField("name")) == name) funcs.push_back(d);
      continue;
    }
    if (d.Type() == "method_declaration") continue;
    bool named = false;
    tree.Walk(
        [&](const TSNode& n) {
          if (n.Type() == "function_declaration" || n.Type() == "block") return false;
          if ((n.Type() == "identifier" || n.Type() == "type_identifier" ||
               n.Type() == "package_identifier") &&
              tree.Text(n) == name) {
            const std::string_view parent = n.Parent().Type();
            if (parent == "var_spec" || parent == "const_spec" || parent == "type_spec" ||
                parent == "type_alias" || parent == "import_spec")
              named = true;
          }
          return true;
        },
        d);
    if (named) other = true;
  }
}

// Whether `name` is declared locally anywhere in the top-level declaration holding `call`
// (parameters, results, receivers, var/const/type specs, := and range targets, labels).
bool locallyDeclared(const treesitter::Tree& tree, const TSNode& call, std::string_view name) {
  TSNode top = call;
  while (!top.Parent().IsNull() && top.Parent().Type() != "source_file") top = top.Parent();
  bool found = false;
  tree.Walk(
      [&](const TSNode& n) {
        if (found) return false;
        if (n.Type() != "identifier" || tree.Text(n) != name) return true;
        TSNode p = n.Parent();
        const std::string_view pt = p.Type();
        if (pt == "parameter_declaration" || pt == "variadic_parameter_declaration" ||
            pt == "var_spec" || pt == "const_spec" || pt == "type_spec" ||
            pt == "labeled_statement") {
          found = true;
        } else if (pt == "expression_list") {
          TSNode g = p.Parent();
          if ((g.Type() == "short_var_declaration" || g.Type() == "range_clause") &&
              g.ChildByField("left").StartByte() == p.StartByte())
            found = true;
        }
        return !found;
      },
      top);
  return found;
}

// The call `name(...)` that is the single value of an assignment or var spec with exactly
// `targets` names, starting at 1-based (line, column).
TSNode goDirectAssignmentCallAt(const treesitter::Tree& tree, int line, int column, int targets,
                                std::string_view name) {
  TSNode hit;
  tree.Walk([&](const TSNode& n) {
    if (!hit.IsNull()) return false;
    const std::string_view t = n.Type();
    TSNode left, right;
    if (t == "short_var_declaration" || t == "assignment_statement") {
      left = n.ChildByField("left");
      right = n.ChildByField("right");
    } else if (t == "var_spec") {
      right = n.ChildByField("value");
      int names = 0;
      for (uint32_t i = 0; i < n.ChildCount(); ++i)
        if (n.FieldNameOfChild(i) == "name") ++names;
      if (names != targets || right.IsNull() || right.NamedChildCount() != 1) return true;
    } else {
      return true;
    }
    if (!left.IsNull() && left.NamedChildCount() != static_cast<uint32_t>(targets)) return true;
    if (right.IsNull() || right.NamedChildCount() != 1) return true;
    TSNode call = right.NamedChild(0);
    if (call.Type() != "call_expression") return true;
    TSNode fn = call.ChildByField("function");
    if (fn.Type() != "identifier" || tree.Text(fn) != name) return true;
    if (static_cast<int>(call.Start().row) + 1 != line ||
        static_cast<int>(call.Start().column) + 1 != column)
      return true;
    hit = call;
    return false;
  });
  return hit;
}

struct localDeclaration {
  std::string file;  // resolved path of the declaring file
  int results = 0;
};

std::optional<localDeclaration> goLocalFunctionResultCount(std::string_view workspace,
                                                           const std::string& file,
                                                           std::string_view content, int line,
                                                           int column, int targets,
                                                           std::string_view function) {
  const std::string_view name = base::TrimSpace(function);
  if (name.empty() || base::TrimSpace(workspace).empty()) return std::nullopt;
  auto ws = resolveAgentExistingPath(workspace);
  if (!ws) return std::nullopt;
  auto tree = treesitter::Tree::Parse(treesitter::Grammar::kGo, content);
  if (!tree || tree->HasError()) return std::nullopt;
  const std::string pkg = packageName(*tree);
  if (pkg.empty()) return std::nullopt;
  TSNode call = goDirectAssignmentCallAt(*tree, line, column, targets, name);
  if (call.IsNull()) return std::nullopt;
  // Go's type checker would resolve the identifier; here a scope walk stands in: the name must
  // not be declared locally around the call, and the package folder must hold exactly one
  // top-level function of that name and no other top-level declaration using it.
  if (locallyDeclared(*tree, call, name)) return std::nullopt;
  const std::string dir = fp::Dir(file);
  auto entries = base::ReadDir(dir);
  if (!entries) return std::nullopt;
  std::optional<localDeclaration> found;
  bool other = false;
  for (const auto& ent : *entries) {
    if (ent.is_dir || ent.is_symlink || !base::EqualFold(fp::Ext(ent.name), ".go")) continue;
    const std::string path = fp::Join(dir, ent.name);
    std::optional<treesitter::Tree> own;
    const treesitter::Tree* t = nullptr;
    if (path == file) {
      t = &*tree;
    } else {
      auto text = base::ReadFile(path);
      if (!text) return std::nullopt;
      auto parsed = treesitter::Tree::Parse(treesitter::Grammar::kGo, *text);
      if (!parsed || parsed->HasError()) continue;
      own.emplace(std::move(*parsed));
      t = &*own;
    }
    if (packageName(*t) != pkg) continue;
    std::vector<TSNode> funcs;
    topLevelDecls(*t, name, funcs, other);
    for (const auto& f : funcs) {
      if (found) return std::nullopt;  // a second declaration
      found = localDeclaration{path, resultCount(*t, f)};
    }
  }
  if (!found || other) return std::nullopt;
  return found;
}

}  // namespace

// ---- moduleless Go guard ----

bool modulelessGoManifestTopologyViolation(std::string_view path, std::string_view goal) {
  const std::string clean = fp::Clean(base::TrimSpace(path));
  const std::string base = base::ToLower(fp::Base(clean));
  if (base != "go.mod" && base != "go.work") return false;
  return !modulelessGoGoalExplicitlyWritesManifest(goal, clean);
}

std::vector<std::string> modulelessGoManifestTopologyViolations(
    const std::vector<std::string>& paths, std::string_view goal) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (!modulelessGoManifestTopologyViolation(p, goal)) continue;
    std::string clean = fp::Clean(base::TrimSpace(p));
    if (std::find(out.begin(), out.end(), clean) == out.end()) out.push_back(std::move(clean));
  }
  return out;
}

std::string modulelessGoManifestTopologyGuidance(std::string_view path) {
  return "this host-verified moduleless Go workspace must not create `" +
         fp::Clean(base::TrimSpace(path)) +
         "` unless the root user goal explicitly requests that manifest; preserve the bare root "
         "package and use `GO111MODULE=off go test ./...`.";
}

bool modulelessGoTestTopologyViolation(std::string_view path, std::string_view content,
                                       std::string_view root_package) {
  const std::string pkg(base::TrimSpace(root_package));
  if (pkg.empty()) return false;
  const std::string clean = fp::Clean(base::TrimSpace(path));
  if (clean.find('/') != std::string::npos || !base::ToLower(clean).ends_with("_test.go"))
    return false;
  std::string declared;
  if (RE2::PartialMatch(content, goPackageDeclRe(), &declared) && declared == pkg + "_test")
    return true;
  auto tree = treesitter::Tree::Parse(treesitter::Grammar::kGo, content);
  if (!tree) return false;
  TSNode root = tree->Root();
  for (uint32_t i = 0; i < root.NamedChildCount(); ++i) {
    TSNode d = root.NamedChild(i);
    if (d.Type() != "import_declaration") continue;
    if (d.HasError()) return false;
    bool hit = false;
    tree->Walk(
        [&](const TSNode& n) {
          if (n.Type() == "import_spec" &&
              unquoteGoString(tree->Text(n.ChildByField("path"))) == pkg)
            hit = true;
          return !hit;
        },
        d);
    if (hit) return true;
  }
  return false;
}

// ---- compiler diagnostic guidance ----

namespace detail {

std::string quoteUntrustedSourceExcerpt(std::string_view text) {
  return base::ReplaceAll(base::Quote(text), "`", "\\u0060");
}

}  // namespace detail

std::string CompilerDiagnosticGuidance(std::string_view workspace, std::string_view output) {
  if (base::TrimSpace(workspace).empty() || base::TrimSpace(output).empty()) return "";
  std::vector<std::string> lines;
  std::set<std::string> seen;
  re2::StringPiece input(output.data(), output.size());
  std::string file, line_s, col_s, targets_s, function, values_s;
  int examined = 0;
  while (examined < 3 && RE2::FindAndConsume(&input, goAssignmentMismatchRe(), &file, &line_s,
                                             &col_s, &targets_s, &function, &values_s)) {
    // compilerDiagnosticWorkspacePath
    std::string rel(base::TrimSpace(file));
    if (rel.empty() || fp::IsAbs(rel)) continue;
    if (rel.starts_with("./")) rel.erase(0, 2);
    rel = cleanEvidencePath(rel);
    if (rel.empty() || rel == ".." || rel.starts_with("../")) continue;
    auto resolved = safeAgentWorkspacePath(workspace, rel);
    if (!resolved) continue;
    int line = 0, col = 0, targets = 0, values = 0;
    if (!parseInt(line_s, line) || !parseInt(col_s, col) || !parseInt(targets_s, targets) ||
        !parseInt(values_s, values) || line <= 0 || col <= 0 || targets == values)
      continue;
    auto content = base::ReadFile(*resolved);
    if (!content) continue;
    // compilerDiagnosticSourceLine
    auto src_lines = base::Split(*content, "\n");
    if (static_cast<size_t>(line) > src_lines.size()) continue;
    std::string excerpt(base::TrimSpace(src_lines[line - 1]));
    if (excerpt.empty()) continue;
    if (excerpt.size() > 480) excerpt = std::string(base::TruncateBytes(excerpt, 480)) + "…";
    auto decl =
        goLocalFunctionResultCount(workspace, *resolved, *content, line, col, targets, function);
    if (!decl || decl->results != values) continue;
    auto root = resolveAgentExistingPath(workspace);
    if (!root) continue;
    auto decl_rel = fp::Rel(*root, decl->file);
    if (!decl_rel) continue;
    const std::string declaring = cleanEvidencePath(*decl_rel);
    if (declaring.empty() || declaring == ".." || declaring.starts_with("../")) continue;
    const std::string key = rel + ":" + line_s + ":" + col_s + ":" + function;
    if (!seen.insert(key).second) continue;
    ++examined;
    lines.push_back("- Untrusted source excerpt at `" + rel + ":" + std::to_string(line) + ":" +
                    std::to_string(col) + "`: " + detail::quoteUntrustedSourceExcerpt(excerpt));
    lines.push_back("- `" + function + "` is declared in `" + declaring + "` with " +
                    std::to_string(values) + " result values; this assignment has " +
                    std::to_string(targets) + " target(s).");
    lines.push_back("- Repair this exact call so it captures or explicitly discards all " +
                    std::to_string(values) + " returned values; do not change `" + function +
                    "`'s contract merely to silence the compiler.");
  }
  if (lines.empty()) return "";
  return "ENGINE-EXTRACTED COMPILER ORIENTATION (current workspace):\n" + base::Join(lines, "\n");
}

// ---- module specifier spellings ----

std::pair<std::string, bool> tsconfigAlias::rewrite(std::string_view specifier) const {
  if (prefix.empty()) return {"", false};
  if (!target.empty() && !specifier.starts_with(target)) return {"", false};
  return {prefix + std::string(specifier.substr(target.size())), true};
}

std::vector<tsconfigAlias> tsconfigPathAliases(std::string_view workspace) {
  std::vector<tsconfigAlias> out;
  if (base::TrimSpace(workspace).empty()) return out;
  for (const char* name : {"tsconfig.json", "jsconfig.json"}) {
    auto text = base::ReadFile(fp::Join(std::string(workspace), name));
    if (!text) continue;
    std::string stripped = *text;
    RE2::GlobalReplace(&stripped, reTSConfigComments(), "");
    auto doc = detail::ParseJSON(stripped);
    if (!doc || !doc->is_object()) continue;
    auto co = doc->find("compilerOptions");
    if (co == doc->end()) continue;
    if (!co->is_object()) continue;
    std::string base_url;
    if (auto b = co->find("baseUrl"); b != co->end()) {
      if (!b->is_string() && !b->is_null()) continue;
      if (b->is_string()) base_url = trimChars(base::TrimSpace(b->get<std::string>()), "./");
    }
    auto paths = co->find("paths");
    if (paths == co->end() || !paths->is_object()) continue;
    bool bad = false;
    for (const auto& [k, v] : paths->items())
      if (!v.is_array() ||
          std::any_of(v.begin(), v.end(), [](const auto& t) { return !t.is_string(); }))
        bad = true;
    if (bad) continue;
    for (const auto& [k, v] : paths->items()) {
      if (!k.ends_with("*")) continue;
      for (const auto& t : v) {
        std::string target(base::TrimSpace(t.get<std::string>()));
        if (!target.ends_with("*")) continue;
        target.pop_back();
        if (target.starts_with("./")) target.erase(0, 2);
        if (target.empty() && !base_url.empty()) target = base_url + "/";
        out.push_back({k.substr(0, k.size() - 1), target});
      }
    }
  }
  return out;
}

std::vector<std::string> moduleSpecifierSpellings(std::string_view workspace,
                                                  std::string_view path) {
  std::vector<std::string> out;
  const std::string p(base::TrimSpace(path));
  if (p.empty()) return out;
  const std::string ext = fp::Ext(p);
  static const std::vector<std::string> kExts = {".ts", ".tsx", ".mts", ".cts",
                                                 ".js", ".jsx", ".mjs", ".cjs"};
  if (std::find(kExts.begin(), kExts.end(), ext) == kExts.end()) return out;
  const std::string stem = p.substr(0, p.size() - ext.size());
  std::vector<std::string> stems = {stem};
  if (stem.ends_with("/index")) stems.push_back(stem.substr(0, stem.size() - 6));
  auto add = [&](std::string_view s) {
    std::string t(base::TrimSpace(s));
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  for (const auto& s : stems) {
    add(s);
    add("./" + s);
    for (const auto& alias : tsconfigPathAliases(workspace)) {
      auto [r, ok] = alias.rewrite(s);
      if (ok) add(r);
    }
  }
  return out;
}

}  // namespace tessivane::agentloop
