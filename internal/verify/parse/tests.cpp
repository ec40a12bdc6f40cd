// Test-case discovery: Go test and fuzz functions, Python test functions and methods, and
// JavaScript/TypeScript describe/it/test calls.
#include <algorithm>
#include <set>
#include <tuple>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/verify/parse/decls.h"
#include "internal/verify/parse/walkers.h"

namespace tessivane::parse::detail {

using verify::TestCaseRecord;
using verify::TestImportBinding;

namespace {

verify::Span toSpan(Node n) {
  Span s = SpanOf(n);
  return {s.StartLine, s.StartCol, s.EndLine, s.EndCol};
}

// Pushes the named children of `n` so that they pop in document order.
template <typename Frame, typename Make>
void pushNamedChildren(std::vector<Frame>& stack, Node n, Make make) {
  auto children = n.NamedChildren();
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(make(*it));
}

// ---- Go ----

struct GoTestingAliases {
  std::set<std::string, std::less<>> names{"testing"};
  bool dot = false;
};

GoTestingAliases goTestingImportAliases(Node root, std::string_view source) {
  GoTestingAliases out;
  std::vector<Node> stack = {root};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    if (n.Type() == "import_spec") {
      if (trimChars(fieldText(n, "path", source), "\"`") != "testing") continue;
      std::string name = fieldText(n, "name", source);
      if (name == ".") {
        out.dot = true;
      } else if (name != "_" && !name.empty()) {
        out.names.insert(name);
      }
      continue;
    }
    pushNamedChildren(stack, n, [](Node c) { return c; });
  }
  return out;
}

bool goSemanticTestSignature(Node fn, std::string_view name, std::string_view source,
                             const GoTestingAliases& aliases) {
  if (!fn.ChildByField("type_parameters").IsNull()) return false;
  if (Node result = fn.ChildByField("result"); !result.IsNull()) {
    if (result.Type() != "parameter_list" || result.NamedChildCount() != 0) return false;
  }
  Node params = fn.ChildByField("parameters");
  if (params.IsNull() || params.NamedChildCount() != 1) return false;
  Node decl = params.NamedChild(0);
  if (decl.Type() != "parameter_declaration") return false;
  int names = 0;
  for (uint32_t i = 0; i < decl.ChildCount(); ++i)
    if (decl.FieldNameOfChild(i) == "name") ++names;
  if (names > 1) return false;
  std::string type = removeAllSpace(fieldText(decl, "type", source));
  const std::string letter = base::HasPrefix(name, "Fuzz") ? "F" : "T";
  for (const auto& alias : aliases.names)
    if (type == "*" + alias + "." + letter) return true;
  return aliases.dot && type == "*" + letter;
}

std::vector<TestCaseRecord> extractGoTestCases(Node root, std::string_view source,
                                               std::string_view path) {
  std::vector<TestCaseRecord> out;
  if (!base::HasSuffix(base::ToLower(path), "_test.go")) return out;
  GoTestingAliases aliases = goTestingImportAliases(root, source);
  std::vector<Node> stack = {root};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    if (n.Type() != "function_declaration") {
      pushNamedChildren(stack, n, [](Node c) { return c; });
      continue;
    }
    std::string name = fieldText(n, "name", source);
    if (!goSemanticTestName(name) || !goSemanticTestSignature(n, name, source, aliases)) continue;
    TestCaseRecord r;
    r.Name = name;
    r.QualifiedName = name;
    r.SourceText = NodeText(n, source);
    r.Span = toSpan(n);
    r.CalleeRefs = goCallees(n, source).Names;
    out.push_back(std::move(r));
  }
  return out;
}

// ---- Python ----

struct PyFrame {
  Node node;
  Scope scope;
  bool disabled = false;
  bool focused = false;
};

void pyAddFunction(std::vector<TestCaseRecord>& out, Node fn, Node outer, const Scope& scope,
                   const std::string& name, bool disabled, bool focused, std::string_view source) {
  if (name.size() < 5 || !base::HasPrefix(name, "test_")) return;
  TestCaseRecord r;
  r.Name = name;
  r.QualifiedName = scope.Qualify(name);
  r.SourceText = NodeText(outer, source);
  r.Span = toSpan(outer);
  r.CalleeRefs = pyCallees(fn, source).Names;
  r.Disabled = disabled;
  r.Focused = focused;
  out.push_back(std::move(r));
}

