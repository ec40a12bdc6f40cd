#include "internal/semantic/semantic.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/semantic/builder.h"
#include "internal/treesitter/treesitter.h"

namespace tessivane::semantic {

namespace detail {

namespace {
constexpr char kUnitSeparator = '\x1f';
}  // namespace

std::pair<int64_t, int64_t> lineIndex::at(uint32_t offset) const {
  if (starts.empty()) return {1, 1};
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  size_t i = it == starts.begin() ? 0 : static_cast<size_t>(it - starts.begin()) - 1;
  return {static_cast<int64_t>(i) + 1, static_cast<int64_t>(offset) - starts[i] + 1};
}

lineIndex newLineIndex(std::string_view source) {
  lineIndex idx;
  idx.starts.push_back(0);
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\n') idx.starts.push_back(static_cast<uint32_t>(i + 1));
  }
  return idx;
}

core::SemanticSpan spanOf(const lineIndex& lines, const Node* node) {
  if (node == nullptr) return {};
  core::SemanticSpan s;
  s.StartByte = node->Start;
  s.EndByte = node->End;
  std::tie(s.StartLine, s.StartCol) = lines.at(node->Start);
  std::tie(s.EndLine, s.EndCol) = lines.at(node->End);
  return s;
}

bool isStructuralTrivia(const Node* node) {
  if (node == nullptr) return true;
  std::string t = base::ToLower(node->Type);
  return t.find("comment") != std::string::npos || t == "hash_bang_line";
}

int nodePathCache::structuralIndex(const Node* parent, const Node* child) {
  if (isStructuralTrivia(child)) return -1;
  auto it = indices.find(parent);
  if (it == indices.end()) {
    std::unordered_map<const Node*, int> m;
    int next = 0;
    for (const auto& c : parent->Children) {
      if (isStructuralTrivia(c.get())) continue;
      m[c.get()] = next++;
    }
    it = indices.emplace(parent, std::move(m)).first;
  }
  auto found = it->second.find(child);
  return found == it->second.end() ? -1 : found->second;
}

std::string nodePathCache::path(const Node* node) {
  if (node == nullptr) return "missing";
  // Up to the nearest cached ancestor (or the root), then down again caching each path.
  std::vector<const Node*> chain;
  const Node* n = node;
  std::string base;
  while (true) {
    auto it = paths.find(n);
    if (it != paths.end()) {
      base = it->second;
      break;
    }
    if (n->Parent == nullptr) {
      base = "root:" + n->Type;
      paths.emplace(n, base);
      break;
    }
    chain.push_back(n);
    n = n->Parent;
  }
  for (auto i = chain.rbegin(); i != chain.rend(); ++i) {
    const Node* c = *i;
    base += "/" + c->Type + "[" + std::to_string(structuralIndex(c->Parent, c)) + "]";
    paths.emplace(c, base);
  }
  return base;
}

std::string nodeText(std::string_view source, const Node* node) {
  if (node == nullptr || node->End < node->Start || node->End > source.size()) return "";
  return std::string(source.substr(node->Start, node->End - node->Start));
}

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

const Node* field(const Node* node, std::string_view name) {
  return node == nullptr ? nullptr : node->ChildByField(name);
}

bool isFieldChild(const Node* node, std::string_view name) {
  return node != nullptr && node->Parent != nullptr && node->Parent->ChildByField(name) == node;
}

std::vector<const Node*> namedChildren(const Node* node) {
  std::vector<const Node*> out;
  if (node == nullptr) return out;
  for (const auto& c : node->Children) {
    if (c->Named) out.push_back(c.get());
  }
  return out;
}

std::string bindingKey(const core::SemanticFile& file, nodePathCache& paths, const Node* node,
                       std::string_view name, std::string_view kind) {
  return "binding:" + file.Language + ":" + file.FilePath + ":" + std::string(kind) + ":" +
         trimmed(name) + ":" + paths.path(node);
}

core::DeclarationRef syntaxImportDeclaration(const core::ImportBinding& binding,
                                             const core::SemanticSpan& span) {
  core::DeclarationRef d;
  d.TargetKey = "module:" + trimmed(binding.Source) + "#" + trimmed(binding.ImportedName);
  d.Span = span;
  return d;
}

std::string dependencyKey(const core::FunctionDependency& dep) {
  std::string k;
  for (const std::string* part :
       {&dep.LocalName, &dep.Namespace, &dep.Usage, &dep.Origin, &dep.Resolution,
        &dep.Declaration.TargetKey, &dep.Declaration.DeclaredLanguage}) {
    if (!k.empty() || part != &dep.LocalName) k.push_back(kUnitSeparator);
    k += *part;
  }
  return k;
}

scope* builderContext::newScope(scope* parent, scope* function) {
  scopes.push_back(scope{});
  scope* s = &scopes.back();
  s->parent = parent;
  s->function = function;
  return s;
}

scope* builderContext::newFunctionScope(scope* parent) {
  scope* s = newScope(parent, nullptr);
  s->function = s;
  return s;
}

bool builderContext::declare(scope* s, const Node* nameNode, std::string_view name,
                             std::string_view kind, std::string_view ns, std::string_view origin,
                             std::string_view declaredType) {
  if (name.empty()) return false;
  core::SemanticBinding b;
  b.Key = bindingKey(file, paths, nameNode, name, kind);
  b.Name = std::string(name);
  b.Namespace = std::string(ns);
  b.Kind = std::string(kind);
  b.Declaration.TargetKey = b.Key;
  b.Declaration.FilePath = file.FilePath;
  b.Declaration.DeclaredLanguage = file.Language;
  b.Declaration.Span = spanOf(lines, nameNode);
  b.DeclaredType = std::string(declaredType);
  s->bindings[std::string(name)] = binding{b, std::string(origin), "lexical", s};
  file.Bindings.push_back(std::move(b));
  return true;
}

void builderContext::declareImport(scope* s, const core::ImportBinding& ib, const Node* keyNode,
                                   const Node* spanNode, std::string_view ns) {
  if (ib.LocalName.empty()) return;
  core::DeclarationRef decl = syntaxImportDeclaration(ib, spanOf(lines, spanNode));
  std::string resolution = "import_declared";
  if (trimmed(ib.Kind) == "package_ambiguous") {
    resolution = "ambiguous";
  } else if (resolver != nullptr) {
    auto [ref, found] = resolver->ResolveImport(file.FilePath, file.Language, ib);
    if (found) {
      decl = std::move(ref);
      resolution = "module_resolved";
    }
  }
  core::SemanticBinding b;
  b.Key = bindingKey(file, paths, keyNode, ib.LocalName, "import");
  b.Name = ib.LocalName;
  b.Namespace = std::string(ns);
  b.Kind = "import";
  b.Declaration = std::move(decl);
  b.Import = ib;
  s->bindings[ib.LocalName] = binding{b, "import", resolution, s};
  file.Bindings.push_back(std::move(b));
}

const binding* builderContext::lookup(const scope* s, const std::string& name) const {
  for (; s != nullptr; s = s->parent) {
    auto it = s->bindings.find(name);
    if (it != s->bindings.end()) return &it->second;
  }
  return nullptr;
}

void builderContext::record(const binding* found, std::string_view name, std::string_view usage,
                            const scope* fn, depSet& deps) {
  if (found == nullptr || found->holder->function == fn) return;
  core::FunctionDependency d;
  d.LocalName = std::string(name);
  d.Namespace = found->semantic.Namespace;
  d.Usage = std::string(usage);
  d.Origin = found->origin;
  if (found->holder->function != nullptr && d.Origin != "import") d.Origin = "enclosing";
  d.Resolution = found->resolved;
  d.Declaration = found->semantic.Declaration;
  d.Type.DeclaredSyntax = found->semantic.DeclaredType;
  deps[dependencyKey(d)] = std::move(d);
}

depList builderContext::assemble(const Node* fnNode, const depSet& deps) {
  core::FunctionEnvironment env;
  env.OwnerKey = OwnerKey(file.FilePath, file.Language, fnNode->Start, fnNode->End);
  for (const auto& [key, dep] : deps) env.Dependencies.push_back(dep);
  depList out = env.Dependencies;
  file.Functions.push_back(std::move(env));
  return out;
}

void mergeOuterDependencies(const depList& child, depSet& into) {
  for (const auto& d : child) {
    if (d.Origin == "import" || d.Origin == "module" || d.Origin == "package" ||
        d.Origin == "external") {
      into[dependencyKey(d)] = d;
    }
  }
}

}  // namespace detail

