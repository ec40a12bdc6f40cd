#include "internal/agentloop/go_symbols.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/agentloop/protected_files.h"
#include "internal/agentloop/workspace_files.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/treesitter/treesitter.h"

namespace tessivane::agentloop {

namespace {

constexpr size_t kPromptSymbolLines = 96;
constexpr size_t kRejectionItems = 6;
constexpr size_t kOccupiedListed = 40;

bool isGoFile(std::string_view path) {
  return base::EqualFold(base::filepath::Ext(path), ".go");
}

std::string joinComma(const std::vector<std::string>& v) {
  return base::Join(std::span<const std::string>(v), ", ");
}

void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The names in the "name" field of a var or const spec.
void specNames(const treesitter::Tree& tree, const treesitter::Node& spec,
               std::vector<std::string>& out) {
  for (uint32_t i = 0; i < spec.ChildCount(); ++i) {
    if (spec.FieldNameOfChild(i) != "name") continue;
    treesitter::Node c = spec.Child(i);
    if (c.Type() == "identifier") out.emplace_back(tree.Text(c));
  }
}

}  // namespace

void sortGoSymbols(std::vector<goSymbol>& symbols) {
  std::stable_sort(symbols.begin(), symbols.end(), [](const goSymbol& a, const goSymbol& b) {
    return std::tie(a.Directory, a.Package, a.Name, a.Path, a.Proposed) <
           std::tie(b.Directory, b.Package, b.Name, b.Path, b.Proposed);
  });
}

std::pair<std::vector<goSymbol>, bool> parseGoSymbols(std::string_view rel, std::string_view source,
                                                      bool proposed) {
  auto tree = treesitter::Tree::Parse(treesitter::Grammar::kGo, source);
  if (!tree) return {{}, false};
  treesitter::Node root = tree->Root();
  std::string pkg;
  for (uint32_t i = 0; i < root.NamedChildCount() && pkg.empty(); ++i) {
    treesitter::Node c = root.NamedChild(i);
    if (c.Type() != "package_clause") continue;
    for (uint32_t j = 0; j < c.NamedChildCount(); ++j)
      if (c.NamedChild(j).Type() == "package_identifier") pkg = tree->Text(c.NamedChild(j));
  }
  if (pkg.empty()) return {{}, false};
  std::string path = base::filepath::Clean(rel);
  std::string dir = base::filepath::Dir(path);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < root.NamedChildCount(); ++i) {
    treesitter::Node d = root.NamedChild(i);
    std::string_view type = d.Type();
    if (type == "function_declaration") {
      treesitter::Node n = d.ChildByField("name");
      if (!n.IsNull()) names.emplace_back(tree->Text(n));
    } else if (type == "type_declaration") {
      for (uint32_t j = 0; j < d.NamedChildCount(); ++j) {
        treesitter::Node n = d.NamedChild(j).ChildByField("name");
        if (!n.IsNull()) names.emplace_back(tree->Text(n));
      }
    } else if (type == "var_declaration" || type == "const_declaration") {
      for (uint32_t j = 0; j < d.NamedChildCount(); ++j) {
        treesitter::Node s = d.NamedChild(j);
        if (s.Type() == "var_spec_list") {
          for (uint32_t k = 0; k < s.NamedChildCount(); ++k)
            specNames(*tree, s.NamedChild(k), names);
        } else {
          specNames(*tree, s, names);
        }
      }
    }
  }
  std::vector<goSymbol> out;
  for (auto& n : names) {
    if (n.empty() || n == "_" || n == "init") continue;
    out.push_back({std::move(n), pkg, dir, path, proposed});
  }
  sortGoSymbols(out);
  return {std::move(out), !root.HasError()};
}

goWorkspaceSymbols collectGoWorkspaceSymbols(std::string_view root) {
  goWorkspaceSymbols out;
  if (base::TrimSpace(root).empty()) return out;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return out;
  std::vector<std::string> paths;
  walkWorkspace(*r, true, [&](const std::string& rel, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && isGoFile(rel))
      paths.push_back(base::filepath::Clean(rel));
    return WalkStep::kContinue;
  });
  std::sort(paths.begin(), paths.end());
  out.Files = static_cast<int>(paths.size());
  for (const auto& p : paths) {
    auto content = readFileAt(*r, p, kMaxScannedSourceBytes);
    if (!content) {
      out.Partial.push_back(p);
      continue;
    }
    auto [symbols, complete] = parseGoSymbols(p, *content, false);
    if (!complete) out.Partial.push_back(p);
    for (auto& s : symbols) out.Symbols.push_back(std::move(s));
  }
  sortGoSymbols(out.Symbols);
  sortUnique(out.Partial);
  return out;
}