std::vector<TestCaseRecord> extractPythonTestCases(Node root, std::string_view source) {
  std::vector<TestCaseRecord> out;
  std::vector<PyFrame> stack = {{root, Scope(), false, false}};
  auto visitChildren = [&](Node n, const Scope& scope, bool disabled, bool focused) {
    pushNamedChildren(stack, n, [&](Node c) { return PyFrame{c, scope, disabled, focused}; });
  };
  while (!stack.empty()) {
    PyFrame f = std::move(stack.back());
    stack.pop_back();
    std::string_view t = f.node.Type();
    if (t == "function_definition") {
      std::string name = fieldText(f.node, "name", source);
      pyAddFunction(out, f.node, f.node, f.scope, name, f.disabled, f.focused, source);
      visitChildren(f.node, f.scope.Extend(name), f.disabled, f.focused);
    } else if (t == "decorated_definition") {
      Node def = f.node.ChildByField("definition");
      if (def.IsNull()) continue;
      std::string decorators =
          base::ToLower(source.substr(f.node.StartByte(), def.StartByte() - f.node.StartByte()));
      bool disabled = f.disabled || base::Contains(decorators, ".skip");
      bool focused =
          f.focused || base::Contains(decorators, ".focus") || base::Contains(decorators, ".only");
      if (def.Type() == "function_definition") {
        std::string name = fieldText(def, "name", source);
        pyAddFunction(out, def, f.node, f.scope, name, disabled, focused, source);
        visitChildren(def, f.scope.Extend(name), disabled, focused);
      } else {
        stack.push_back({def, f.scope, disabled, focused});
      }
    } else if (t == "class_definition") {
      std::string name = fieldText(f.node, "name", source);
      visitChildren(f.node, name.empty() ? f.scope : f.scope.Extend(name), f.disabled, f.focused);
    } else {
      visitChildren(f.node, f.scope, f.disabled, f.focused);
    }
  }
  return out;
}

// ---- JavaScript / TypeScript ----

struct TSCallKind {
  bool matched = false;
  bool suite = false;
  bool disabled = false;
  bool focused = false;
};

TSCallKind classifyTSTestCall(Node callee, std::string_view source) {
  TSCallKind k;
  std::string text = NodeText(callee, source);
  std::erase(text, ' ');
  auto pieces = base::Split(text, ".");
  if (pieces.empty()) return k;
  std::string_view first = pieces[0];
  if (first == "it" || first == "test") {
  } else if (first == "fit") {
    k.focused = true;
  } else if (first == "xit" || first == "xtest") {
    k.disabled = true;
  } else if (first == "describe" || first == "suite" || first == "context") {
    k.suite = true;
  } else if (first == "fdescribe") {
    k.suite = k.focused = true;
  } else if (first == "xdescribe") {
    k.suite = k.disabled = true;
  } else {
    return k;
  }
  k.matched = true;
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    if (p == "skip" || p == "todo" || p == "disable" || p == "disabled") k.disabled = true;
    if (p == "only" || p == "focus" || p == "focused") k.focused = true;
  }
  return k;
}

std::string tsStaticTestTitle(Node n, std::string_view source) {
  if (n.Type() != "string" && n.Type() != "template_string") return {};
  std::string text = NodeText(n, source);
  if (text.size() < 2) return {};
  char q = text.front();
  if ((q == '"' || q == '\'' || q == '`') && text.back() == q)
    text = text.substr(1, text.size() - 2);
  if (base::Contains(text, "${")) return {};
  text = base::ReplaceAll(text, "\\\"", "\"");
  text = base::ReplaceAll(text, "\\'", "'");
  return trimmed(text);
}

std::pair<std::string, Node> tsTestCallArguments(Node call, std::string_view source) {
  Node args = call.ChildByField("arguments");
  if (args.IsNull() || args.NamedChildCount() == 0) return {{}, Node()};
  std::string title = tsStaticTestTitle(args.NamedChild(0), source);
  Node body;
  for (uint32_t i = 1; i < args.NamedChildCount(); ++i) {
    Node a = args.NamedChild(i);
    std::string_view t = a.Type();
    if (t == "function" || t == "function_expression" || t == "arrow_function") body = a;
  }
  return {std::move(title), body};
}

struct TSFrame {
  Node node;
  Scope suites;
  bool disabled = false;
  bool focused = false;
};

