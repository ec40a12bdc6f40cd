// Signatures of Go, JavaScript/TypeScript and Python functions: parameter records, the output,
// the arity and the size variables of sized parameters.
#include <map>

#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

using verify::ArityFacts;
using verify::Output;
using verify::Param;

using ParamMap = std::map<std::string, Param>;

bool isTypeAnnotation(const Node* n) {
  return n != nullptr && (n->Type == "type_annotation" || n->Type == "opting_type_annotation" ||
                          n->Type == "type_predicate_annotation");
}

struct GoParamParts {
  std::vector<std::string> names;
  NormType type;
  const Node* typeNode = nullptr;
};

GoParamParts goParam(const Node* decl, std::string_view src) {
  GoParamParts out;
  for (const auto& c : decl->Children) {
    if (c->Type == "identifier") {
      out.names.emplace_back(text(c.get(), src));
    } else if (c->Named) {
      out.typeNode = c.get();
      break;
    }
  }
  out.type = normalizeGoType(out.typeNode, src);
  return out;
}

Param goRecord(const std::string& name, const GoParamParts& p, std::string_view kind,
               std::string_view src) {
  Param r;
  r.Name = name;
  r.Type = p.type.text;
  r.Nullable = p.type.nullable;
  auto f = goFacts(p.typeNode, src);
  r.By = f.by;
  r.Writable = f.writable;
  r.Raw = rawTypeText(p.typeNode, src);
  r.Kind = kind;
  r.Optional = "false";
  return r;
}

ArityFacts goSignature(std::string_view src, const Node* fn, ParamMap& out) {
  if (const Node* recv = fn->ChildByField("receiver")) {
    for (const auto& c : recv->Children) {
      if (c->Type != "parameter_declaration") continue;
      auto p = goParam(c.get(), src);
      for (const auto& name : p.names) out[name] = goRecord(name, p, "receiver", src);
    }
  }
  const Node* params = fn->ChildByField("parameters");
  ArityFacts a{.Known = true};
  if (params == nullptr) return a;
  int64_t count = 0;
  for (const auto& c : params->Children) {
    if (c->Type == "parameter_declaration") {
      auto p = goParam(c.get(), src);
      for (const auto& name : p.names) out[name] = goRecord(name, p, "positional", src);
      count += p.names.empty() ? 1 : static_cast<int64_t>(p.names.size());
    } else if (c->Type == "variadic_parameter_declaration") {
      auto p = goParam(c.get(), src);
      for (const auto& name : p.names) {
        Param r;
        r.Name = name;
        r.Kind = "variadic";
        r.Optional = "true";
        r.By = "reference";
        r.Writable = "true";
        r.Type = "list<" + p.type.text + ">";
        r.Raw = "..." + rawTypeText(p.typeNode, src);
        out[name] = r;
      }
      a.Unbounded = true;
    }
  }
  a.Min = a.Max = count;
  return a;
}

std::pair<Output, bool> goOutput(const Node* fn, std::string_view src) {
  const Node* res = fn->ChildByField("result");
  if (res == nullptr) return {{}, false};
  Output o;
  if (res->Type == "parameter_list") {
    std::vector<NormType> types;
    for (const auto& c : res->Children) {
      if (c->Type != "parameter_declaration") continue;
      const Node* typeNode = nullptr;
      const Node* lastNamed = nullptr;
      for (const auto& d : c->Children) {
        if (!d->Named) continue;
        lastNamed = d.get();
        if (d->Type != "identifier") typeNode = d.get();
      }
      if (typeNode == nullptr) typeNode = lastNamed;
      types.push_back(normalizeGoType(typeNode, src));
    }
    if (types.empty()) return {{}, false};
    bool firstNilable = types[0].nullable;
    if (types.size() > 1 && types.back().text == "error") types.pop_back();
    std::vector<std::string> texts;
    for (const auto& t : types) texts.push_back(t.text);
    for (size_t i = 0; i < texts.size(); ++i) o.Type += (i ? "," : "") + texts[i];
    o.Nullable = types.size() == 1 && firstNilable;
    return {o, true};
  }
  NormType t = normalizeGoType(res, src);
  o.Type = t.text;
  o.Nullable = t.nullable;
  return {o, !o.Type.empty()};
}