std::optional<std::map<std::string, FileBlock>> finalProposedGoBlocks(std::string_view root,
                                                                      std::string_view reply) {
  if (base::TrimSpace(root).empty()) return std::nullopt;
  auto blocks = ParseFileBlocks(reply);
  if (blocks.empty()) return std::nullopt;
  std::string absRoot;
  if (auto a = base::filepath::Abs(root))
    absRoot = *a;
  else
    absRoot = std::string(root);
  bool hasWorkspaceDir = base::IsDir(base::filepath::Join(absRoot, std::string("workspace")));
  std::map<std::string, FileBlock> out;
  for (auto& b : blocks) {
    auto rel = resolveWorkspaceRel(absRoot, b.Path);
    if (!rel) continue;
    std::string p = *rel;
    if (!hasWorkspaceDir) {
      while (base::HasPrefix(p, "workspace/")) p = p.substr(10);
      if (p.empty() || p == "workspace") continue;
    }
    p = base::filepath::Clean(p);
    if (!isGoFile(p)) continue;
    b.Path = p;
    out[p] = std::move(b);
  }
  return out;
}

std::vector<goSymbolCollision> findGoSymbolCollisions(const std::vector<goSymbol>& merged) {
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<const goSymbol*>> groups;
  for (const auto& s : merged) groups[{s.Directory, s.Package, s.Name}].push_back(&s);
  std::vector<goSymbolCollision> out;
  for (const auto& [key, group] : groups) {
    if (group.size() < 2) continue;
    goSymbolCollision c{std::get<2>(key), std::get<1>(key), std::get<0>(key), {}, {}};
    for (const goSymbol* s : group) {
      c.Paths.push_back(s->Path);
      if (s->Proposed) c.ProposedPaths.push_back(s->Path);
    }
    sortUnique(c.Paths);
    sortUnique(c.ProposedPaths);
    if (c.ProposedPaths.empty() || c.Paths.size() < 2) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, std::vector<std::string>> occupiedPackageNames(
    const std::vector<goSymbol>& merged, const std::vector<goSymbolCollision>& collisions) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& c : collisions) {
    std::string key = c.Directory + std::string(1, '\0') + c.Package;
    if (out.contains(key)) continue;
    std::vector<std::string> names;
    for (const auto& s : merged)
      if (!s.Proposed && s.Directory == c.Directory && s.Package == c.Package)
        names.push_back(s.Name);
    sortUnique(names);
    out[key] = std::move(names);
  }
  return out;
}

std::string collisionFreeRename(std::string_view name, const std::vector<std::string>& occupied) {
  if (name.empty()) return "";
  std::vector<std::string> candidates;
  if (name[0] >= 'a' && name[0] <= 'z') {
    std::string up(name);
    up[0] = static_cast<char>(up[0] - 'a' + 'A');
    candidates.push_back(up);
  }
  for (const char* suffix : {"Impl", "Helper", "Fn", "2"})
    candidates.push_back(std::string(name) + suffix);
  for (const auto& c : candidates)
    if (std::find(occupied.begin(), occupied.end(), c) == occupied.end()) return c;
  return "";
}

std::pair<goPatchSymbolInventory, bool> inspectGoPatchSymbols(std::string_view root,
                                                              std::string_view reply) {
  goPatchSymbolInventory inv;
  auto proposed = finalProposedGoBlocks(root, reply);
  if (!proposed || proposed->empty()) return {inv, false};
  for (const auto& [path, block] : *proposed) inv.ProposedFiles.push_back(path);
  auto ws = collectGoWorkspaceSymbols(root);
  inv.ScannedFiles = ws.Files;
  inv.Complete = ws.Partial.empty();
  std::vector<std::string> partial = ws.Partial;
  std::vector<goSymbol> merged;
  for (auto& s : ws.Symbols)
    if (!proposed->contains(s.Path)) merged.push_back(std::move(s));
  for (const auto& [path, block] : *proposed) {
    if (block.Delete) continue;
    auto [symbols, complete] = parseGoSymbols(path, block.Content, true);
    if (!complete) {
      partial.push_back(path);
      inv.Complete = false;
    }
    for (auto& s : symbols) merged.push_back(std::move(s));
  }
  sortGoSymbols(merged);
  inv.SymbolCount = static_cast<int>(merged.size());
  inv.Collisions = findGoSymbolCollisions(merged);
  if (!inv.Collisions.empty()) inv.OccupiedByPackage = occupiedPackageNames(merged, inv.Collisions);
  sortUnique(partial);
  inv.PartialFiles = std::move(partial);
  inv.Supported = true;
  return {inv, true};
}

