#include "internal/verify/extract/extract.h"

#include "internal/verify/extract/internal.h"
#include "internal/verify/extract/passing.h"
#include "internal/verify/extract/perfwalk.h"

namespace tessivane::extract {

using namespace detail;

namespace detail {

std::string intentFromDoc(std::string_view doc) {
  if (doc.empty()) return {};
  std::string s(doc);
  for (std::string_view marker : {"/**", "*/", "/*", "\"\"\"", "'''"}) {
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t hit = s.find(marker, pos);
      if (hit == std::string::npos) break;
      out.append(s, pos, hit - pos);
      out += ' ';
      pos = hit + marker.size();
    }
    out.append(s, pos);
    s = std::move(out);
  }
  std::string joined;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    std::string line = trimSpace(std::string_view(s).substr(start, nl - start));
    size_t cut = line.find_first_not_of("/#* \t");
    line = cut == std::string::npos ? "" : line.substr(cut);
    if (!line.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += line;
    }
    start = nl + 1;
  }
  size_t stop = joined.find(". ");
  if (stop != std::string::npos) return joined.substr(0, stop + 1);
  return joined;
}

std::string methodReceiver(std::string_view lang, std::string_view src, const Node* fn,
                           const std::vector<verify::Param>& inputs) {
  if (lang == "go") {
    const Node* recv = fn->ChildByField("receiver");
    if (recv == nullptr) return {};
    for (const auto& c : recv->Children) {
      if (c->Type != "parameter_declaration") continue;
      for (const auto& d : c->Children)
        if (d->Type == "identifier") return std::string(text(d.get(), src));
    }
    return {};
  }
  if (lang == "py" && !inputs.empty() && inputs[0].By == "receiver") return inputs[0].Name;
  if (lang == "rust" && !inputs.empty() && inputs[0].Kind == "receiver") return inputs[0].Name;
  return {};
}

bool returnsSharedRef(std::string_view lang, std::string_view src, const Node* fn) {
  if (lang != "js" && lang != "py") return false;
  const Node* body = fn->ChildByField("body");
  if (body == nullptr) return false;
  static const std::set<std::string, std::less<>> nestedAlways = {
      "lambda", "function", "arrow_function", "function_expression"};
  static const std::set<std::string, std::less<>> nestedDecl = {
      "method_definition", "function_definition", "function_declaration",
      "generator_function_declaration"};
  bool found = false;
  body->Walk([&](const Node& n) {
    if (found) return false;
    if (nestedAlways.contains(n.Type) || (nestedDecl.contains(n.Type) && &n != fn)) return false;
    if (n.Type != "return_statement") return true;
    const Node* v = firstNamed(&n);
    if (v != nullptr && v->Type == "expression_list") v = firstNamed(v);
    if (v == nullptr) return true;
    const Node *obj = nullptr, *member = nullptr;
    if (lang == "js" && v->Type == "member_expression") {
      obj = v->ChildByField("object");
      member = v->ChildByField("property");
    } else if (lang == "py" && v->Type == "attribute") {
      // The grammar names the attribute's base "object".
      obj = v->ChildByField("object");
      if (obj == nullptr) obj = v->ChildByField("value");
      member = v->ChildByField("attribute");
    }
    if (obj == nullptr || member == nullptr) return true;
    auto t = text(obj, src);
    if (t == "this" || t == "self") found = true;
    return true;
  });
  return found;
}

}  // namespace detail

namespace {

bool fullRoad(std::string_view lang) {
  return lang == "go" || lang == "py" || lang == "js" || lang == "java" || lang == "kotlin" ||
         lang == "rust" || lang == "cpp" || lang == "c";
}

verify::Extraction defaults() {
  verify::Extraction x;
  x.Spec.ErrorModel.Kind = "none";
  x.Spec.Perf.Time = "O(?)";
  x.Spec.Perf.Space = "O(?)";
  x.Spec.Perf.Recursion = "?";
  x.Spec.Perf.Termination = "unknown";
  return x;
}

verify::Extraction genericExtraction(std::string_view doc) {
  verify::Extraction x = defaults();
  x.Spec.Intent = intentFromDoc(doc);
  x.Spec.Confidence = 0.15;
  return x;
}

bool isAsync(const Node* fn, std::string_view src) {
  for (const auto& c : fn->Children) {
    if (c->Field == "name" || c->Field == "parameters" || c->Field == "body") return false;
    if (!c->Named && text(c.get(), src) == "async") return true;
    if (c->Type == "function_modifiers") {
      for (const auto& m : c->Children)
        if (text(m.get(), src) == "async") return true;
    }
  }
  return false;
}

}  // namespace

