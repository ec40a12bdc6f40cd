#include "internal/verify/retshape/retshape.h"

#include <array>
#include <vector>

#include "internal/base/strings.h"

namespace tessivane::retshape {

using astmirror::Node;

bool Value::Nullish() const {
  return Kind == "null" || Kind == "undefined";
}

bool Value::Empty() const {
  return (Kind == "string" && Text.empty()) || Kind == "emptyArray" || Kind == "emptyObject";
}

std::string Value::Display() const {
  if (Kind.empty()) return "?";
  if (Kind == "string") return "'" + Text + "'";
  return Text;
}

bool Return::nonNull() const {
  if (Kind == "new" || Kind == "array" || Kind == "object" || Kind == "template") return true;
  return Kind == "const" && !Const.Nullish();
}

const Node* firstNamed(const Node* n) {
  if (n == nullptr) return nullptr;
  for (const auto& c : n->Children)
    if (c->Named) return c.get();
  return nullptr;
}

bool isNestedFunction(std::string_view t) {
  return t == "function" || t == "function_expression" || t == "arrow_function" ||
         t == "function_declaration" || t == "generator_function" ||
         t == "generator_function_declaration" || t == "method_definition" || t == "class_body";
}

namespace {

bool isWrapper(std::string_view t) {
  return t == "as_expression" || t == "non_null_expression" || t == "satisfies_expression" ||
         t == "parenthesized_expression";
}

// The characters of a string literal between its quotes, escapes as written.
std::string stringText(std::string_view source, const Node* n) {
  std::string out;
  for (const auto& c : n->Children)
    if (c->Type == "string_fragment" || c->Type == "escape_sequence") out += c->Text(source);
  return out;
}

std::string operatorOf(const Node* n) {
  for (const auto& c : n->Children)
    if (!c->Named) return c->Type;
  return "";
}

Return constReturn(std::string kind, std::string text) {
  Return r;
  r.Kind = "const";
  r.Const = Value{std::move(kind), std::move(text)};
  r.HasConst = true;
  return r;
}

Return otherReturn() {
  Return r;
  r.Kind = "other";
  return r;
}

std::string keyName(std::string_view source, const Node* key) {
  if (key->Type == "property_identifier" || key->Type == "shorthand_property_identifier")
    return std::string(key->Text(source));
  if (key->Type == "number") return std::string(base::TrimSpace(key->Text(source)));
  if (key->Type == "string") return stringText(source, key);
  return "";
}

Return classifyNode(std::string_view source, const Node* node, bool withFields);

// The fields of an object literal; a member it cannot list empties them. Member values are
// classified without their own fields (only their constants are kept), so nested literals are
// never descended into.
Return objectReturn(std::string_view source, const Node* obj) {
  Return r;
  r.Kind = "object";
  std::set<std::string> seen;
  for (const auto& c : obj->Children) {
    if (!c->Named) continue;
    if (c->Type == "pair") {
      const Node* key = c->ChildByField("key");
      if (key == nullptr || key->Type == "computed_property_name") return r.Fields.clear(), r;
      std::string name = keyName(source, key);
      if (name.empty() || !seen.insert(name).second) return r.Fields.clear(), r;
      Return v = classifyNode(source, c->ChildByField("value"), false);
      r.Fields.push_back(Field{name, v.Const, v.HasConst});
    } else if (c->Type == "shorthand_property_identifier") {
      std::string name(c->Text(source));
      if (!seen.insert(name).second) return r.Fields.clear(), r;
      r.Fields.push_back(Field{name, {}, false});
    } else {
      r.Fields.clear();
      return r;
    }
  }
  return r;
}

Return classifyNode(std::string_view source, const Node* node, bool withFields) {
  const Node* n = unwrap(node);
  if (n == nullptr) return otherReturn();
  const std::string& t = n->Type;
  if (t == "null") return constReturn("null", "null");
  if (t == "true" || t == "false") return constReturn("bool", t);
  if (t == "number") return constReturn("number", std::string(base::TrimSpace(n->Text(source))));
  if (t == "undefined") return constReturn("undefined", "undefined");
  if (t == "string") return constReturn("string", stringText(source, n));
  if (t == "template_string") {
    for (const auto& c : n->Children)
      if (c->Type == "template_substitution") {
        Return r;
        r.Kind = "template";
        return r;
      }
    return constReturn("string", stringText(source, n));
  }
  if (t == "array") {
    if (firstNamed(n) == nullptr) return constReturn("emptyArray", "[]");
    Return r;
    r.Kind = "array";
    return r;
  }
  if (t == "object") {
    if (firstNamed(n) == nullptr) return constReturn("emptyObject", "{}");
    if (withFields) return objectReturn(source, n);
    Return r;
    r.Kind = "object";
    return r;
  }
  if (t == "new_expression") {
    Return r;
    r.Kind = "new";
    return r;
  }
  if (t == "unary_expression") {
    std::string op = operatorOf(n);
    const Node* arg = unwrap(n->ChildByField("argument"));
    if ((op == "-" || op == "+") && arg != nullptr && arg->Type == "number")
      return constReturn("number", op + std::string(base::TrimSpace(arg->Text(source))));
  }
  return otherReturn();
}

// --- Gate -------------------------------------------------------------------------------

const Node* functionNode(const Node* n) {
  // Value-holding wrappers are followed iteratively.
  while (n != nullptr) {
    const std::string& t = n->Type;
    if (t == "function" || t == "function_expression" || t == "arrow_function" ||
        t == "function_declaration" || t == "method_definition" || t == "generator_function" ||
        t == "generator_function_declaration")
      return n;
    if (t == "pair" || t == "variable_declarator" || t == "field_definition" ||
        t == "public_field_definition") {
      n = n->ChildByField("value");
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

bool precededByDecorator(std::string_view source, uint32_t start) {
  if (start > source.size()) return false;
  size_t ws = start > 4096 ? start - 4096 : 0;
  std::string_view window = source.substr(ws, start - ws);
  size_t lb = window.rfind('\n');
  if (lb == std::string_view::npos) return false;
  std::string_view above = window.substr(0, lb);
  for (int lines = 0; lines < 40; ++lines) {
    size_t nl = above.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? above : above.substr(nl + 1);
    std::string_view tl = base::TrimSpace(line);
    if (!tl.empty()) {
      if (tl.front() == '@') return true;
      bool comment = base::HasPrefix(tl, "*") || base::HasPrefix(tl, "//") ||
                     base::HasPrefix(tl, "/*") || base::HasSuffix(tl, "*/");
      bool continued = tl.back() == ')' || tl.back() == ',';
      if (!comment && !continued) return false;
    }
    if (nl == std::string_view::npos) return false;
    above = above.substr(0, nl);
  }
  return false;
}

std::string invisibleBody(std::string_view source, const Node* fn) {
  if (fn->Type == "generator_function" || fn->Type == "generator_function_declaration")
    return "generator: the return value is an iterator, not the yielded values";
  for (const auto& c : fn->Children) {
    if (c->Type == "*") return "generator: the return value is an iterator";
    if (c->Type == "decorator") return "decorated: a decorator can replace the function";
  }
  if (fn->Type == "method_definition") {
    const Node* name = fn->ChildByField("name");
    if (name != nullptr && name->Text(source) == "constructor")
      return "constructor: parameter properties and the implicit instance return are outside "
             "the body";
  }
  if (precededByDecorator(source, fn->Start))
    return "decorated: a decorator sibling can replace the function";
  return "";
}

// --- Parameters and effects ---------------------------------------------------------------

// The text of the first identifier in pre-order, or "".
std::string findIdentifier(std::string_view source, const Node* n) {
  std::string out;
  n->Walk([&](const Node& c) {
    if (!out.empty()) return false;
    if (c.Type == "identifier") {
      out = std::string(c.Text(source));
      return false;
    }
    return true;
  });
  return out;
}

std::vector<std::string> extractParams(std::string_view source, const Node* fn) {
  std::vector<std::string> out;
  const Node* params = fn->ChildByField("parameters");
  if (params == nullptr) return out;
  for (const auto& c : params->Children) {
    const std::string& t = c->Type;
    if (t == "(" || t == ")" || t == ",") continue;
    std::string name;
    if (t == "identifier") {
      name = std::string(c->Text(source));
    } else if (t == "required_parameter" || t == "optional_parameter" || t == "rest_pattern" ||
               t == "rest_parameter") {
      name = findIdentifier(source, c.get());
    }
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// The identifier a member or subscript chain starts from, or null. Iterative.
const Node* chainRoot(const Node* n) {
  while (n != nullptr) {
    if (n->Type == "identifier") return n;
    if (n->Type == "member_expression" || n->Type == "subscript_expression" ||
        n->Type == "call_expression" || n->Type == "non_null_expression" ||
        n->Type == "parenthesized_expression") {
      const Node* next = n->ChildByField("object");
      if (next == nullptr) next = n->ChildByField("function");
      if (next == nullptr) next = firstNamed(n);
      n = next;
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

bool isMemberLike(const Node* n) {
  return n != nullptr && (n->Type == "member_expression" || n->Type == "subscript_expression");
}

// Names the function declares anywhere in its subtree: parameters, variables, functions,
// classes and catch parameters.
std::set<std::string> declaredNames(std::string_view source, const Node* fn) {
  std::set<std::string> out;
  auto patternNames = [&](const Node* p) {
    if (p == nullptr) return;
    p->Walk([&](const Node& c) {
      if (c.Type == "member_expression" || c.Type == "subscript_expression" ||
          c.Type == "computed_property_name")
        return false;
      if (c.Type == "identifier" || c.Type == "shorthand_property_identifier_pattern")
        out.insert(std::string(c.Text(source)));
      return true;
    });
  };
  fn->Walk([&](const Node& c) {
    const std::string& t = c.Type;
    if (t == "formal_parameters") {
      patternNames(&c);
    } else if (t == "variable_declarator") {
      patternNames(c.ChildByField("name"));
    } else if (t == "function_declaration" || t == "class_declaration" ||
               t == "generator_function_declaration" || t == "function_expression" ||
               t == "function") {
      if (const Node* name = c.ChildByField("name"); name != nullptr && name->Type == "identifier")
        out.insert(std::string(name->Text(source)));
    } else if (t == "arrow_function") {
      if (const Node* p = c.ChildByField("parameter")) patternNames(p);
    } else if (t == "catch_clause") {
      patternNames(c.ChildByField("parameter"));
    } else if (t == "for_in_statement") {
      if (c.ChildByField("kind") != nullptr) patternNames(c.ChildByField("left"));
    }
    return true;
  });
  return out;
}

void inferEffects(std::string_view source, const Node* fn, const Node* body, Facts& f) {
  bool io = false, memberWrite = false, throws = false;
  std::vector<const Node*> plainTargets;  // plain names assigned or updated
  auto addRoot = [&](const Node* n) {
    if (const Node* r = chainRoot(n)) f.MayModify.insert(std::string(r->Text(source)));
  };
  body->Walk([&](const Node& n) {
    const std::string& t = n.Type;
    if (t == "call_expression" || t == "new_expression" || t == "await_expression") {
      io = true;
      // A method call can change its receiver, and a callee can change what it is given.
      const Node* callee = n.ChildByField(t == "new_expression" ? "constructor" : "function");
      if (isMemberLike(callee)) addRoot(callee->ChildByField("object"));
      if (const Node* args = n.ChildByField("arguments"))
        for (const auto& a : args->Children)
          if (a->Named) addRoot(a->Type == "spread_element" ? firstNamed(a.get()) : a.get());
    } else if (t == "throw_statement") {
      throws = true;
    } else if (t == "assignment_expression" || t == "augmented_assignment_expression") {
      const Node* left = n.ChildByField("left");
      if (left != nullptr && left->Type == "identifier") {
        std::string name(left->Text(source));
        if (!name.empty()) f.WritesTo.insert(name);
        plainTargets.push_back(left);
      } else if (left != nullptr) {
        memberWrite = true;
        const Node* obj = left->ChildByField("object");
        if (obj != nullptr && obj->Type == "identifier") {
          std::string name(obj->Text(source));
          if (!name.empty()) f.WritesTo.insert(name);
        }
        addRoot(left);
      }
      if (const Node* right = n.ChildByField("right");
          right != nullptr && right->Type == "identifier")
        addRoot(right);
    } else if (t == "update_expression") {
      const Node* arg = n.ChildByField("argument");
      if (arg != nullptr && arg->Type == "identifier") {
        plainTargets.push_back(arg);
      } else if (arg != nullptr) {
        f.MemberUpdates = true;
        addRoot(arg);
      }
    } else if (t == "unary_expression" && operatorOf(&n) == "delete") {
      f.MemberUpdates = true;
      addRoot(n.ChildByField("argument"));
    } else if (t == "variable_declarator") {
      if (const Node* v = n.ChildByField("value"); v != nullptr && v->Type == "identifier")
        addRoot(v);
    }
    return true;
  });
  if (!plainTargets.empty()) {
    std::set<std::string> declared = declaredNames(source, fn);
    for (const Node* p : plainTargets)
      if (!declared.contains(std::string(p->Text(source)))) f.OuterWrites = true;
  }
  f.Effects.value = io ? "io" : (memberWrite ? "writes_params" : "pure");
  f.Throws = throws;
}

std::vector<Return> collectReturns(std::string_view source, const Node* body) {
  std::vector<Return> out;
  body->Walk([&](const Node& n) {
    if (&n != body && isNestedFunction(n.Type)) return false;
    if (n.Type == "return_statement") {
      const Node* value = firstNamed(&n);
      out.push_back(value == nullptr ? constReturn("undefined", "undefined")
                                     : classifyNode(source, value, true));
      return false;
    }
    return true;
  });
  return out;
}

}  // namespace

const Node* unwrap(const Node* node) {
  const Node* n = node;
  for (int i = 0; n != nullptr && isWrapper(n->Type); ++i) {
    if (i == 16) return nullptr;
    n = firstNamed(n);
  }
  return n;
}

Return classify(std::string_view source, const Node* node) {
  return classifyNode(source, node, true);
}

bool statementTerminates(const Node* stmt, bool loopExits) {
  // Every statement on the stack must terminate; blocks and if statements push their parts.
  std::vector<const Node*> pending = {stmt};
  while (!pending.empty()) {
    const Node* s = pending.back();
    pending.pop_back();
    if (s == nullptr) return false;
    const std::string& t = s->Type;
    if (t == "return_statement" || t == "throw_statement") continue;
    if (loopExits && (t == "break_statement" || t == "continue_statement")) continue;
    if (t == "statement_block") {
      const Node* last = nullptr;
      for (const auto& c : s->Children)
        if (c->Named && c->Type != "comment") last = c.get();
      pending.push_back(last);
      continue;
    }
    if (t == "if_statement") {
      const Node* cons = s->ChildByField("consequence");
      const Node* alt = s->ChildByField("alternative");
      if (cons == nullptr || alt == nullptr) return false;
      if (alt->Type == "else_clause") alt = firstNamed(alt);
      pending.push_back(cons);
      pending.push_back(alt);
      continue;
    }
    return false;
  }
  return true;
}

bool blockTerminates(const Node* block, bool loopExits) {
  if (block == nullptr) return false;
  if (block->Type != "statement_block") {
    // A block-like node other than a statement block: its last statement decides.
    const Node* last = nullptr;
    for (const auto& c : block->Children)
      if (c->Named && c->Type != "comment") last = c.get();
    return last != nullptr && statementTerminates(last, loopExits);
  }
  return statementTerminates(block, loopExits);
}

GateResult Gate(std::string_view lang, std::string_view source, const Node* node) {
  GateResult g;
  if (node == nullptr) return g.Reason = "no node", g;
  if (lang != "js" && lang != "ts" && lang != "tsx")
    return g.Reason = "language not modeled: " + std::string(lang), g;
  const Node* fn = functionNode(node);
  if (fn == nullptr) return g.Reason = "not a function node: " + node->Type, g;
  if (std::string why = invisibleBody(source, fn); !why.empty()) return g.Reason = why, g;
  for (const auto& c : fn->Children)
    if (c->Type == "async") g.Async = true;
  const Node* body = fn->ChildByField("body");
  if (body == nullptr) {
    g.Async = false;
    return g.Reason = "no body (signature, overload or abstract member)", g;
  }
  g.Fn = fn;
  g.Body = body;
  return g;
}

Facts Analyze(std::string_view lang, std::string_view source, const Node* node) {
  Facts f;
  GateResult g = Gate(lang, source, node);
  if (!g.Reason.empty()) {
    f.Abstain = g.Reason;
    return f;
  }
  f.Complete = true;
  f.Async = g.Async;
  if (g.Body->Type == "statement_block") {
    f.Returns = collectReturns(source, g.Body);
    f.ImplicitVoid = !blockTerminates(g.Body);
  } else {
    f.Returns.push_back(classify(source, g.Body));
  }
  f.ReturnCount = static_cast<int64_t>(f.Returns.size());
  f.NeverReturns = f.Returns.empty() && !f.ImplicitVoid;
  f.HasNullishReturn = f.ImplicitVoid;
  for (const Return& r : f.Returns)
    if (r.Kind == "const" && r.Const.Nullish()) f.HasNullishReturn = true;

  std::vector<Value> exits;
  bool allConst = true;
  if (f.ImplicitVoid) exits.push_back(Value{"undefined", "undefined"});
  for (const Return& r : f.Returns) {
    if (!r.HasConst) allConst = false;
    exits.push_back(r.Const);
  }
  if (!exits.empty() && allConst) {
    bool same = true;
    for (const Value& v : exits) same = same && v == exits.front();
    if (same) {
      f.HasConstant = true;
      f.Constant = exits.front();
    }
  }
  f.AllNonNull = !f.ImplicitVoid && !f.Returns.empty();
  for (const Return& r : f.Returns) f.AllNonNull = f.AllNonNull && r.nonNull();
  if (f.ReturnCount == 1 && f.Returns[0].Kind == "object" && !f.Returns[0].Fields.empty())
    f.ObjectShape = f.Returns[0];
  f.Params = extractParams(source, g.Fn);
  inferEffects(source, g.Fn, g.Body, f);
  f.ReturnsParam = singleReturnsParamFromBody(source, g.Body, f.Params);
  f.ReturnsLengthOf = singleReturnsLengthOfFromBody(source, g.Body, f.Params);
  f.ReturnsIndexOf = singleReturnsIndexOfFromBody(source, g.Body, f.Params);
  f.ReturnsBinaryExpr = singleReturnsBinaryExprFromBody(source, g.Body, f.Params);
  f.ReturnsMethodCall = singleReturnsMethodCallFromBody(source, g.Body, f.Params);
  f.ReturnsPromiseWrapper = singleReturnsPromiseWrapperFromBody(source, g.Body, f.Params);
  return f;
}

}  // namespace tessivane::retshape