std::vector<TestCaseRecord> extractTSTestCases(Node root, std::string_view source) {
  std::vector<TestCaseRecord> out;
  std::vector<TSFrame> stack = {{root, Scope(), false, false}};
  auto visitChildren = [&](const TSFrame& f) {
    pushNamedChildren(stack, f.node, [&](Node c) {
      return TSFrame{c, f.suites, f.disabled, f.focused};
    });
  };
  while (!stack.empty()) {
    TSFrame f = std::move(stack.back());
    stack.pop_back();
    if (f.node.Type() != "call_expression") {
      visitChildren(f);
      continue;
    }
    TSCallKind k = classifyTSTestCall(f.node.ChildByField("function"), source);
    if (!k.matched) {
      visitChildren(f);
      continue;
    }
    auto [title, body] = tsTestCallArguments(f.node, source);
    bool disabled = f.disabled || k.disabled;
    bool focused = f.focused || k.focused;
    if (title.empty()) {
      visitChildren(f);
      continue;
    }
    if (k.suite) {
      if (!body.IsNull()) stack.push_back({body, f.suites.Extend(title), disabled, focused});
      continue;
    }
    TestCaseRecord r;
    r.Name = title;
    r.QualifiedName = f.suites.Qualify(title, " > ");
    r.SourceText = NodeText(f.node, source);
    r.Span = toSpan(f.node);
    if (!body.IsNull()) r.CalleeRefs = tsCallees(body, source).Names;
    r.Disabled = disabled;
    r.Focused = focused;
    out.push_back(std::move(r));
  }
  return out;
}

std::string staticImportModule(Node n, std::string_view source) {
  std::string text = trimmed(NodeText(n, source));
  if (text.size() < 2) return {};
  char q = text.front();
  if ((q != '\'' && q != '"') || text.back() != q) return {};
  return trimmed(std::string_view(text).substr(1, text.size() - 2));
}

std::string semanticTestCaseID(std::string_view path, std::string_view qualified, int64_t line,
                               int64_t col) {
  return std::string(path) + "#test#" + std::string(qualified) + "#" + std::to_string(line) + ":" +
         std::to_string(col);
}

}  // namespace

bool goSemanticTestName(std::string_view name) {
  std::string_view rest;
  if (base::HasPrefix(name, "Test")) {
    rest = name.substr(4);
  } else if (base::HasPrefix(name, "Fuzz")) {
    rest = name.substr(4);
  } else {
    return false;
  }
  if (rest.empty()) return true;
  auto [r, w] = base::DecodeRune(rest);
  return !base::IsLower(r);
}

std::vector<TestImportBinding> tsTestImportBindings(Node root, std::string_view source) {
  std::vector<TestImportBinding> out;
  std::vector<Node> stack = {root};
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    if (n.Type() != "import_statement") {
      pushNamedChildren(stack, n, [](Node c) { return c; });
      continue;
    }
    std::string module = staticImportModule(n.ChildByField("source"), source);
    if (module.empty()) continue;
    std::vector<Node> inner = {n};
    while (!inner.empty()) {
      Node m = inner.back();
      inner.pop_back();
      if (m.Type() == "import_specifier") {
        std::string name = trimmed(fieldText(m, "name", source));
        std::string alias = trimmed(fieldText(m, "alias", source));
        if (!name.empty()) out.push_back({alias.empty() ? name : alias, name, module});
        continue;
      }
      pushNamedChildren(inner, m, [](Node c) { return c; });
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.LocalName, a.ImportedName, a.Module) <
           std::tie(b.LocalName, b.ImportedName, b.Module);
  });
  return out;
}

std::vector<TestCaseRecord> extractSemanticTestCases(std::string_view lang, Node root,
                                                     std::string_view source,
                                                     std::string_view path) {
  std::vector<TestCaseRecord> out;
  std::vector<TestImportBinding> bindings;
  if (lang == "go") {
    out = extractGoTestCases(root, source, path);
  } else if (lang == "py") {
    out = extractPythonTestCases(root, source);
  } else if (lang == "ts" || lang == "tsx" || lang == "js") {
    out = extractTSTestCases(root, source);
    bindings = tsTestImportBindings(root, source);
  }
  for (auto& r : out) {
    r.Language = std::string(lang);
    r.Path = std::string(path);
    r.SourceText = trimmed(r.SourceText);
    r.ImportBindings = bindings;
    if (r.ID.empty())
      r.ID = semanticTestCaseID(path, r.QualifiedName, r.Span.StartLine, r.Span.StartCol);
  }
  return out;
}

std::string removeAllSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, w] = base::DecodeRune(s);
    if (w == 0) w = 1;
    if (!base::IsSpace(r) || r == base::kRuneError) out.append(s.substr(0, w));
    s.remove_prefix(w);
  }
  return out;
}

}  // namespace tessivane::parse::detail
