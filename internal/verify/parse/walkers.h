// Shared pieces of the symbol walkers (package-private).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/parse/parse.h"

namespace tessivane::parse::detail {

using SymbolList = std::vector<std::shared_ptr<Symbol>>;

// One walker per language family; extract is stateless.
class langExtractor {
 public:
  virtual ~langExtractor() = default;
  virtual SymbolList extract(Node root, std::string_view source, std::string_view path) const = 0;
};

// Replaces the walker of every language while set (null restores them); for tests of the walker
// guard.
void setExtractorOverrideForTest(const langExtractor* e);

const langExtractor& goExtractor();
const langExtractor& pyExtractor();
const langExtractor& tsExtractor();
const langExtractor& genericExtractor();

struct Callees {
  std::vector<std::string> Names;
  std::optional<std::vector<std::string>> MethodOnly;
};

bool collapsedMethodCall(Node callee, std::string_view name);
std::optional<std::vector<std::string>> methodOnlyNames(const std::vector<std::string>& callees,
                                                        const std::vector<std::string>& collapsed);

Callees goCallees(Node decl, std::string_view source);
Callees pyCallees(Node fn, std::string_view source);
Callees tsCallees(Node n, std::string_view source);
Callees genericCallees(std::string_view lang, Node n, std::string_view source);

// An owner scope: an immutable list of names shared by the walk's branches; extending it makes a
// new list and never changes the one it came from.
class Scope {
 public:
  Scope() = default;
  Scope Extend(std::string name) const {
    Scope s;
    s.head_ = std::make_shared<const Link>(Link{std::move(name), head_});
    return s;
  }
  // The names, outermost first, followed by `name`, joined with `sep`.
  std::string Qualify(std::string_view name, std::string_view sep = ".") const;

 private:
  struct Link {
    std::string name;
    std::shared_ptr<const Link> parent;
  };
  std::shared_ptr<const Link> head_;
};

// The field child's text (empty when absent).
inline std::string fieldText(Node n, const char* field, std::string_view source) {
  return NodeText(n.ChildByField(field), source);
}

// Whether `n` is a chain of `member` nodes, each reading its `object` field, that ends in a plain
// identifier (Go's selector_expression/operand, Python's attribute/object).
inline bool isSimpleChain(Node n, std::string_view member, const char* object) {
  while (n.Type() == member) n = n.ChildByField(object);
  return n.Type() == "identifier";
}

// The dotted text of such a chain: the innermost object's text, then each `property` field's text.
inline std::string renderChain(Node n, std::string_view source, std::string_view member,
                               const char* object, const char* property) {
  std::vector<std::string> props;
  while (n.Type() == member) {
    props.push_back(fieldText(n, property, source));
    n = n.ChildByField(object);
  }
  std::string out = NodeText(n, source);
  for (auto it = props.rbegin(); it != props.rend(); ++it) out += "." + *it;
  return out;
}

}  // namespace tessivane::parse::detail
