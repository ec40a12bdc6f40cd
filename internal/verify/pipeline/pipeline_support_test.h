// The real parts the pipeline tests run with: the static extractor of `rules` (plus the call
// sites and receivers its callers would see), and plain composer and verifier.
#pragma once

#include <re2/re2.h>

#include <atomic>

#include "internal/verify/pipeline/engine.h"
#include "internal/verify/rules/rules.h"

namespace tessivane::verify::pipeline::fixtures {

// Call sites from the parser's callee names; a dotted call on a parameter, on a variable assigned
// from a call, or on a Rust `let` binding with a declared type gets that receiver.
inline void addCallSites(Extraction& x, const parse::Symbol& sym, const std::string& body) {
  for (const std::string& callee : sym.CalleeNames) {
    CallSite site;
    site.Expression = callee;
    site.Callee = callee;
    size_t dot = callee.find('.');
    if (dot != std::string::npos && callee.rfind("this.", 0) != 0 &&
        callee.rfind("self.", 0) != 0) {
      std::string q = callee.substr(0, dot);
      bool param = std::find(sym.Params.begin(), sym.Params.end(), q) != sym.Params.end();
      if (x.Spec.Inputs)
        for (const Param& p : *x.Spec.Inputs) param = param || p.Name == q;
      std::string awaited, producer, type;
      RE2 assigned("\\b" + q + "\\s*:?=\\s*(await\\s+)?([A-Za-z_][\\w.]*)\\(");
      RE2 let("let\\s+(?:mut\\s+)?" + q + "\\s*:\\s*([^=;]+?)\\s*=");
      if (param) {
        site.Receiver = ReceiverFact{"param", q, false, ""};
      } else if (RE2::PartialMatch(body, assigned, &awaited, &producer)) {
        site.Receiver = ReceiverFact{"call", producer, !awaited.empty(), ""};
      } else if (RE2::PartialMatch(body, let, &type)) {
        site.Receiver = ReceiverFact{"local", q, false, ""};
        x.Spec.Locals.push_back({q, type, ""});
      }
    }
    x.CallSites.push_back(std::move(site));
  }
}

class AnalyzeExtractor : public rules::StaticExtractor {
 public:
  base::Result<Extraction> Extract(const base::Context& ctx, const ExtractInput& in) override {
    calls++;
    auto x = rules::StaticExtractor::Extract(ctx, in);
    if (!x) return x;
    addCallSites(*x, *in.Sym, in.BodyText);
    return x;
  }
  std::atomic<int> calls = 0;
};

// Keeps the function's own spec and notes each callee it was composed with in the effects.
class NotingComposer : public Composer {
 public:
  Spec Compose(const Extraction& x, const CalleeLookup& callees) override {
    Spec s = x.Spec;
    for (const CallSite& site : x.CallSites) {
      CalleeFound f = callees(site.Callee);
      if (f.found && f.inCycle) s.Effects.value = "in_cycle";
    }
    return s;
  }
};

class StatusVerifier : public Verifier {
 public:
  base::Result<Verdict> Verify(const base::Context&, const VerifyInput& in) override {
    calls++;
    Verdict v;
    v.Status = in.Sym->Name.rfind("bad", 0) == 0 ? "failed" : "verified";
    if (v.Status == "failed")
      v.Rules.push_back({.RuleID = "r", .Status = "fail", .Reason = "broken"});
    return v;
  }
  std::atomic<int> calls = 0;
};

}  // namespace tessivane::verify::pipeline::fixtures
