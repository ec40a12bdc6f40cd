// The static extractor and the composition of callee costs and error conventions.
#include <algorithm>

#include "internal/verify/extract/extract.h"
#include "internal/verify/rules/rules.h"

namespace tessivane::verify::rules {
namespace {

std::string sizeKey(const Param& p) {
  return p.SizeVar.empty() ? p.Name : p.SizeVar;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::vector<Param>& inputsOf(const Spec& s) {
  static const std::vector<Param> none;
  return s.Inputs ? *s.Inputs : none;
}

}  // namespace

base::Result<Extraction> StaticExtractor::Extract(const base::Context&,
                                                  const pipeline::ExtractInput& in) {
  if (in.Sym == nullptr) return Extraction{};
  return extract::Analyze(in.Sym->Lang, in.Src, in.Mirror, in.Sym->Name, in.Sym->Params,
                          in.Sym->Doc);
}

std::pair<std::string, bool> callerDimFor(std::string_view arg,
                                          const std::vector<Param>& callerParams) {
  if (arg.starts_with("@el:")) {
    std::string_view rest = arg.substr(4);
    if (rest.empty() || rest == "?") return {"", false};
    return {std::string(rest) + "$el", true};
  }
  if (arg.empty() || arg.starts_with("@element:")) return {"", false};
  for (const auto& p : callerParams)
    if (p.Name == arg) return {sizeKey(p), true};
  return {"", false};
}

std::pair<std::vector<std::string>, bool> substituteFactors(
    const std::vector<std::string>& product, const std::vector<Param>& calleeParams,
    const std::vector<std::string>& args, const std::vector<Param>& callerParams) {
  std::vector<std::string> out;
  for (const auto& factor : product) {
    int best = -1;
    size_t bestLen = 0;
    for (size_t i = 0; i < calleeParams.size(); ++i) {
      std::string key = sizeKey(calleeParams[i]);
      bool match =
          factor == key || factor.starts_with(key + ".") || factor.starts_with(key + "$el");
      if (match && (best < 0 || key.size() > bestLen)) {
        best = static_cast<int>(i);
        bestLen = key.size();
      }
    }
    if (best < 0 || static_cast<size_t>(best) >= args.size()) return {{}, false};
    auto [dim, ok] = callerDimFor(args[best], callerParams);
    if (!ok) return {{}, false};
    out.push_back(dim + factor.substr(bestLen));
  }
  return {out, true};
}

Spec Composer::Compose(const Extraction& x, const pipeline::CalleeLookup& callees) {
  Spec s = x.Spec;
  extract::ParsedTime own = extract::ParseTime(s.Perf.Time);
  extract::TimeTerms sum = own.Terms;
  bool unknown = own.Undetermined || s.Perf.Recursion == "self";
  int64_t depth = s.Perf.ChainDepth;
  double confidence = s.Confidence;
  auto loosen = [&] {
    if (s.Perf.Termination == "bounded") s.Perf.Termination = "unknown";
  };
  for (const auto& call : x.Calls) {
    pipeline::CalleeFound f = callees(call.Callee);
    if (!f.found) {
      confidence *= 0.97;
      continue;
    }
    if (f.inCycle) {
      s.Perf.Recursion = "mutual";
      loosen();
      unknown = true;
      continue;
    }
    const std::string& rec = f.spec.Perf.Recursion;
    if (rec == "self" || rec == "mutual" || rec == "?") {
      loosen();
      unknown = true;
      continue;
    }
    std::vector<std::string> bounds;
    bool mark = false;
    for (const auto& b : call.Bounds) {
      if (b == "?") {
        mark = true;
      } else if (!allDigits(b)) {
        bounds.push_back(b);
      }
    }
    depth = std::max(depth,
                     f.spec.Perf.ChainDepth + static_cast<int64_t>(bounds.size()) + (mark ? 1 : 0));
    extract::ParsedTime t = extract::ParseTime(f.spec.Perf.Time);
    if (t.Undetermined || mark) {
      unknown = true;
      continue;
    }
    for (const auto& term : t.Terms) {
      auto [factors, ok] = substituteFactors(term, inputsOf(f.spec), call.Args, inputsOf(s));
      if (!ok) {
        unknown = true;
        continue;
      }
      std::vector<std::string> product = bounds;
      product.insert(product.end(), factors.begin(), factors.end());
      sum.push_back(std::move(product));
    }
  }
  s.Perf.Time = extract::Render(extract::CanonicalTerms(sum), unknown);
  s.Perf.ChainDepth = depth;
  if (unknown) loosen();
  if (s.ErrorModel.Kind == "none" && x.ReturnsCalls.size() == 1) {
    pipeline::CalleeFound f = callees(x.ReturnsCalls.front());
    if (f.found && f.spec.ErrorModel.Kind != "none") {
      s.ErrorModel = f.spec.ErrorModel;
      s.ErrorModel.Hops = f.spec.ErrorModel.Hops + 1;
      if (s.ErrorModel.Origin.empty()) s.ErrorModel.Origin = x.ReturnsCalls.front();
    }
  }
  s.Confidence = std::max(confidence, 0.05);
  return s;
}

}  // namespace tessivane::verify::rules