std::string symbolInventoryFailureDetail(const goPatchSymbolInventory& inv) {
  std::vector<std::string> items;
  for (size_t i = 0; i < inv.Collisions.size() && i < kRejectionItems; ++i) {
    const auto& c = inv.Collisions[i];
    items.push_back(c.Name + " in package " + c.Package + " (" + joinComma(c.Paths) + ")");
  }
  if (inv.Collisions.size() > kRejectionItems)
    items.push_back("\u2026 (" + std::to_string(inv.Collisions.size() - kRejectionItems) +
                    " additional collisions)");
  std::string out =
      "symbol inventory rejected patch before write: duplicate package-level identifier(s): " +
      base::Join(std::span<const std::string>(items), "; ") +
      ". Rename the duplicate YOUR patch introduces to a distinct package-level identifier (for "
      "example an exported variant like Todo, or a descriptive name like todoRecord); never edit "
      "a read-only or pre-existing file to clear the collision.";
  for (const auto& c : inv.Collisions) {
    std::vector<std::string> occupied;
    auto it = inv.OccupiedByPackage.find(c.Directory + std::string(1, '\0') + c.Package);
    if (it != inv.OccupiedByPackage.end()) occupied = it->second;
    std::string existingTest;
    if (!c.ProposedPaths.empty()) {
      for (const auto& p : c.Paths) {
        bool isProposed =
            std::find(c.ProposedPaths.begin(), c.ProposedPaths.end(), p) != c.ProposedPaths.end();
        if (!isProposed && isTestPath(p)) {
          existingTest = p;
          break;
        }
      }
    }
    if (!existingTest.empty()) {
      out += " " + c.Name + " is already declared by the pre-existing " + existingTest +
             " \u2014 do NOT define it in your patch at all: the existing file already provides "
             "it and your duplicate only shadows it. Remove every declaration of " +
             c.Name +
             " from your patch and implement only what the locked contract requires in "
             "your own files.";
    } else if (std::string rename = collisionFreeRename(c.Name, occupied); !rename.empty()) {
      out += " A verified collision-free rename is available: " + c.Name + " -> " + rename + ".";
    }
    if (!occupied.empty()) {
      std::vector<std::string> shown(occupied.begin(),
                                     occupied.begin() + std::min(occupied.size(), kOccupiedListed));
      out += " Package " + c.Package + " already declares: " + joinComma(shown) + ".";
      if (occupied.size() > kOccupiedListed)
        out += " (and " + std::to_string(occupied.size() - kOccupiedListed) + " more)";
    }
  }
  return out;
}

std::string goSymbolInventoryPrompt(std::string_view root,
                                    const std::vector<std::string>& approved) {
  std::set<std::string> folders;
  for (const auto& a : approved) {
    std::string p = base::filepath::Clean(base::TrimSpace(a));
    if (isGoFile(p)) folders.insert(base::filepath::Dir(p));
  }
  if (folders.empty()) return "";
  auto ws = collectGoWorkspaceSymbols(root);
  if (ws.Symbols.empty() && ws.Partial.empty()) return "";
  std::vector<goSymbol> shown;
  for (const auto& s : ws.Symbols)
    if (folders.contains(s.Directory)) shown.push_back(s);
  if (shown.empty() && ws.Partial.empty()) return "";
  std::string out =
      "## ENGINE-EXTRACTED PACKAGE SYMBOL INVENTORY\n\nBefore writing, preserve these existing "
      "package-level names. Do not introduce or rename a top-level symbol to one of them; the "
      "engine rejects collisions before applying a patch.\n";
  for (size_t i = 0; i < shown.size(); ++i) {
    if (i == kPromptSymbolLines) {
      out += "- \u2026 (" + std::to_string(shown.size() - i) + " additional symbols omitted)\n";
      break;
    }
    out += "- package " + shown[i].Package + ": " + shown[i].Name + " (" + shown[i].Path + ")\n";
  }
  if (!ws.Partial.empty())
    out += "Some existing Go files could only be partially parsed: " + joinComma(ws.Partial) +
           ". The engine will compile after each accepted patch.\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

nlohmann::ordered_json ToJSON(const goPatchSymbolInventory& inv) {
  nlohmann::ordered_json collisions = nlohmann::ordered_json::array();
  for (const auto& c : inv.Collisions)
    collisions.push_back(base::Obj()
                             .Field("name", c.Name)
                             .Field("package", c.Package)
                             .Field("directory", c.Directory)
                             .Field("paths", c.Paths)
                             .FieldOmitEmpty("proposed_paths", c.ProposedPaths)
                             .Build());
  nlohmann::ordered_json occupied = nlohmann::ordered_json::object();
  for (const auto& [k, v] : inv.OccupiedByPackage) occupied[k] = v;
  return base::Obj()
      .Field("supported", inv.Supported)
      .Field("complete", inv.Complete)
      .Field("scanned_files", inv.ScannedFiles)
      .FieldOmitEmpty("proposed_files", inv.ProposedFiles)
      .Field("symbol_count", inv.SymbolCount)
      .FieldOmitEmpty("partial_files", inv.PartialFiles)
      .FieldOmitEmpty("collisions", collisions)
      .FieldOmitEmpty("occupied_by_package", occupied)
      .Build();
}

}  // namespace tessivane::agentloop
