// Call sites of one function: every call the body makes, with its line, the origin of each
// argument, its receiver, the guard in force where it stands, and whether its result is awaited
// and checked. One binding scan of the body comes first; every site then reads its facts.
#include <algorithm>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/verify/extract/internal.h"
#include "internal/verify/extract/passing.h"
#include "internal/verify/extract/perfwalk.h"

namespace tessivane::extract::detail {

// Mutating method names of the languages the family table of mutating methods has no entry for.
const FamilyTable& mutatingMethods() {
  static const FamilyTable t = {
      {"js",
       {"push", "pop", "splice", "shift", "unshift", "sort", "fill", "reverse", "copyWithin", "set",
        "add", "delete", "clear"}},
      {"py",
       {"append", "extend", "insert", "remove", "pop", "clear", "update", "add", "discard", "sort",
        "reverse", "popitem", "setdefault"}},
  };
  return t;
}

const Node* unwrapOnce(const Node* n) {
  if (n == nullptr) return nullptr;
  const std::string& k = n->Type;
  if (k == "type_assertion") return n->Children.empty() ? nullptr : n->Children.back().get();
  if (k == "as_expression" || k == "satisfies_expression") {
    if (const Node* c = firstNamed(n)) return c;
    return n->Children.empty() ? nullptr : n->Children.front().get();
  }
  if (k == "parenthesized_expression" || k == "await_expression" || k == "await" ||
      k == "try_expression" || k == "non_null_expression")
    return firstNamed(n);
  return nullptr;
}

const Node* unwrapFully(const Node* n) {
  if (n == nullptr) return nullptr;
  while (const Node* inner = unwrapOnce(n)) n = inner;
  return n;
}

const Node* chainRoot(const Node* n) {
  while (n != nullptr) {
    const std::string& k = n->Type;
    if (k == "attribute" || k == "member_expression" || k == "subscript_expression") {
      n = n->ChildByField("object");
    } else if (k == "subscript") {
      n = n->ChildByField("value");
    } else if (k == "selector_expression" || k == "index_expression" || k == "deref_expression") {
      n = n->ChildByField("operand");
    } else if (k == "parenthesized_expression" || k == "non_null_expression" ||
               k == "as_expression") {
      const Node* u = unwrapFully(n);
      if (u == nullptr || u->Type == "parenthesized_expression" ||
          u->Type == "non_null_expression" || u->Type == "as_expression")
        return nullptr;
      n = u;
    } else {
      return n;
    }
  }
  return nullptr;
}

std::string compactDetail(std::string_view t, size_t limit) {
  std::string s;
  for (auto f : base::Fields(t)) s += f;
  if (s.size() <= limit) return s;
  return s.substr(0, limit - 1) + "\u2026";
}

namespace {

// Origins resolved through locals, and the exits and guards of nested statements, are followed
// no deeper than this; past it a name counts as a plain local and a statement as not leaving.
constexpr int kMaxFollowDepth = 512;

constexpr size_t kDetailLimit = 40;
constexpr size_t kLongCallLimit = 200;
constexpr size_t kGuardLimit = 160;

bool isLang(std::string_view lang) {
  return lang == "go" || lang == "py" || lang == "js" || lang == "java" || lang == "kotlin" ||
         lang == "rust" || lang == "cpp" || lang == "c";
}

std::string noSpace(std::string_view t) {
  std::string s;
  for (auto f : base::Fields(t)) s += f;
  return s;
}

std::string collapse(std::string_view t) {
  auto f = base::Fields(t);
  return base::Join(f, " ");
}

const Node* withoutParens(const Node* n) {
  while (n != nullptr && n->Type == "parenthesized_expression") n = firstNamed(n);
  return n;
}

const Node* conditionOf(const Node* n) {
  return n == nullptr ? nullptr : withoutParens(n->ChildByField("condition"));
}

// The parent of `n`, past any parenthesised expressions.
const Node* parentPastParens(const Node* n) {
  const Node* p = n->Parent;
  while (p != nullptr && p->Type == "parenthesized_expression") p = p->Parent;
  return p;
}

std::string operatorOf(const Node* n, std::string_view src) {
  if (const Node* op = n->ChildByField("operator")) return std::string(text(op, src));
  std::vector<std::string_view> parts;
  for (const auto& c : n->Children)
    if (!c->Named) parts.push_back(text(c.get(), src));
  return base::Join(parts, " ");
}

// Identifiers and "this" of a subtree that read a value: not attribute names and not keyword
// argument names.
template <typename F>
void valueIdentifiers(const Node* n, std::string_view src, F&& yield) {
  if (n == nullptr) return;
  n->Walk([&](const Node& c) {
    if (c.Type == "this") {
      yield(text(&c, src));
    } else if (c.Type == "identifier") {
      const Node* p = c.Parent;
      bool attrName = p != nullptr && p->Type == "attribute" && c.Field == "attribute";
      bool kwName = p != nullptr && p->Type == "keyword_argument" && c.Field == "name";
      if (!attrName && !kwName) yield(text(&c, src));
    }
    return true;
  });
}

bool scopeBoundary(std::string_view k) {
  return k == "function" || k == "lambda" || k == "class_body" || k == "func_literal" ||
         k == "method_definition" || k == "function_definition" || k == "function_expression" ||
         k == "function_declaration" || k == "generator_function" || k == "arrow_function";
}

// Go's grammar wraps the statements of a block or case in a "statement_list".
bool statementList(std::string_view k) {
  return k == "block" || k == "statement_block" || k == "statement_list" || k == "switch_case" ||
         k == "default_case" || k == "switch_default" || k == "type_case" ||
         k == "expression_case" || k == "communication_case";
}

bool loopKind(std::string_view k) {
  return k == "do_statement" || k == "for_statement" || k == "for_range_loop" ||
         k == "loop_expression" || k == "while_statement" || k == "for_in_statement";
}

const std::map<std::string, NameSet, std::less<>>& familyAssertCallees() {
  static const std::map<std::string, NameSet, std::less<>> t = {
      {"rust", {"assert", "debug_assert", "ensure"}},
      {"kotlin", {"require", "check", "assert"}},
      {"cpp", {"assert", "GGML_ASSERT", "CHECK", "DCHECK", "ASSERT", "LM_GGML_ASSERT"}},
      {"c", {"assert", "GGML_ASSERT", "CHECK", "ASSERT", "BUG_ON", "WARN_ON"}},
      {"java", {}},
  };
  return t;
}

const NameSet& exitCalls() {
  static const NameSet t = {"panic",     "os.Exit",    "sys.exit",   "process.exit",
                            "exit",      "log.Fatal",  "log.Fatalf", "log.Fatalln",
                            "log.Panic", "log.Panicf", "log.Panicln"};
  return t;
}

const std::map<std::string, NameSet, std::less<>>& familyExitCalls() {
  static const std::map<std::string, NameSet, std::less<>> t = {
      {"rust",
       {"panic", "unreachable", "todo", "unimplemented", "std.process.exit", "process.exit", "bail",
        "std.process.abort", "process.abort"}},
      {"java", {"System.exit", "Runtime.getRuntime().halt"}},
      {"kotlin", {"exitProcess", "error", "TODO", "System.exit"}},
      {"cpp",
       {"exit", "_exit", "_Exit", "quick_exit", "abort", "std.exit", "std.abort", "std.terminate",
        "std._Exit", "std.quick_exit", "__builtin_unreachable", "__builtin_trap", "longjmp",
        "GGML_ABORT", "GGML_ASSERT_FAIL", "throw_runtime_error"}},
      {"c",
       {"exit", "_exit", "_Exit", "quick_exit", "abort", "__builtin_unreachable", "__builtin_trap",
        "longjmp", "siglongjmp", "err", "errx", "GGML_ABORT"}},
  };
  return t;
}

using Roots = std::set<std::string, std::less<>>;

struct disturbance {
  std::string root;
  uint32_t off = 0;
};

struct guardAtom {
  const Node* node = nullptr;
  bool neg = false;
};

struct conj {
  uint32_t start = 0;
  std::string text;
};

struct Origin {
  std::string origin, detail;
};

class siteAnalyzer {
 public:
  std::string lang;
  std::string_view src;
  const Node* fn = nullptr;
  const Node* body = nullptr;
  uint32_t lineBase = 0;
  std::map<std::string, verify::Param, std::less<>> params;
  std::map<std::string, int, std::less<>> bindCount;
  std::set<std::string, std::less<>> bound;
  std::set<std::string, std::less<>> shadowed;
  std::map<std::string, const Node*, std::less<>> valueOf;
  std::map<const Node*, std::vector<std::string>> destructured;
  std::optional<std::set<std::string, std::less<>>> resolving;
  std::vector<disturbance> disturbances;