// The passing facts of an unannotated JavaScript parameter from the kind of its default value.
memberFacts jsDefaultFacts(const Node* def) {
  static const std::set<std::string, std::less<>> values = {"true", "false", "number", "string",
                                                            "template_string"};
  static const std::set<std::string, std::less<>> refs = {"regex",
                                                          "array",
                                                          "class",
                                                          "object",
                                                          "function",
                                                          "arrow_function",
                                                          "new_expression",
                                                          "generator_function",
                                                          "function_expression"};
  if (values.contains(def->Type)) return {"value", "false"};
  if (def->Type == "unary_expression") {
    const Node* f = firstNamed(def);
    if (f != nullptr && f->Type == "number") return {"value", "false"};
  }
  if (refs.contains(def->Type)) return {"reference", "true"};
  return {"unknown", "unknown"};
}

std::vector<std::string> jsPatternNames(const Node* pattern, std::string_view src) {
  std::vector<std::string> out;
  std::vector<const Node*> stack = {pattern};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    const std::string& k = n->Type;
    if (k == "identifier" || k == "shorthand_property_identifier_pattern") {
      out.emplace_back(text(n, src));
    } else if (k == "pair_pattern") {
      stack.push_back(n->ChildByField("value"));
    } else if (k == "assignment_pattern" || k == "object_assignment_pattern") {
      stack.push_back(n->ChildByField("left"));
    } else if (k == "rest_pattern" || k == "array_pattern" || k == "object_pattern") {
      for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
        if ((*it)->Named) stack.push_back(it->get());
    }
  }
  return out;
}

std::pair<bool, ArityFacts> jsSignature(std::string_view src, const Node* fn, ParamMap& out,
                                        std::string_view doc) {
  auto docTypes = jsdocParamTypes(doc);
  auto docFacts = [&](const std::string& name) -> std::optional<memberFacts> {
    if (!docTypes) return std::nullopt;
    auto it = docTypes->find(name);
    if (it == docTypes->end()) return std::nullopt;
    return tsFactsString(it->second, src);
  };
  const Node* params = fn->ChildByField("parameters");
  if (params == nullptr) {
    const Node* p = fn->ChildByField("parameter");
    if (p != nullptr && p->Type == "identifier") {
      Param r;
      r.Name = text(p, src);
      r.Kind = "positional";
      r.Optional = "false";
      auto f = docFacts(r.Name).value_or(memberFacts{"unknown", "unknown"});
      r.By = f.by;
      r.Writable = f.writable;
      out[r.Name] = r;
      return {false, {.Known = true, .Min = 1, .Max = 1}};
    }
    return {true, {.Known = true}};
  }
  int64_t count = 0, lastRequired = 0;
  bool complete = true, unbounded = false;
  for (const auto& cp : params->Children) {
    const Node* c = cp.get();
    if (!c->Named) continue;
    const Node *pattern = nullptr, *annotation = nullptr, *def = nullptr;
    bool optional = false;
    if (c->Type == "assignment_pattern") {
      pattern = c->ChildByField("left");
      def = c->ChildByField("right");
      optional = true;
    } else if (c->Type == "optional_parameter" || c->Type == "required_parameter") {
      pattern = c->ChildByField("pattern");
      annotation = c->ChildByField("type");
      def = c->ChildByField("value");
      optional = c->Type == "optional_parameter" || def != nullptr;
    } else {
      pattern = c;
    }
    if (pattern == nullptr || pattern->Type == "this") continue;
    const Node* inner = isTypeAnnotation(annotation) ? firstNamed(annotation) : annotation;
    NormType t;
    std::string raw;
    if (annotation != nullptr) {
      t = normalizeTSType(inner, src);
      raw = rawTypeText(inner, src);
    } else {
      complete = false;
    }
    bool counted = true;
    if (pattern->Type == "identifier") {
      Param r;
      r.Name = text(pattern, src);
      memberFacts f{"unknown", "unknown"};
      if (annotation != nullptr)
        f = tsFactsNode(inner, src);
      else if (auto d = docFacts(r.Name))
        f = *d;
      if (f.by == "unknown" && def != nullptr) f = jsDefaultFacts(def);
      r.By = f.by;
      r.Writable = f.writable;
      r.Type = t.text;
      r.Raw = raw;
      r.Kind = "positional";
      r.Optional = optional ? "true" : "false";
      r.Default = defaultText(def, src);
      r.Nullable = t.nullable || (c->Type == "optional_parameter" && def == nullptr);
      out[r.Name] = r;
    } else if (pattern->Type == "rest_pattern") {
      counted = false;
      unbounded = true;
      const Node* id = firstNamed(pattern);
      if (id != nullptr && id->Type == "identifier") {
        Param r;
        r.Name = text(id, src);
        r.Kind = "variadic";
        r.Optional = "true";
        r.Type = t.text;
        r.Raw = raw;
        bool typed = annotation != nullptr || (docTypes && docTypes->contains(r.Name));
        r.By = typed ? "value" : "unknown";
        r.Writable = typed ? "false" : "unknown";
        out[r.Name] = r;
      } else {
        complete = false;
      }
    } else if (pattern->Type == "array_pattern" || pattern->Type == "object_pattern") {
      memberFacts f{"unknown", "unknown"};
      if (annotation != nullptr) f = tsFactsNode(inner, src);
      for (const auto& name : jsPatternNames(pattern, src)) {
        Param r;
        r.Name = name;
        r.Kind = "destructured";
        r.Type = t.text;
        r.Raw = raw;
        r.By = f.by;
        r.Writable = f.writable;
        out[name] = r;
      }
      complete = false;
    } else {
      complete = false;
    }
    if (counted) {
      ++count;
      if (!optional) lastRequired = count;
    }
  }
  return {complete, {.Known = true, .Min = lastRequired, .Max = count, .Unbounded = unbounded}};
}