using detail::Node;

std::string SourceFingerprint(std::string_view source) {
  return base::Sha256Hex(source);
}

std::string OwnerKey(std::string_view path, std::string_view language, int64_t startByte,
                     int64_t endByte) {
  std::string p = detail::trimmed(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t start = 0;
  while (p.compare(start, 2, "./") == 0) start += 2;
  return "function:" + detail::trimmed(language) + ":" + p.substr(start) + ":" +
         std::to_string(startByte) + ":" + std::to_string(endByte);
}

core::SemanticFile Build(std::string_view path, std::string_view source,
                         const astmirror::Node* root, ImportResolver* resolver,
                         const treesitterlang::Descriptor& descriptor) {
  core::SemanticFile file;
  file.SchemaVersion = 1;
  file.AdapterVersion = std::string(kAdapterVersionPrefix) +
                        (descriptor.ScopeAdapter.empty() ? "generic" : descriptor.ScopeAdapter);
  file.FilePath = std::string(path);
  file.Language = descriptor.SourceLanguage;
  file.SourceFingerprint = SourceFingerprint(source);
  if (auto* hasher = dynamic_cast<ResolutionConfigHasher*>(resolver)) {
    file.ResolutionConfigHash = detail::trimmed(hasher->ResolutionConfigHash());
  }
  if (root != nullptr) {
    detail::builderContext c(file, source, descriptor, resolver);
    if (descriptor.ScopeAdapter == "go") {
      detail::buildGo(c, root);
    } else if (descriptor.ScopeAdapter == "python") {
      detail::buildPython(c, root);
    } else if (descriptor.ScopeAdapter == "javascript") {
      detail::buildJavaScript(c, root);
    }
  }
  core::FinalizeSemanticFile(&file);
  return file;
}

std::pair<core::FunctionEnvironment, bool> EnvironmentFor(const core::SemanticFile& file,
                                                          int64_t startByte, int64_t endByte) {
  const std::string key = OwnerKey(file.FilePath, file.Language, startByte, endByte);
  for (const auto& env : file.Functions) {
    if (env.OwnerKey == key) return {env, true};
  }
  return {core::FunctionEnvironment{}, false};
}

namespace {

bool isFunctionValue(std::string_view t) {
  return t == "function" || t == "arrow_function" || t == "function_expression" ||
         t == "generator_function" || t == "method_definition" || t == "function_declaration" ||
         t == "generator_function_declaration";
}

// Depth-first, parent before children, descending through named children only.
const Node* findFunctionNodeByName(const Node* root, std::string_view source,
                                   std::string_view name) {
  std::vector<std::pair<const Node*, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    const std::string& t = n->Type;
    if (t == "function_declaration" || t == "function_definition" || t == "method_declaration" ||
        t == "method_definition" || t == "generator_function_declaration") {
      if (detail::nodeText(source, n->ChildByField("name")) == name) return n;
    } else if (t == "variable_declarator") {
      const Node* value = n->ChildByField("value");
      if (detail::nodeText(source, n->ChildByField("name")) == name && value != nullptr &&
          isFunctionValue(value->Type)) {
        return value;
      }
    }
    if (depth >= detail::kMaxWalkDepth) continue;
    auto kids = detail::namedChildren(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
  }
  return nullptr;
}

}  // namespace

std::pair<core::FunctionEnvironment, bool> EnvironmentByFunctionName(std::string_view path,
                                                                     std::string_view source,
                                                                     std::string_view name) {
  const std::string want = detail::trimmed(name);
  if (want.empty() || source.empty()) return {{}, false};
  auto [descriptor, ok] = treesitterlang::ForPath(path);
  if (!ok || descriptor.Grammar == nullptr) return {{}, false};
  auto tree = treesitter::Tree::Parse(descriptor.Grammar(), source);
  if (!tree) return {{}, false};
  auto mirror = astmirror::Build(tree->Root());
  if (!mirror) return {{}, false};
  const Node* fn = findFunctionNodeByName(mirror.get(), source, want);
  if (fn == nullptr) return {{}, false};
  core::SemanticFile file = Build(path, source, mirror.get(), nullptr, descriptor);
  return EnvironmentFor(file, fn->Start, fn->End);
}

bool RelinkImports(core::SemanticFile* file, ImportResolver* resolver) {
  if (file == nullptr || resolver == nullptr) return false;
  bool changed = false;
  if (auto* hasher = dynamic_cast<ResolutionConfigHasher*>(resolver)) {
    std::string h = detail::trimmed(hasher->ResolutionConfigHash());
    if (h != file->ResolutionConfigHash) {
      file->ResolutionConfigHash = std::move(h);
      changed = true;
    }
  }
  struct importLink {
    core::DeclarationRef ref;
    std::string resolution;
  };
  std::map<std::string, importLink> links;
  for (auto& b : file->Bindings) {
    if (b.Kind != "import" || !b.Import) continue;
    const core::ImportBinding& ib = *b.Import;
    core::DeclarationRef decl = detail::syntaxImportDeclaration(ib, {});
    std::string resolution = "import_declared";
    if (detail::trimmed(ib.Kind) == "package_ambiguous") {
      resolution = "ambiguous";
    } else {
      auto [ref, found] = resolver->ResolveImport(file->FilePath, file->Language, ib);
      if (found && !detail::trimmed(ref.TargetKey).empty()) {
        decl = std::move(ref);
        resolution = "module_resolved";
      }
    }
    if (!(decl == b.Declaration)) {
      b.Declaration = decl;
      changed = true;
    }
    links[detail::trimmed(ib.LocalName) + '\x1f' + ib.Namespace] = {decl, resolution};
  }
  for (auto& env : file->Functions) {
    for (auto& d : env.Dependencies) {
      if (d.Origin != "import") continue;
      auto it = links.find(detail::trimmed(d.LocalName) + '\x1f' + d.Namespace);
      if (it == links.end()) continue;
      if (!(d.Declaration == it->second.ref) || d.Resolution != it->second.resolution) {
        d.Declaration = it->second.ref;
        d.Resolution = it->second.resolution;
        changed = true;
      }
    }
  }
  core::FinalizeSemanticFile(file);
  return changed;
}

}  // namespace tessivane::semantic
