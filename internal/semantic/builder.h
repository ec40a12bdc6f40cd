// Shared pieces of the language builders: line index, node paths, binding keys, scopes, the
// recording of dependencies and the assembly of environments. Walks run on an explicit task
// stack, so deep syntax cannot exhaust the native stack.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/core/semantic.h"
#include "internal/semantic/semantic.h"
#include "internal/treesitterlang/treesitterlang.h"
#include "internal/verify/astmirror/astmirror.h"

namespace tessivane::semantic::detail {

using astmirror::Node;

// Nesting beyond this many walk levels is not examined.
inline constexpr int kMaxWalkDepth = 512;

struct lineIndex {
  std::vector<uint32_t> starts;
  std::pair<int64_t, int64_t> at(uint32_t offset) const;
};
lineIndex newLineIndex(std::string_view source);
core::SemanticSpan spanOf(const lineIndex& lines, const Node* node);

bool isStructuralTrivia(const Node* node);

struct nodePathCache {
  std::unordered_map<const Node*, std::string> paths;
  std::unordered_map<const Node*, std::unordered_map<const Node*, int>> indices;
  std::string path(const Node* node);
  int structuralIndex(const Node* parent, const Node* child);
};

std::string nodeText(std::string_view source, const Node* node);
std::string trimmed(std::string_view s);
const Node* field(const Node* node, std::string_view name);
// Whether `node` is the first child of its parent in field `name`.
bool isFieldChild(const Node* node, std::string_view name);
std::vector<const Node*> namedChildren(const Node* node);

std::string bindingKey(const core::SemanticFile& file, nodePathCache& paths, const Node* node,
                       std::string_view name, std::string_view kind);
core::DeclarationRef syntaxImportDeclaration(const core::ImportBinding& binding,
                                             const core::SemanticSpan& span);
std::string dependencyKey(const core::FunctionDependency& dep);

struct scope;
struct binding {
  core::SemanticBinding semantic;
  std::string origin;
  std::string resolved;
  scope* holder = nullptr;
};
struct scope {
  scope* parent = nullptr;
  scope* function = nullptr;
  std::map<std::string, binding> bindings;
  // Names listed by `global` and `nonlocal` statements (Python functions only).
  std::set<std::string> globals;
  std::set<std::string> nonlocal;
};

using depSet = std::map<std::string, core::FunctionDependency>;
using depList = std::vector<core::FunctionDependency>;

// A LIFO stack of deferred steps. A step that must run after others pushes itself first.
class taskStack {
 public:
  void push(std::function<void()> task) { tasks_.push_back(std::move(task)); }
  void run() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.back());
      tasks_.pop_back();
      task();
    }
  }

 private:
  std::vector<std::function<void()>> tasks_;
};

struct builderContext {
  core::SemanticFile& file;
  std::string_view source;
  const treesitterlang::Descriptor& descriptor;
  ImportResolver* resolver = nullptr;
  std::unordered_set<const Node*> processed;
  nodePathCache paths;
  lineIndex lines;
  std::deque<scope> scopes;
  taskStack tasks;

  builderContext(core::SemanticFile& f, std::string_view src, const treesitterlang::Descriptor& d,
                 ImportResolver* r)
      : file(f), source(src), descriptor(d), resolver(r), lines(newLineIndex(src)) {}

  std::string text(const Node* node) const { return nodeText(source, node); }
  scope* newScope(scope* parent, scope* function);
  scope* newFunctionScope(scope* parent);

  // A declared name; nothing for an empty name. Returns whether a binding was made.
  bool declare(scope* s, const Node* nameNode, std::string_view name, std::string_view kind,
               std::string_view ns, std::string_view origin, std::string_view declaredType);
  // An import; `keyNode` names the binding key's node path, `spanNode` the declaration span.
  void declareImport(scope* s, const core::ImportBinding& ib, const Node* keyNode,
                     const Node* spanNode, std::string_view ns);
  // Records a use of `name` found as `found` (may be null) from the function `fn`.
  void record(const binding* found, std::string_view name, std::string_view usage, const scope* fn,
              depSet& deps);
  // The first scope from `s` outwards that binds `name`.
  const binding* lookup(const scope* s, const std::string& name) const;
  // Sorted dependencies of a finished function, appended as its environment.
  depList assemble(const Node* fnNode, const depSet& deps);
};

// Merges a nested function's dependencies, passing on only those from outside every function.
void mergeOuterDependencies(const depList& child, depSet& into);

void buildGo(builderContext& c, const Node* root);
void buildPython(builderContext& c, const Node* root);
void buildJavaScript(builderContext& c, const Node* root);

}  // namespace tessivane::semantic::detail