struct PyParts {
  std::string name;
  const Node* annotation = nullptr;
  const Node* def = nullptr;
  std::string splat;
};

std::optional<PyParts> pyParamParts(const Node* c, std::string_view src) {
  PyParts p;
  const std::string& k = c->Type;
  if (k == "identifier") {
    p.name = text(c, src);
  } else if (k == "typed_parameter") {
    const Node* type = c->ChildByField("type");
    const Node* first = nullptr;
    for (const auto& d : c->Children)
      if (d->Named && d.get() != type) {
        first = d.get();
        break;
      }
    if (first == nullptr) return std::nullopt;
    if (first->Type == "identifier") {
      p.name = text(first, src);
      p.annotation = type;
    } else if (first->Type == "list_splat_pattern" || first->Type == "dictionary_splat_pattern") {
      const Node* id = firstNamed(first);
      if (id == nullptr || id->Type != "identifier") return std::nullopt;
      p.name = text(id, src);
      p.annotation = type;
      p.splat = first->Type;
    }
  } else if (k == "default_parameter" || k == "typed_default_parameter") {
    const Node* id = c->ChildByField("name");
    if (id != nullptr && id->Type == "identifier") p.name = text(id, src);
    p.annotation = c->ChildByField("type");
    p.def = c->ChildByField("value");
  } else if (k == "list_splat_pattern" || k == "dictionary_splat_pattern") {
    const Node* id = firstNamed(c);
    if (id != nullptr && id->Type == "identifier") p.name = text(id, src);
    p.splat = k;
  }
  if (p.name.empty()) return std::nullopt;
  return p;
}