  void scan();
  void collectAll(std::vector<verify::CallSite>& out);

 private:
  // Indexes built once after the scan: the offsets of each name's disturbances (in scan order
  // and sorted) and the line feeds of the function.
  struct nameEvents {
    std::vector<uint32_t> inOrder, sorted;
  };
  std::unordered_map<std::string, nameEvents> eventsOf_;
  // Uses and writes of every name in the body, for the usage of bound call results.
  std::optional<usageScope> usage_;
  // The value identifiers of a guard conjunct, and the events of those that have any; every call
  // below the conjunct reads them.
  struct condNames {
    std::vector<std::string_view> ids;
    std::vector<const nameEvents*> events;
  };
  std::unordered_map<const Node*, condNames> condNames_;
  const condNames& namesOf(const Node* cond);
  std::vector<uint32_t> lineFeeds_;
  // Early exits of a statement list: the atoms of its named children in order, and for each
  // named child how many atoms its earlier siblings contribute.
  struct listExits {
    std::vector<guardAtom> atoms;
    std::unordered_map<const Node*, size_t> before;
  };
  std::unordered_map<const Node*, listExits> exitsMemo_;
  // The guard atoms collected above a node (walking up from its parent), as linked cells shared
  // by every node below. A cell holds one atom, or the first `runLen` early-exit atoms of a
  // statement list, so a list's atoms are stored once however many of its statements hold calls.
  struct atomCell {
    guardAtom atom;
    const std::vector<guardAtom>* run = nullptr;
    size_t runLen = 0;
    int next = -1;
  };
  std::vector<atomCell> cells_;
  std::unordered_map<const Node*, int> aboveMemo_;

  // Binding scan.
  void recordBinding(std::string_view t, uint32_t off);
  std::vector<std::string> bindOne(const Node* n);
  void bind(const Node* n) { bindOne(n); }
  std::vector<std::string> bindList(const Node* n);
  void bindNamesAs(const Node* n, bool shadow);
  void bindNames(const Node* n) { bindNamesAs(n, false); }
  void bindShadow(const Node* n) { bindNamesAs(n, true); }
  void initNames(const std::vector<std::string>& names, const Node* value);
  void write(const Node* n) {
    if (n != nullptr) writeAt(n, n->Start);
  }
  void writeAt(const Node* n, uint32_t off);
  void disturb(std::string_view root, uint32_t off) {
    if (!root.empty()) disturbances.push_back({std::string(root), off});
  }
  uint32_t effectiveOffset(const Node* stmt) const;
  void noteMutatingCall(const Node* callee, uint32_t off);
  void scanNode(const Node& n);
  void buildIndexes();

  // Sites.
  std::string calleeNameOf(const Node* callee) const { return calleeName(lang, callee, src); }
  verify::CallSite site(const std::string& callee, const Node* call);
  int64_t lineOf(uint32_t off) const;
  std::vector<verify::ArgFact> argsOf(const Node* call);
  Origin originOf(const Node* n, int depth = 0);
  Origin identifierOrigin(const Node* n, int depth);
  bool boundOnce(std::string_view t) const;
  bool mutatedContainer(std::string_view t, const Node* v) const;
  std::string calleeDetail(const Node* call) const;
  std::string literalDetail(const Node* n) const;
  std::string paramDetail(std::string_view t) const;
  std::string nodeText(const Node* n) const;
  std::optional<verify::ReceiverFact> receiverOf(const Node* call);
  std::pair<std::string, bool> callMember(const Node* object) const;
  std::string longCallDetail(const Node* object) const;
  const Node* pathJoinRoot(const Node* n) const;

  // Guards.
  Roots rootsOf(const Node* call) const;
  std::string guardOf(const Node* call, const Roots& roots);
  int atomsAbove(const Node* n);
  void contribution(const Node* ancestor, const Node* child, std::vector<atomCell>& out);
  const listExits& earlyExits(const Node* list);
  std::pair<std::vector<guardAtom>, bool> exitChain(const Node* ifNode);
  bool alwaysExits(const Node* n, int depth = 0);
  bool isExitCall(const Node* callee) const;
  std::string renderGuard(const std::vector<guardAtom>& atoms, const Roots& roots,
                          const Node* call);
  std::vector<guardAtom> splitConj(const Node* n, bool neg) const;
  bool mentions(const Node* n, const Roots& roots);
  bool stableUntil(const Node* cond, const std::vector<const Node*>& loops, uint32_t callStart);
  std::string spell(const Node* n, bool neg) const;