std::string IntentForDoc(std::string_view doc) {
  return intentFromDoc(doc);
}

std::string FamilyOf(std::string_view lang) {
  if (lang == "ts" || lang == "tsx" || lang == "vue-sfc") return "js";
  return std::string(lang);
}

verify::Extraction Analyze(std::string_view langIn, std::string_view src, const Node* node,
                           std::string_view name, const std::vector<std::string>& params,
                           std::string_view doc) {
  std::string lang = FamilyOf(langIn);
  // Call-site lines count from here: a Python function's first decorator.
  const uint32_t startOffset = node != nullptr ? node->Start : 0;
  if (node != nullptr && node->Type == "decorated_definition") {
    for (const auto& c : node->Children)
      if (c->Type == "function_definition") {
        node = c.get();
        break;
      }
  }
  if (node == nullptr) return defaults();
  if (!fullRoad(lang)) return genericExtraction(doc);

  verify::Extraction x = defaults();
  x.Async = isAsync(node, src);
  std::unique_ptr<Node> normalized = normalizeMirror(lang, src, node);
  const Node* fn = normalized ? normalized.get() : node;
  std::set<std::string> iterated = iteratedIdentifiers(lang, src, fn);
  Signature sig = analyzeSignature(lang, src, fn, params, iterated, doc);

  std::map<std::string, std::string> sizeOf, typeOf;
  for (const auto& p : sig.inputs) {
    sizeOf[p.Name] = p.SizeVar;
    typeOf[p.Name] = p.Type;
  }
  PerfResult perf = analyzePerf(lang, src, fn, sizeOf, typeOf, name);
  x.Spec.Perf = std::move(perf.summary);
  x.Calls = std::move(perf.calls);
  attachUsage(lang, src, fn, x.Calls);
  bool tuple = goResultTuple(lang, src, fn);
  auto [model, returnsCalls] = analyzeErrorModel(lang, src, fn, tuple, sig.output);
  sig.output.ReturnsSharedRef = returnsSharedRef(lang, src, fn);
  std::string receiver = methodReceiver(lang, src, fn, sig.inputs);
  passingResult passing = analyzePassing(lang, src, fn, sig.inputs, receiver);
  for (auto& p : sig.inputs) {
    auto it = passing.params.find(p.Name);
    if (it == passing.params.end()) continue;
    p.Mutated = it->second.mutated;
    p.Escapes = it->second.escapes;
  }
  sig.output.ReturnsParam = passing.returnsParam;
  sig.output.ReturnsField = passing.returnsField;

  x.Spec.Intent = intentFromDoc(doc);
  if (!sig.inputs.empty()) x.Spec.Inputs = sig.inputs;
  x.Spec.Output = sig.output;
  x.Spec.ErrorModel = model;
  x.Spec.Effects.value = std::move(passing.effects);
  x.Spec.Fields = std::move(passing.fields);
  x.Spec.Globals = std::move(passing.globals);
  x.Spec.Locals = std::move(passing.locals);
  x.Spec.Concurrency = std::move(passing.concurrency);
  x.Spec.Arity = sig.arity;
  x.ReturnsCalls = returnsCalls;
  x.Hazards = std::move(perf.hazards);
  for (auto& h : bodyHazards(lang, src, fn, name, doc, sig.inputs))
    x.Hazards.push_back(std::move(h));

  double confidence = sig.complete ? 0.5 : 0.3;
  if (sig.typedOutput) confidence += 0.1;
  if (!doc.empty()) confidence += 0.15;
  if (model.Kind == "result_tuple") confidence += 0.1;
  x.Spec.Confidence = std::min(confidence, 1.0);
  x.CallSites = analyzeCallSites(lang, src, fn, startOffset, sig.inputs, receiver);
  return x;
}

}  // namespace tessivane::extract