std::pair<bool, ArityFacts> pySignature(std::string_view src, const Node* fn, ParamMap& out) {
  const Node* params = fn->ChildByField("parameters");
  if (params == nullptr) return {true, {.Known = true}};
  bool positionalOnly = false, keywordOnly = false, complete = true, unbounded = false;
  for (const auto& c : params->Children)
    if (c->Type == "positional_separator") positionalOnly = true;
  int64_t min = 0, max = 0;
  bool first = true;
  for (const auto& cp : params->Children) {
    const Node* c = cp.get();
    if (!c->Named) continue;
    if (c->Type == "keyword_separator") {
      keywordOnly = true;
      continue;
    }
    if (c->Type == "positional_separator") {
      positionalOnly = false;
      continue;
    }
    auto parts = pyParamParts(c, src);
    if (!parts) continue;
    NormType t = normalizePyType(parts->annotation, src);
    Param r;
    r.Name = parts->name;
    r.Raw = rawTypeText(parts->annotation, src);
    r.Default = defaultText(parts->def, src);
    if (parts->splat == "list_splat_pattern") {
      r.Kind = "variadic";
      r.Optional = "true";
      r.By = "value";
      r.Writable = "false";
      if (!t.text.empty()) r.Type = "list<" + t.text + ">";
      unbounded = true;
      keywordOnly = true;
    } else if (parts->splat == "dictionary_splat_pattern") {
      r.Kind = "keyword_variadic";
      r.Optional = "true";
      r.By = "value";
      r.Writable = "false";
      if (!t.text.empty()) r.Type = "map<string," + t.text + ">";
      unbounded = true;
    } else {
      r.Type = t.text;
      r.Nullable = t.nullable || (parts->def != nullptr && parts->def->Type == "none");
      auto f = pyFacts(text(parts->annotation, src), r.Name, first, src);
      r.By = f.by;
      r.Writable = f.writable;
      if (r.By == "receiver")
        r.Kind = "receiver";
      else if (positionalOnly)
        r.Kind = "positional_only";
      else if (keywordOnly)
        r.Kind = "keyword_only";
      else
        r.Kind = "positional";
      r.Optional = parts->def != nullptr ? "true" : "false";
      if (r.Kind != "receiver") {
        ++max;
        if (parts->def == nullptr) ++min;
      }
    }
    if (parts->annotation == nullptr) complete = false;
    first = false;
    out[r.Name] = r;
  }
  return {complete, {.Known = true, .Min = min, .Max = max, .Unbounded = unbounded}};
}

void addIterated(const Node* n, std::string_view src, std::set<std::string>& out) {
  if (n != nullptr && n->Type == "identifier") out.emplace(text(n, src));
}

}  // namespace