  // Awaited and checked results.
  std::string awaitedOf(const Node* call) const;
  std::vector<std::string> checkedOf(const Node* call,
                                     const std::vector<verify::UsageFact>& usage) const;
  bool awaitedBinding(const Node* n) const;
  std::optional<verify::ReceiverFact> promiseCallbackParam(const Node* n);
  std::string callbackFirstParam(const Node* cb) const;
};

// ---------------------------------------------------------------------------------------------
// Binding scan.

void siteAnalyzer::recordBinding(std::string_view t, uint32_t off) {
  std::string name(t);
  bound.insert(name);
  ++bindCount[name];
  if (params.contains(name)) shadowed.insert(name);
  disturb(name, off);
}

std::vector<std::string> siteAnalyzer::bindOne(const Node* n) {
  std::vector<std::string> names;
  if (n == nullptr) return names;
  if (n->Type == "identifier") {
    recordBinding(text(n, src), n->Start);
    names.emplace_back(text(n, src));
    return names;
  }
  n->Walk([&](const Node& c) {
    if (&c == n) return true;
    if (c.Type != "identifier" && c.Type != "shorthand_property_identifier_pattern") return true;
    if (c.Field == "key" && c.Parent != nullptr && c.Parent->Type == "pair_pattern") return false;
    recordBinding(text(&c, src), c.Start);
    names.emplace_back(text(&c, src));
    return false;
  });
  return names;
}

std::vector<std::string> siteAnalyzer::bindList(const Node* n) {
  std::vector<std::string> names;
  if (n == nullptr) return names;
  for (const auto& c : n->Children) {
    if (!c->Named) continue;
    for (auto& name : bindOne(c.get())) names.push_back(std::move(name));
  }
  return names;
}

void siteAnalyzer::bindNamesAs(const Node* n, bool shadow) {
  if (n == nullptr) return;
  n->Walk([&](const Node& c) {
    bool take = false;
    if (c.Type == "identifier") {
      const Node* p = c.Parent;
      take = c.Field != "type" &&
             !(p != nullptr && p->Type == "attribute" && c.Field == "attribute") &&
             !(p != nullptr && p->Type == "keyword_argument" && c.Field == "name");
    } else if (c.Type == "shorthand_field_identifier" ||
               c.Type == "shorthand_property_identifier_pattern") {
      take = true;
    }
    if (take) {
      std::string t(text(&c, src));
      bound.insert(t);
      if (shadow) shadowed.insert(t);
    }
    return true;
  });
}

void siteAnalyzer::initNames(const std::vector<std::string>& names, const Node* value) {
  if (names.empty() || value == nullptr) return;
  if (names.size() > 1) destructured[value] = names;
  for (const auto& name : names) valueOf[name] = value;
}

void siteAnalyzer::writeAt(const Node* n, uint32_t off) {
  while (n != nullptr) {
    const std::string& k = n->Type;
    if (k == "parenthesized_expression") {
      n = firstNamed(n);
      continue;
    }
    if (k == "identifier") {
      std::string t(text(n, src));
      ++bindCount[t];
      disturb(t, off);
      return;
    }
    if (k == "attribute" || k == "subscript" || k == "deref_expression" ||
        k == "index_expression" || k == "member_expression" || k == "selector_expression" ||
        k == "subscript_expression") {
      const Node* root = chainRoot(n);
      if (root != nullptr && (root->Type == "identifier" || root->Type == "this"))
        disturb(text(root, src), off);
      return;
    }
    if (k == "list_pattern" || k == "pattern_list" || k == "array_pattern" ||
        k == "tuple_pattern" || k == "object_pattern" || k == "expression_list") {
      // Element by element; nested patterns are written the same way, without recursion.
      std::vector<const Node*> elems;
      for (const auto& c : n->Children)
        if (c->Named) elems.push_back(c.get());
      for (size_t i = 0; i < elems.size(); ++i) {
        const Node* inner = elems[i];
        while (inner != nullptr && inner->Type == "parenthesized_expression")
          inner = firstNamed(inner);
        if (inner == nullptr) continue;
        const std::string& ik = inner->Type;
        if (ik == "list_pattern" || ik == "pattern_list" || ik == "array_pattern" ||
            ik == "tuple_pattern" || ik == "object_pattern" || ik == "expression_list") {
          for (const auto& c : inner->Children)
            if (c->Named) elems.push_back(c.get());
          continue;
        }
        writeAt(inner, off);
      }
      return;
    }
    n->Walk([&](const Node& c) {
      if (c.Type == "identifier") {
        std::string t(text(&c, src));
        ++bindCount[t];
        disturb(t, off);
      }
      return true;
    });
    return;
  }
}

uint32_t siteAnalyzer::effectiveOffset(const Node* stmt) const {
  if (stmt->Field == "update" || stmt->Field == "increment") {
    for (const Node* a = stmt->Parent; a != nullptr; a = a->Parent) {
      if (a->Type == "for_statement") return a->End == 0 ? 0 : a->End - 1;
    }
  }
  return stmt->Start;
}

void siteAnalyzer::noteMutatingCall(const Node* callee, uint32_t off) {
  if (callee == nullptr) return;
  const Node* method = nullptr;
  if (callee->Type == "member_expression") {
    method = callee->ChildByField("property");
  } else if (callee->Type == "attribute") {
    method = callee->ChildByField("attribute");
  }
  if (method == nullptr) return;
  auto generic = mutatingMethods().find(lang);
  static const NameSet none;
  if (!familyLookup(familyMutators(), generic != mutatingMethods().end() ? generic->second : none,
                    lang, text(method, src)))
    return;
  const Node* root = chainRoot(callee);
  if (root != nullptr && (root->Type == "identifier" || root->Type == "this"))
    disturb(text(root, src), off);
}

void siteAnalyzer::scanNode(const Node& n) {
  const std::string& k = n.Type;
  if (k == "var_spec" || k == "const_spec") {
    std::vector<std::string> names;
    for (const auto& c : n.Children) {
      if (c->Field != "name") continue;
      for (auto& name : bindOne(c.get())) names.push_back(std::move(name));
    }
    const Node* value = n.ChildByField("value");
    if (value != nullptr && value->NamedChildCount() == 1) initNames(names, value->NamedChild(0));
  } else if (k == "variable_declarator") {
    const Node* nameNode = n.ChildByField("name");
    std::vector<std::string> names = bindOne(nameNode);
    if (const Node* value = n.ChildByField("value")) {
      if (nameNode != nullptr && nameNode->Type == "identifier") {
        valueOf[std::string(text(nameNode, src))] = value;
      } else if (!names.empty()) {
        destructured[value] = names;
        for (const auto& name : names) valueOf[name] = value;
      }
    }
  } else if (k == "short_var_declaration") {
    std::vector<std::string> names = bindList(n.ChildByField("left"));
    const Node* right = n.ChildByField("right");
    if (right != nullptr && right->NamedChildCount() == 1) initNames(names, right->NamedChild(0));
  } else if (k == "assignment" || k == "augmented_assignment") {
    const Node* left = n.ChildByField("left");
    write(left);
    bindNames(left);
    const Node* right = n.ChildByField("right");
    if (k == "assignment" && right != nullptr && left != nullptr) {
      if (left->Type == "list_pattern" || left->Type == "pattern_list" ||
          left->Type == "tuple_pattern") {
        std::vector<std::string> names;
        for (const auto& c : left->Children)
          if (c->Named && c->Type == "identifier") names.emplace_back(text(c.get(), src));
        initNames(names, right);
      } else if (left->Type == "identifier") {
        valueOf[std::string(text(left, src))] = right;
      }
    }
  } else if (k == "assignment_expression" || k == "augmented_assignment_expression") {
    if (const Node* left = n.ChildByField("left")) writeAt(left, effectiveOffset(&n));
  } else if (k == "assignment_statement") {
    if (const Node* left = n.ChildByField("left")) {
      uint32_t off = effectiveOffset(&n);
      for (const auto& c : left->Children) writeAt(c.get(), off);
    }
  } else if (k == "inc_statement" || k == "dec_statement") {
    if (const Node* target = firstNamed(&n)) writeAt(target, effectiveOffset(&n));
  } else if (k == "update_expression") {
    if (const Node* arg = n.ChildByField("argument")) writeAt(arg, effectiveOffset(&n));
  } else if (k == "unary_expression") {
    const Node* op = n.ChildByField("operator");
    if (op != nullptr && text(op, src) == "delete") write(n.ChildByField("argument"));
  } else if (k == "call" || k == "call_expression") {
    noteMutatingCall(n.ChildByField("function"), n.Start);
  } else if (k == "for_statement" || k == "for_in_statement" || k == "for_in_clause") {
    bind(n.ChildByField("left"));
  } else if (k == "range_clause") {
    bindList(n.ChildByField("left"));
  } else if (k == "type_switch_statement") {
    bindList(n.ChildByField("alias"));
  } else if (k == "catch_clause") {
    bind(n.ChildByField("parameter"));
  } else if (k == "named_expression") {
    bind(n.ChildByField("name"));
  } else if (k == "as_pattern") {
    bindShadow(n.ChildByField("alias"));
  } else if (k == "match_arm" || k == "let_condition") {
    bindShadow(n.ChildByField("pattern"));
  } else if (k == "formal_parameters" || k == "lambda_parameters" || k == "parameter_list" ||
             k == "parameters" || k == "closure_parameters" || k == "inferred_parameters") {
    bindShadow(&n);
  } else if (k == "identifier" && (n.Field == "parameter" || n.Field == "parameters")) {
    bindShadow(&n);
  }
}

void siteAnalyzer::scan() {
  body->Walk([&](const Node& n) {
    scanNode(n);
    return true;
  });
  buildIndexes();
}

void siteAnalyzer::buildIndexes() {
  for (const auto& d : disturbances) eventsOf_[d.root].inOrder.push_back(d.off);
  for (auto& [name, ev] : eventsOf_) {
    ev.sorted = ev.inOrder;
    std::sort(ev.sorted.begin(), ev.sorted.end());
  }
  uint32_t end = std::max<uint32_t>(fn->End, body->End);
  end = std::min<uint32_t>(end, static_cast<uint32_t>(src.size()));
  for (uint32_t i = lineBase; i < end; ++i)
    if (src[i] == '\n') lineFeeds_.push_back(i);
}

int64_t siteAnalyzer::lineOf(uint32_t off) const {
  if (off <= lineBase) return 1;
  auto it = std::lower_bound(lineFeeds_.begin(), lineFeeds_.end(), off);
  return 1 + (it - lineFeeds_.begin());
}

// ---------------------------------------------------------------------------------------------
// Collection and site assembly.

void siteAnalyzer::collectAll(std::vector<verify::CallSite>& out) {
  std::vector<const Node*> stack = {body};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    const std::string& k = n->Type;
    if (k == "method_definition" || k == "function_definition" || k == "function_declaration" ||
        k == "generator_function_declaration")
      continue;
    if (lang == "js" &&
        (k == "function" || k == "function_expression" || k == "arrow_function" ||
         k == "generator_function") &&
        n->Parent != nullptr &&
        (n->Parent->Type == "pair" || n->Parent->Type == "variable_declarator" ||
         n->Parent->Type == "public_field_definition"))
      continue;
    const Node* callee = nullptr;
    if (k == "call" || k == "call_expression") {
      callee = n->ChildByField("function");
    } else if (k == "new_expression" && (lang == "java" || lang == "cpp")) {
      callee = n->ChildByField("constructor");
    }
    if (callee != nullptr) {
      std::string name = calleeNameOf(callee);
      if (!name.empty()) out.push_back(site(name, n));
    }
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
  }
}

verify::CallSite siteAnalyzer::site(const std::string& callee, const Node* call) {
  Roots roots = rootsOf(call);
  verify::CallSite s;
  if (!usage_) usage_.emplace(lang, src, fn, body);
  std::vector<verify::UsageFact> usage = usageOfCall(*usage_, call);
  s.Line = lineOf(call->Start);
  s.Expression = std::string(text(call, src));
  s.Callee = callee;
  s.Args = argsOf(call);
  s.Guard = guardOf(call, roots);
  s.Awaited = awaitedOf(call);
  s.Checked = checkedOf(call, usage);
  s.Receiver = receiverOf(call);
  s.Usage = std::move(usage);
  return s;
}

std::vector<verify::ArgFact> siteAnalyzer::argsOf(const Node* call) {
  std::vector<verify::ArgFact> out;
  const Node* args = call->ChildByField("arguments");
  if (args == nullptr) return out;
  int p = 0;
  for (const auto& c : args->Children) {
    if (!c->Named || c->Type == "comment") continue;
    std::string key = std::to_string(p);
    const Node* value = c.get();
    std::string prefix;
    bool advance = true;
    if (c->Type == "list_splat") {
      value = firstNamed(c.get());
      prefix = "*";
    } else if (c->Type == "dictionary_splat") {
      value = firstNamed(c.get());
      prefix = "**";
    } else if (c->Type == "spread_element" || c->Type == "variadic_argument") {
      value = firstNamed(c.get());
      const Node* tok = nullptr;
      for (const auto& t : c->Children)
        if (!t->Named) {
          tok = t.get();
          break;
        }
      prefix = tok != nullptr && text(tok, src) == "*" ? "*" : "...";
    } else if (c->Type == "keyword_argument") {
      if (const Node* name = c->ChildByField("name")) key = std::string(text(name, src));
      value = c->ChildByField("value");
      advance = false;
    }
    Origin o = value != nullptr ? originOf(value) : Origin{"unknown", ""};
    if (!prefix.empty()) {
      if (o.detail.empty() && value != nullptr)
        o.detail = compactDetail(text(value, src), kDetailLimit);
      o.detail = prefix + o.detail;
    }
    out.push_back({std::move(key), std::move(o.origin), std::move(o.detail)});
    if (advance) ++p;
  }
  return out;
}

bool siteAnalyzer::boundOnce(std::string_view t) const {
  auto it = bindCount.find(t);
  return bound.contains(t) && it != bindCount.end() && it->second == 1 && !shadowed.contains(t);
}

// The root of Python path arithmetic such as Path(base) / name: the leftmost operand of a chain
// of "/" operators; null when an operator of the chain is not "/".
const Node* siteAnalyzer::pathJoinRoot(const Node* n) const {
  while (n != nullptr) {
    const Node* op = nullptr;
    for (const auto& c : n->Children)
      if (!c->Named) {
        op = c.get();
        break;
      }
    if (op == nullptr || text(op, src) != "/") return nullptr;
    const Node* left = n->ChildByField("left");
    if (left == nullptr || left->Type != "binary_operator") return left;
    n = left;
  }
  return nullptr;
}

Origin siteAnalyzer::originOf(const Node* n, int depth) {
  n = unwrapFully(n);
  if (n == nullptr) return {"unknown", ""};
  const std::string& k = n->Type;
  static const std::set<std::string, std::less<>> literalKinds = {"nil",
                                                                  "none",
                                                                  "null",
                                                                  "true",
                                                                  "false",
                                                                  "undefined",
                                                                  "ellipsis",
                                                                  "integer",
                                                                  "float",
                                                                  "number",
                                                                  "int_literal",
                                                                  "float_literal",
                                                                  "imaginary_literal",
                                                                  "rune_literal",
                                                                  "string",
                                                                  "raw_string_literal",
                                                                  "interpreted_string_literal",
                                                                  "concatenated_string",
                                                                  "regex",
                                                                  "list",
                                                                  "array",
                                                                  "tuple",
                                                                  "set",
                                                                  "dictionary",
                                                                  "object",
                                                                  "composite_literal"};
  static const std::set<std::string, std::less<>> funcKinds = {"class",
                                                               "lambda",
                                                               "function",
                                                               "func_literal",
                                                               "arrow_function",
                                                               "generator_function",
                                                               "function_expression"};
  if (literalKinds.contains(k)) return {"literal", literalDetail(n)};
  if (k == "template_string") {
    for (const auto& c : n->Children)
      if (c->Type == "template_substitution") return {"unknown", ""};
    return {"literal", literalDetail(n)};
  }
  if (k == "unary_operator" || k == "unary_expression") {
    const Node* operand = n->ChildByField("operand");
    if (operand == nullptr) operand = n->ChildByField("argument");
    if (operand == nullptr) return {"unknown", ""};
    std::string op;
    if (const Node* o = n->ChildByField("operator")) {
      op = std::string(text(o, src));
    } else if (lang == "py") {
      op = "-";
      for (const auto& c : n->Children)
        if (!c->Named) {
          op = std::string(text(c.get(), src));
          break;
        }
    } else {
      op = "-";
    }
    const std::string& ok = operand->Type;
    bool number = ok == "float" || ok == "number" || ok == "integer" || ok == "int_literal" ||
                  ok == "float_literal";
    if ((op == "-" || op == "+") && number) return {"literal", literalDetail(n)};
    return {"unknown", ""};
  }
  if (funcKinds.contains(k)) return {"func", ""};
  if (k == "call" || k == "call_expression" || k == "new_expression")
    return {"call", calleeDetail(n)};
  if (k == "type_conversion_expression") {
    const Node* type = n->ChildByField("type");
    if (type == nullptr) return {"unknown", ""};
    return {"call", compactDetail(text(type, src), kDetailLimit)};
  }
  if (k == "binary_operator") {
    if (lang != "py") return {"unknown", ""};
    const Node* root = unwrapFully(pathJoinRoot(n));
    if (root != nullptr && root->Type == "call") return {"call", calleeDetail(root) + "/"};
    return {"unknown", ""};
  }
  if (k == "attribute" || k == "subscript" || k == "member_expression" ||
      k == "subscript_expression" || k == "selector_expression" || k == "index_expression") {
    const Node* root = chainRoot(n);
    if (root != nullptr &&
        (root->Type == "call" || root->Type == "call_expression" || root->Type == "new_expression"))
      return {"call", calleeDetail(root)};
    if (root != nullptr && (root->Type == "identifier" || root->Type == "this"))
      return {"field", compactDetail(text(n, src), kDetailLimit)};
    return {"unknown", ""};
  }
  if (k == "deref_expression") {
    const Node* root = chainRoot(n);
    if (root != nullptr && (root->Type == "identifier" || root->Type == "this"))
      return {"field", compactDetail(text(n, src), kDetailLimit)};
    return {"unknown", ""};
  }
  if (k == "address_of_expression") {
    if (depth >= kMaxFollowDepth) return {"unknown", ""};
    Origin o = originOf(n->ChildByField("operand"), depth + 1);
    if (!o.detail.empty() && o.origin != "unknown") o.detail = "&" + o.detail;
    return o;
  }
  if (k == "qualified_identifier" || k == "scoped_identifier")
    return {"global", compactDetail(scopedName(text(n, src)), kDetailLimit)};
  if (k == "this") return {"param", "this"};
  if (k == "identifier") return identifierOrigin(n, depth);
  return {"unknown", ""};
}

Origin siteAnalyzer::identifierOrigin(const Node* n, int depth) {
  std::string t(text(n, src));
  if (lang == "js" && (t == "undefined" || t == "NaN" || t == "Infinity")) return {"literal", t};
  if (lang == "go" && t == "iota") return {"literal", t};
  if (params.contains(t) && !shadowed.contains(t)) return {"param", paramDetail(t)};
  if (!bound.contains(t)) return {"global", t};
  if (!resolving) resolving.emplace();
  auto v = valueOf.find(t);
  if (boundOnce(t) && !resolving->contains(t) && v != valueOf.end() && depth < kMaxFollowDepth) {
    const Node* value = v->second;
    resolving->insert(t);
    std::optional<Origin> got;
    auto d = destructured.find(value);
    if (d != destructured.end()) {
      Origin o = originOf(value, depth + 1);
      auto at = std::find(d->second.begin(), d->second.end(), t);
      if (o.origin == "call" && at != d->second.end())
        got = Origin{"call", o.detail + "[" + std::to_string(at - d->second.begin()) + "]"};
    } else {
      Origin r = originOf(value, depth + 1);
      if (r.origin == "call" || (r.origin == "literal" && !mutatedContainer(t, value))) got = r;
    }
    resolving->erase(t);
    if (got) return *got;
  }
  return {"local", t};
}

bool siteAnalyzer::mutatedContainer(std::string_view t, const Node* v) const {
  v = unwrapFully(v);
  if (v == nullptr) return false;
  const std::string& k = v->Type;
  if (k != "set" && k != "list" && k != "array" && k != "tuple" && k != "object" &&
      k != "dictionary" && k != "composite_literal")
    return false;
  auto it = eventsOf_.find(std::string(t));
  if (it == eventsOf_.end()) return false;
  uint32_t first = it->second.inOrder.front();
  const auto& sorted = it->second.sorted;
  return sorted.front() != first || sorted.back() != first;
}

std::string siteAnalyzer::calleeDetail(const Node* call) const {
  if (call->Type == "new_expression") {
    const Node* ctor = call->ChildByField("constructor");
    if (ctor == nullptr) return "new";
    return "new(" + compactDetail(text(ctor, src), kDetailLimit) + ")";
  }
  const Node* f = call->ChildByField("function");
  return f == nullptr ? std::string() : compactDetail(text(f, src), kDetailLimit);
}

std::string siteAnalyzer::literalDetail(const Node* n) const {
  const std::string& k = n->Type;
  std::string_view t = text(n, src);
  if (k == "string" || k == "regex" || k == "rune_literal" || k == "template_string" ||
      k == "raw_string_literal" || k == "concatenated_string" ||
      k == "interpreted_string_literal") {
    if (t.size() <= 24 && t.find_first_of(" \t\n\r") == std::string_view::npos)
      return std::string(t);
    return {};
  }
  std::string s = noSpace(t);
  return s.size() <= 24 ? s : std::string();
}

std::string siteAnalyzer::paramDetail(std::string_view t) const {
  auto it = params.find(t);
  if (it != params.end() && !it->second.Default.empty())
    return std::string(t) + "(default=" + noSpace(it->second.Default) + ")";
  return std::string(t);
}

std::string siteAnalyzer::nodeText(const Node* n) const {
  if (n == nullptr) return "?";
  std::string s = noSpace(text(n, src));
  return s.empty() ? "?" : s;
}

std::optional<verify::ReceiverFact> siteAnalyzer::receiverOf(const Node* call) {
  const Node* callee = call->ChildByField("function");
  if (callee == nullptr) return std::nullopt;
  const Node* object = nullptr;
  if (callee->Type == "attribute" || callee->Type == "member_expression") {
    object = callee->ChildByField("object");
  } else if (callee->Type == "selector_expression") {
    object = callee->ChildByField("operand");
  }
  if (object == nullptr) return std::nullopt;
  if (auto promised = promiseCallbackParam(object)) return promised;
  Origin o = originOf(object);
  if (o.origin == "call" && base::HasSuffix(o.detail, "\u2026")) {
    std::string longer = longCallDetail(object);
    if (!longer.empty()) o.detail = std::move(longer);
  }
  verify::ReceiverFact r;
  r.Origin = o.origin;
  r.Detail = o.detail;
  r.Awaited = awaitedBinding(object);
  if (o.origin == "call") {
    auto [member, awaited] = callMember(object);
    if (!member.empty()) {
      r.Member = std::move(member);
      if (awaited) r.Awaited = true;
    }
  }
  return r;
}

std::pair<std::string, bool> siteAnalyzer::callMember(const Node* object) const {
  const Node* n = unwrapFully(object);
  std::set<std::string, std::less<>> followed;
  while (n != nullptr && n->Type == "identifier") {
    std::string t(text(n, src));
    if (params.contains(t) || !boundOnce(t) || followed.contains(t)) return {"", false};
    auto v = valueOf.find(t);
    if (v == valueOf.end() || destructured.contains(v->second)) return {"", false};
    followed.insert(t);
    n = unwrapFully(v->second);
  }
  std::vector<std::string> parts;
  bool awaited = false;
  while (true) {
    if (n == nullptr) return {"", false};
    const std::string& k = n->Type;
    if (k == "attribute") {
      parts.push_back("." + nodeText(n->ChildByField("attribute")));
      n = n->ChildByField("object");
    } else if (k == "member_expression") {
      parts.push_back("." + nodeText(n->ChildByField("property")));
      n = n->ChildByField("object");
    } else if (k == "selector_expression") {
      parts.push_back("." + nodeText(n->ChildByField("field")));
      n = n->ChildByField("operand");
    } else if (k == "subscript") {
      parts.push_back("[" + nodeText(n->ChildByField("subscript")) + "]");
      n = n->ChildByField("value");
    } else if (k == "subscript_expression" || k == "index_expression") {
      parts.push_back("[" + nodeText(n->ChildByField("index")) + "]");
      n = n->ChildByField(k == "subscript_expression" ? "object" : "operand");
    } else if (k == "deref_expression") {
      parts.push_back("*");
      n = n->ChildByField("operand");
    } else if (k == "call" || k == "call_expression" || k == "new_expression") {
      break;
    } else {
      if (k == "await_expression" || k == "await") awaited = true;
      n = unwrapOnce(n);
    }
  }
  if (parts.empty()) return {"", false};
  std::string joined;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) joined += *it;
  return {compactDetail(joined, kDetailLimit), awaited};
}