std::string rawTypeText(const Node* n, std::string_view src) {
  if (n == nullptr) return {};
  std::string out;
  std::string_view t = text(n, src);
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    size_t j = i;
    while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(t.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::string defaultText(const Node* n, std::string_view src) {
  std::string t = rawTypeText(n, src);
  if (t.find_first_of(" \t") != std::string::npos) return "<expr>";
  return t;
}

std::set<std::string> iteratedIdentifiers(std::string_view lang, std::string_view src,
                                          const Node* fn) {
  std::set<std::string> out;
  if (fn == nullptr || (lang != "go" && lang != "js" && lang != "py")) return out;
  fn->Walk([&](const Node& n) {
    if (lang == "go") {
      if (n.Type == "range_clause") addIterated(n.ChildByField("right"), src, out);
      if (n.Type == "call_expression") {
        const Node* f = n.ChildByField("function");
        if (f != nullptr && f->Type == "identifier" &&
            (text(f, src) == "len" || text(f, src) == "cap"))
          addIterated(firstNamed(n.ChildByField("arguments")), src, out);
      }
    } else if (lang == "js") {
      if (n.Type == "for_in_statement") addIterated(n.ChildByField("right"), src, out);
      if (n.Type == "member_expression" && text(n.ChildByField("property"), src) == "length")
        addIterated(n.ChildByField("object"), src, out);
    } else {
      if (n.Type == "for_statement" || n.Type == "for_in_clause")
        addIterated(n.ChildByField("right"), src, out);
      if (n.Type == "call") {
        const Node* f = n.ChildByField("function");
        auto t = text(f, src);
        if (f != nullptr && f->Type == "identifier" &&
            (t == "len" || t == "enumerate" || t == "sorted"))
          addIterated(firstNamed(n.ChildByField("arguments")), src, out);
      }
    }
    return true;
  });
  return out;
}

bool goResultTuple(std::string_view lang, std::string_view src, const Node* fn) {
  if (lang != "go" || fn == nullptr) return false;
  const Node* res = fn->ChildByField("result");
  if (res == nullptr) return false;
  if (res->Type == "type_identifier") return text(res, src) == "error";
  if (res->Type == "parameter_list") {
    const Node* last = nullptr;
    for (const auto& c : res->Children)
      if (c->Type == "parameter_declaration") last = c.get();
    if (last == nullptr) return false;
    const Node* lastNamed = nullptr;
    for (const auto& c : last->Children)
      if (c->Named) lastNamed = c.get();
    return text(lastNamed, src) == "error";
  }
  return false;
}

Signature analyzeSignature(std::string_view lang, std::string_view src, const Node* fn,
                           const std::vector<std::string>& params,
                           const std::set<std::string>& iterated, std::string_view doc) {
  Signature s;
  ParamMap byName;
  bool mapped = lang == "go" || lang == "js" || lang == "py";
  if (lang == "go") {
    s.arity = goSignature(src, fn, byName);
    auto [out, typed] = goOutput(fn, src);
    s.output = out;
    s.typedOutput = typed;
    if (const Node* res = fn->ChildByField("result")) s.output.Raw = rawTypeText(res, src);
    s.complete = true;
  } else if (lang == "js") {
    auto [complete, arity] = jsSignature(src, fn, byName, doc);
    s.complete = complete;
    s.arity = arity;
    if (const Node* rt = fn->ChildByField("return_type")) {
      const Node* inner = isTypeAnnotation(rt) ? firstNamed(rt) : rt;
      NormType t = normalizeTSType(inner, src);
      s.output.Type = t.text;
      s.output.Nullable = t.nullable;
      s.output.Raw = rawTypeText(inner, src);
    }
    s.typedOutput = !s.output.Type.empty();
  } else if (lang == "py") {
    auto [complete, arity] = pySignature(src, fn, byName);
    s.complete = complete;
    s.arity = arity;
    if (const Node* rt = fn->ChildByField("return_type")) {
      NormType t = normalizePyType(firstNamed(rt), src);
      s.output.Type = t.text;
      s.output.Nullable = t.nullable;
      s.output.Raw = rawTypeText(rt, src);
    }
    s.typedOutput = !s.output.Type.empty();
  } else if (lang == "c" || lang == "cpp" || lang == "java" || lang == "kotlin" || lang == "rust") {
    ReaderResult r = lang == "java"     ? javaSignature(src, fn)
                     : lang == "kotlin" ? kotlinSignature(src, fn)
                     : lang == "rust"   ? rustSignature(src, fn)
                                        : cxxSignature(src, fn);
    s.inputs = std::move(r.params);
    s.output = std::move(r.output);
    s.arity = r.arity;
    s.typedOutput = r.typed;
    s.complete = (lang == "c" || lang == "cpp") ? r.arity.Known : true;
  } else {
    mapped = true;  // no reader: the parser's names become records
  }
  if (mapped) {
    for (const auto& name : params) {
      auto it = byName.find(name);
      if (it != byName.end()) {
        s.inputs.push_back(it->second);
      } else if (lang != "go") {
        verify::Param r;
        r.Name = name;
        r.By = "unknown";
        r.Writable = "unknown";
        s.inputs.push_back(r);
        s.complete = false;
      }
    }
  }
  int counter = 0;
  for (auto& p : s.inputs) {
    bool sized = p.Type == "string" || p.Type.starts_with("list<") || p.Type.starts_with("map<") ||
                 p.Type.starts_with("set<") || (p.Type.empty() && iterated.contains(p.Name)) ||
                 p.Kind == "variadic" || p.Kind == "keyword_variadic";
    if (!sized) continue;
    if (counter == 0)
      p.SizeVar = "n";
    else if (counter == 1)
      p.SizeVar = "m";
    else if (counter == 2)
      p.SizeVar = "k";
    else
      p.SizeVar = "s" + std::to_string(counter);
    ++counter;
  }
  return s;
}

}  // namespace tessivane::extract::detail