std::string siteAnalyzer::longCallDetail(const Node* object) const {
  const Node* n = unwrapFully(object);
  if (n != nullptr && n->Type == "identifier") {
    std::string t(text(n, src));
    auto v = valueOf.find(t);
    if (!boundOnce(t) || v == valueOf.end()) return {};
    n = unwrapFully(v->second);
  }
  if (n == nullptr) return {};
  if (n->Type == "attribute" || n->Type == "member_expression" ||
      n->Type == "selector_expression") {
    const Node* root = chainRoot(n);
    if (root == nullptr || (root->Type != "call_expression" && root->Type != "call")) return {};
    n = root;
  }
  if (n->Type == "call" || n->Type == "call_expression") {
    const Node* f = n->ChildByField("function");
    return f == nullptr ? std::string() : compactDetail(text(f, src), kLongCallLimit);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Guards.

Roots siteAnalyzer::rootsOf(const Node* call) const {
  Roots roots;
  valueIdentifiers(call->ChildByField("arguments"), src,
                   [&](std::string_view t) { roots.emplace(t); });
  const Node* callee = call->ChildByField("function");
  const Node* root = chainRoot(callee);
  if (root != nullptr && root != callee && (root->Type == "identifier" || root->Type == "this"))
    roots.emplace(text(root, src));
  return roots;
}

bool siteAnalyzer::isExitCall(const Node* callee) const {
  std::string name = calleeNameOf(callee);
  auto fam = familyExitCalls().find(lang);
  if (fam != familyExitCalls().end()) return fam->second.contains(name);
  return exitCalls().contains(name);
}

bool siteAnalyzer::alwaysExits(const Node* n, int depth) {
  if (n == nullptr || depth > kMaxFollowDepth) return false;
  const std::string& k = n->Type;
  if (k == "block" || k == "statement_block" || k == "statement_list") {
    const Node* last = nullptr;
    for (const auto& c : n->Children)
      if (c->Named && c->Type != "comment") last = c.get();
    return alwaysExits(last, depth + 1);
  }
  if (k == "return_statement" || k == "throw_statement" || k == "raise_statement" ||
      k == "break_statement" || k == "continue_statement" || k == "goto_statement")
    return true;
  if (k == "if_statement") {
    std::vector<const Node*> alts;
    for (const auto& c : n->Children)
      if (c->Field == "alternative") alts.push_back(c.get());
    if (alts.empty() || !alwaysExits(n->ChildByField("consequence"), depth + 1)) return false;
    if (lang != "py") {
      const Node* alt = alts.front();
      if (alt->Type == "else_clause") alt = firstNamed(alt);
      return alwaysExits(alt, depth + 1);
    }
    bool sawElse = false;
    for (const Node* alt : alts) {
      if (alt->Type == "elif_clause") {
        if (!alwaysExits(alt->ChildByField("consequence"), depth + 1)) return false;
      } else if (alt->Type == "else_clause") {
        if (!alwaysExits(alt->ChildByField("body"), depth + 1)) return false;
        sawElse = true;
      }
    }
    return sawElse;
  }
  if (k == "expression_statement") {
    const Node* call = firstNamed(n);
    if (call == nullptr || (call->Type != "call_expression" && call->Type != "call")) return false;
    const Node* callee = call->ChildByField("function");
    return callee != nullptr && isExitCall(callee);
  }
  return false;
}

std::pair<std::vector<guardAtom>, bool> siteAnalyzer::exitChain(const Node* ifNode) {
  std::vector<guardAtom> atoms;
  const Node* cur = ifNode;
  while (true) {
    const Node* cond = conditionOf(cur);
    const Node* cons = cur->ChildByField("consequence");
    if (cond == nullptr || cons == nullptr || !alwaysExits(cons)) return {{}, false};
    atoms.push_back({cond, true});
    std::vector<const Node*> alts;
    for (const auto& c : cur->Children)
      if (c->Field == "alternative") alts.push_back(c.get());
    if (alts.empty()) return {atoms, true};
    if (lang != "py") {
      const Node* alt = alts.front();
      if (alt->Type == "else_clause") alt = firstNamed(alt);
      if (alt != nullptr && alt->Type == "if_statement") {
        cur = alt;
        continue;
      }
      return {{}, false};
    }
    for (const Node* alt : alts) {
      if (alt->Type != "elif_clause") return {{}, false};
      const Node* c = conditionOf(alt);
      const Node* body = alt->ChildByField("consequence");
      if (c == nullptr || body == nullptr || !alwaysExits(body)) return {{}, false};
      atoms.push_back({c, true});
    }
    return {atoms, true};
  }
}

const siteAnalyzer::listExits& siteAnalyzer::earlyExits(const Node* list) {
  auto found = exitsMemo_.find(list);
  if (found != exitsMemo_.end()) return found->second;
  listExits ex;
  auto assertTable = familyAssertCallees().find(lang);
  for (const auto& c : list->Children) {
    if (!c->Named) continue;
    ex.before[c.get()] = ex.atoms.size();
    const std::string& k = c->Type;
    if (k == "if_statement") {
      auto [atoms, exits] = exitChain(c.get());
      if (exits) ex.atoms.insert(ex.atoms.end(), atoms.begin(), atoms.end());
    } else if (k == "assert_statement") {
      if (const Node* a = withoutParens(firstNamed(c.get()))) ex.atoms.push_back({a, false});
    } else if (k == "call" || k == "call_expression" || k == "expression_statement") {
      const Node* call = c.get();
      if (k == "expression_statement") {
        call = firstNamed(call);
        if (call == nullptr || (call->Type != "call" && call->Type != "call_expression")) continue;
      }
      if (assertTable == familyAssertCallees().end()) continue;
      const Node* callee = call->ChildByField("function");
      if (callee == nullptr || !assertTable->second.contains(calleeNameOf(callee))) continue;
      const Node* args = call->ChildByField("arguments");
      if (const Node* first = withoutParens(firstNamed(args))) ex.atoms.push_back({first, false});
    }
  }
  return exitsMemo_.emplace(list, std::move(ex)).first->second;
}

// What the ancestor `a`, reached through its child `c`, says holds at `c`.
void siteAnalyzer::contribution(const Node* a, const Node* c, std::vector<atomCell>& out) {
  const std::string& k = a->Type;
  if (statementList(k)) {
    const listExits& ex = earlyExits(a);
    auto it = ex.before.find(c);
    size_t n = it == ex.before.end() ? ex.atoms.size() : it->second;
    if (n > 0) out.push_back({{}, &ex.atoms, n});
    return;
  }
  auto push = [&](const Node* cond, bool neg) {
    if (cond != nullptr) out.push_back({{cond, neg}});
  };
  if (k == "if_statement") {
    if (c->Field == "consequence") {
      push(conditionOf(a), false);
    } else if (c->Field == "alternative") {
      push(conditionOf(a), true);
      if (lang == "py") {
        for (const auto& s : a->Children) {
          if (s.get() == c) break;
          if (s->Type == "elif_clause") push(conditionOf(s.get()), true);
        }
      }
    }
  } else if (k == "elif_clause") {
    if (c->Field == "consequence") push(conditionOf(a), false);
  } else if (k == "for_statement") {
    if (c->Field != "body") return;
    if (a->ChildByField("condition") != nullptr) {
      push(conditionOf(a), false);
    } else {
      for (const auto& s : a->Children)
        if (s->Type == "for_clause") push(conditionOf(s.get()), false);
    }
  } else if (k == "while_statement") {
    if (c->Field == "body") push(conditionOf(a), false);
  } else if (k == "ternary_expression") {
    if (c->Field == "consequence") push(conditionOf(a), false);
    if (c->Field == "alternative") push(conditionOf(a), true);
  } else if (k == "conditional_expression") {
    if (a->NamedChildCount() != 3) return;
    if (c == a->NamedChild(0)) push(withoutParens(a->NamedChild(1)), false);
    if (c == a->NamedChild(2)) push(withoutParens(a->NamedChild(1)), true);
  } else if (k == "binary_expression" || k == "boolean_operator") {
    if (c->Field != "right") return;
    std::string op = operatorOf(a, src);
    if (op == "&&" || op == "and") push(withoutParens(a->ChildByField("left")), false);
    if (op == "||" || op == "or") push(withoutParens(a->ChildByField("left")), true);
  }
}

// The index of the first cell of the atoms that hold at `n` by what lies above it.
int siteAnalyzer::atomsAbove(const Node* n) {
  // Walk up to the first node already known (or the end of the walk), then fill in downwards.
  std::vector<const Node*> path;
  int tail = -1;
  for (const Node* c = n;;) {
    auto memo = aboveMemo_.find(c);
    if (memo != aboveMemo_.end()) {
      tail = memo->second;
      break;
    }
    const Node* a = c->Parent;
    if (a == nullptr || a == fn || a == fn->Parent) break;
    // A Kotlin lambda handed to an inline function runs as part of the enclosing body.
    bool boundary = scopeBoundary(a->Type);
    if (boundary && lang == "kotlin" && a->Type == "arrow_function" && ktInlineLambda(a, src))
      boundary = false;
    if (boundary) break;
    path.push_back(c);
    c = a;
  }
  std::vector<atomCell> atoms;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const Node* c = *it;
    atoms.clear();
    contribution(c->Parent, c, atoms);
    for (auto at = atoms.rbegin(); at != atoms.rend(); ++at) {
      at->next = tail;
      cells_.push_back(*at);
      tail = static_cast<int>(cells_.size()) - 1;
    }
    aboveMemo_[c] = tail;
  }
  if (path.empty() && !aboveMemo_.contains(n)) aboveMemo_[n] = tail;
  return tail;
}

std::string siteAnalyzer::guardOf(const Node* call, const Roots& roots) {
  if (roots.empty()) return {};
  std::vector<guardAtom> atoms;
  for (int i = atomsAbove(call); i >= 0; i = cells_[i].next) {
    const atomCell& cell = cells_[i];
    if (cell.run == nullptr) {
      atoms.push_back(cell.atom);
    } else {
      atoms.insert(atoms.end(), cell.run->begin(),
                   cell.run->begin() + static_cast<ptrdiff_t>(cell.runLen));
    }
  }
  return renderGuard(atoms, roots, call);
}

std::vector<guardAtom> siteAnalyzer::splitConj(const Node* n, bool neg) const {
  std::vector<guardAtom> out;
  std::vector<const Node*> stack;
  if (const Node* s = withoutParens(n)) stack.push_back(s);
  while (!stack.empty()) {
    const Node* c = stack.back();
    stack.pop_back();
    const Node* left = c->ChildByField("left");
    const Node* right = c->ChildByField("right");
    if ((c->Type == "binary_expression" || c->Type == "boolean_operator") && left != nullptr &&
        right != nullptr) {
      std::string op = operatorOf(c, src);
      if ((!neg && (op == "&&" || op == "and")) || (neg && (op == "||" || op == "or"))) {
        if (const Node* r = withoutParens(right)) stack.push_back(r);
        if (const Node* l = withoutParens(left)) stack.push_back(l);
        continue;
      }
    }
    out.push_back({c, neg});
  }
  return out;
}

const siteAnalyzer::condNames& siteAnalyzer::namesOf(const Node* cond) {
  auto found = condNames_.find(cond);
  if (found != condNames_.end()) return found->second;
  condNames names;
  valueIdentifiers(cond, src, [&](std::string_view t) { names.ids.push_back(t); });
  std::sort(names.ids.begin(), names.ids.end());
  names.ids.erase(std::unique(names.ids.begin(), names.ids.end()), names.ids.end());
  for (auto t : names.ids) {
    auto it = eventsOf_.find(std::string(t));
    if (it != eventsOf_.end()) names.events.push_back(&it->second);
  }
  return condNames_.emplace(cond, std::move(names)).first->second;
}

bool siteAnalyzer::mentions(const Node* n, const Roots& roots) {
  for (auto t : namesOf(n).ids)
    if (roots.contains(t)) return true;
  return false;
}

bool siteAnalyzer::stableUntil(const Node* cond, const std::vector<const Node*>& loops,
                               uint32_t callStart) {
  uint32_t end = callStart;
  for (const Node* loop : loops)
    if (loop->Start > cond->Start && loop->End > end) end = loop->End;
  uint32_t start = cond->End;
  for (const nameEvents* ev : namesOf(cond).events) {
    auto at = std::lower_bound(ev->sorted.begin(), ev->sorted.end(), start);
    if (at != ev->sorted.end() && *at < end) return false;
  }
  return true;
}

std::string siteAnalyzer::spell(const Node* n, bool neg) const {
  n = withoutParens(n);
  if (n == nullptr) return {};
  std::string plain = collapse(text(n, src));
  if (!neg) return plain;
  const std::string& k = n->Type;
  if (k == "not_operator") {
    if (const Node* a = withoutParens(n->ChildByField("argument"))) return collapse(text(a, src));
  } else if (k == "unary_expression") {
    const Node* op = n->ChildByField("operator");
    if (op != nullptr && text(op, src) == "!") {
      const Node* a = n->ChildByField("argument");
      if (a == nullptr) a = n->ChildByField("operand");
      if ((a = withoutParens(a)) != nullptr) return collapse(text(a, src));
    }
  } else if (k == "binary_expression") {
    static const std::map<std::string, std::string, std::less<>> inverse = {
        {"==", "!="}, {"!=", "=="}, {"===", "!=="}, {"!==", "==="}};
    auto inv = inverse.find(operatorOf(n, src));
    const Node* l = n->ChildByField("left");
    const Node* r = n->ChildByField("right");
    if (inv != inverse.end() && l != nullptr && r != nullptr)
      return collapse(text(l, src)) + " " + inv->second + " " + collapse(text(r, src));
  } else if (k == "comparison_operator") {
    static const std::map<std::string, std::string, std::less<>> inverse = {
        {"==", "!="},     {"!=", "=="},     {"is", "is not"},
        {"is not", "is"}, {"in", "not in"}, {"not in", "in"}};
    auto inv = inverse.find(operatorOf(n, src));
    if (n->NamedChildCount() == 2 && inv != inverse.end())
      return collapse(text(n->NamedChild(0), src)) + " " + inv->second + " " +
             collapse(text(n->NamedChild(1), src));
  }
  return lang == "py" ? "not (" + plain + ")" : "!(" + plain + ")";
}

std::string siteAnalyzer::renderGuard(const std::vector<guardAtom>& atoms, const Roots& roots,
                                      const Node* call) {
  std::vector<const Node*> loops;
  for (const Node* a = call->Parent; a != nullptr && a != fn; a = a->Parent)
    if (loopKind(a->Type)) loops.push_back(a);
  // Conjuncts are spelled only when taken: the rest are only counted.
  struct kept {
    uint32_t start;
    guardAtom part;
  };
  std::vector<kept> conjs;
  for (const auto& atom : atoms) {
    for (const auto& part : splitConj(atom.node, atom.neg)) {
      if (mentions(part.node, roots) && stableUntil(part.node, loops, call->Start))
        conjs.push_back({part.node->Start, part});
    }
  }
  if (conjs.empty()) return {};
  std::stable_sort(conjs.begin(), conjs.end(),
                   [](const kept& a, const kept& b) { return a.start < b.start; });
  const std::string sep = lang == "py" ? " and " : " && ";
  std::string out = spell(conjs.front().part.node, conjs.front().part.neg);
  size_t taken = 1;
  for (; taken < conjs.size(); ++taken) {
    conj next{conjs[taken].start, spell(conjs[taken].part.node, conjs[taken].part.neg)};
    if (out.size() + sep.size() + next.text.size() > kGuardLimit) break;
    out += sep + next.text;
  }
  if (taken < conjs.size()) out += " (+" + std::to_string(conjs.size() - taken) + ")";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Awaited and checked results.

std::string siteAnalyzer::awaitedOf(const Node* call) const {
  const Node* p = parentPastParens(call);
  std::string_view k = p != nullptr ? std::string_view(p->Type) : std::string_view();
  if (lang == "go" || lang == "java" || lang == "kotlin" || lang == "c") return "n/a";
  if (lang == "js" || lang == "rust") return k == "await_expression" ? "true" : "false";
  if (lang == "py") return k == "await" ? "true" : "false";
  if (lang == "cpp") return k == "await_expression" ? "true" : "n/a";
  return "unknown";
}

std::vector<std::string> siteAnalyzer::checkedOf(
    const Node* call, const std::vector<verify::UsageFact>& usage) const {
  std::set<std::string> words;
  const Node* p = parentPastParens(call);
  while (p != nullptr && (p->Type == "await_expression" || p->Type == "await" ||
                          (p->Type == "unary_expression" && operatorOf(p, src) == "void")))
    p = parentPastParens(p);
  if (p != nullptr) {
    const std::string& k = p->Type;
    if (k == "expression_statement" || k == "go_statement" || k == "defer_statement" ||
        k == "statement_block" || k == "block")
      words.insert("discarded");
    if (k == "try_expression") words.insert("error");
  }
  for (const auto& u : usage) {
    if (u.Kind == "truthy") words.insert("truthy");
    if (u.Kind == "try_guard") words.insert("try");
    if (u.Kind == "null_check" || u.Kind == "null_coalesce") words.insert("null");
    if (u.Kind == "err_checked") words.insert("error");
    if (u.Kind == "err_ignored") words.insert("ignored");
  }
  std::vector<std::string> out;
  for (const char* w : {"error", "null", "truthy", "try", "ignored", "discarded"})
    if (words.contains(w)) out.emplace_back(w);
  if (out.empty() && !usage.empty()) out.emplace_back("none");
  return out;
}

bool siteAnalyzer::awaitedBinding(const Node* n) const {
  if (n == nullptr) return false;
  if (n->Type == "await_expression" || n->Type == "await") return true;
  if (n->Type != "identifier") return false;
  std::string t(text(n, src));
  auto v = valueOf.find(t);
  if (!boundOnce(t) || v == valueOf.end()) return false;
  return v->second->Type == "await_expression" || v->second->Type == "await";
}

std::string siteAnalyzer::callbackFirstParam(const Node* cb) const {
  const Node* p = cb->ChildByField("parameter");
  if (p != nullptr && p->Type == "identifier") return std::string(text(p, src));
  return firstParamName(cb, src);
}

std::optional<verify::ReceiverFact> siteAnalyzer::promiseCallbackParam(const Node* n) {
  if (lang != "js" || n == nullptr || n->Type != "identifier") return std::nullopt;
  std::string t(text(n, src));
  if (params.contains(t)) return std::nullopt;
  const Node* cb = n->Parent;
  while (cb != nullptr && cb != fn && cb->Type != "function" && cb->Type != "arrow_function" &&
         cb->Type != "function_expression")
    cb = cb->Parent;
  if (cb == nullptr || cb == fn) return std::nullopt;
  if (callbackFirstParam(cb) != t) return std::nullopt;
  const Node* args = cb->Parent;
  if (args == nullptr || args->Type != "arguments" || firstNamed(args) != cb) return std::nullopt;
  const Node* call = args->Parent;
  if (call == nullptr || call->Type != "call_expression") return std::nullopt;
  const Node* member = call->ChildByField("function");
  if (member == nullptr || member->Type != "member_expression") return std::nullopt;
  const Node* prop = member->ChildByField("property");
  if (prop == nullptr || text(prop, src) != "then") return std::nullopt;
  const Node* promise = unwrapFully(member->ChildByField("object"));
  if (promise == nullptr) return std::nullopt;
  verify::ReceiverFact r;
  r.Origin = "call";
  r.Awaited = true;
  if (promise->Type == "identifier") {
    Origin o = originOf(promise);
    if (o.origin != "call") return std::nullopt;
    r.Detail = o.detail;
    return r;
  }
  if (promise->Type == "call_expression") {
    const Node* callee = promise->ChildByField("function");
    if (callee != nullptr && callee->Type == "member_expression") {
      const Node* p = callee->ChildByField("property");
      auto pt = text(p, src);
      if (p != nullptr && (pt == "then" || pt == "catch" || pt == "finally")) return std::nullopt;
    }
    r.Detail = calleeDetail(promise);
    return r;
  }
  return std::nullopt;
}

}  // namespace

std::vector<verify::CallSite> analyzeCallSites(std::string_view lang, std::string_view src,
                                               const Node* fn, uint32_t lineBase,
                                               const std::vector<verify::Param>& params,
                                               std::string_view receiver) {
  std::vector<verify::CallSite> out;
  if (!isLang(lang) || fn == nullptr) return out;
  const Node* body = fn->ChildByField("body");
  if (body == nullptr) return out;
  siteAnalyzer a;
  a.lang = std::string(lang);
  a.src = src;
  a.fn = fn;
  a.body = body;
  a.lineBase = lineBase;
  for (const auto& p : params) a.params[p.Name] = p;
  if (!receiver.empty() && !a.params.contains(receiver)) {
    verify::Param r;
    r.Name = std::string(receiver);
    a.params[r.Name] = r;
  }
  a.scan();
  a.collectAll(out);
  return out;
}

}  // namespace tessivane::extract::detail
