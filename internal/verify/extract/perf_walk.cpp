// The complexity walk. Iterative: a work stack of visits and deferred steps stands in for the
// recursion, so deep bodies and long expressions cannot exhaust the native stack.
#include <functional>
#include <set>

#include "internal/verify/extract/extract.h"
#include "internal/verify/extract/perfwalk.h"

namespace tessivane::extract::detail {
namespace {

const std::map<std::string, bool, std::less<>>& jsIterCallbackMethods() {
  static const std::map<std::string, bool, std::less<>> m = {
      {"map", true},  {"filter", true},        {"forEach", true},  {"reduce", true},
      {"reduceRight", true}, {"some", true},   {"every", true},    {"find", true},
      {"findIndex", true},   {"findLast", true}, {"findLastIndex", true}, {"flatMap", true},
      {"sort", false}};
  return m;
}

bool jsLinearMethod(std::string_view m) {
  return m == "includes" || m == "indexOf" || m == "lastIndexOf" || m == "join";
}

const std::set<std::string, std::less<>>& conditionalKinds() {
  static const std::set<std::string, std::less<>> s = {
      "if_statement",    "elif_clause",       "else_clause",        "case_clause",
      "switch_statement", "expression_switch_statement", "type_switch_statement",
      "select_statement", "match_statement",  "try_statement",      "except_clause",
      "for_statement",   "for_in_statement",  "while_statement",    "do_statement",
      "binary_expression", "ternary_expression", "conditional_expression"};
  return s;
}

bool isPythonSuperDelegation(const Node* f, std::string_view src) {
  if (f == nullptr || f->Type != "attribute") return false;
  const Node* obj = f->ChildByField("object");
  if (obj == nullptr || obj->Type != "call") return false;
  const Node* ff = obj->ChildByField("function");
  return ff != nullptr && ff->Type == "identifier" && text(ff, src) == "super";
}

// One step of the walk.
struct Work {
  enum Kind { kVisit, kRecord, kBind, kUnbind, kFact } kind = kVisit;
  const Node* node = nullptr;  // visit: the node; record: the arguments
  int loops = -1;
  int cond = 0;
  std::string name, bound;     // record: callee in name; bind: name and bound
  bool selfCandidate = false;
  verify::CallFact fact;
};

class Walker {
 public:
  explicit Walker(walkCtx& c) : c_(c) {}

  void run(const Node* start) {
    visit(start, -1, 0);
    while (!stack_.empty()) {
      Work w = std::move(stack_.back());
      stack_.pop_back();
      switch (w.kind) {
        case Work::kVisit: step(w.node, w.loops, w.cond); break;
        case Work::kRecord: recordCall(w.name, w.selfCandidate, w.node, w.loops, w.cond); break;
        case Work::kBind: bind(w.name, w.bound); break;
        case Work::kUnbind: unbind(); break;
        case Work::kFact: c_.calls.push_back(std::move(w.fact)); break;
      }
    }
  }

 private:
  walkCtx& c_;
  std::vector<Work> stack_;
  std::vector<std::pair<std::string, std::optional<std::string>>> undo_;

  // Steps are pushed in reverse: the last pushed runs first.
  void visit(const Node* n, int loops, int cond) {
    if (n == nullptr) return;
    Work w;
    w.node = n;
    w.loops = loops;
    w.cond = cond;
    stack_.push_back(std::move(w));
  }
  void visitChildrenReversed(const Node* n, int loops, int cond, bool skipCallbacks = false) {
    if (n == nullptr) return;
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) {
      const std::string& k = (*it)->Type;
      if (skipCallbacks && (k == "function" || k == "identifier" || k == "arrow_function" ||
                            k == "function_expression"))
        continue;
      visit(it->get(), loops, cond);
    }
  }
  void pushUnbind() { stack_.push_back(Work{Work::kUnbind}); }
  void pushBind(std::string name, std::string bound) {
    Work w;
    w.kind = Work::kBind;
    w.name = std::move(name);
    w.bound = std::move(bound);
    stack_.push_back(std::move(w));
  }
  void pushRecord(std::string callee, bool selfCandidate, const Node* args, int loops, int cond) {
    Work w;
    w.kind = Work::kRecord;
    w.name = std::move(callee);
    w.selfCandidate = selfCandidate;
    w.node = args;
    w.loops = loops;
    w.cond = cond;
    stack_.push_back(std::move(w));
  }

  void bind(const std::string& name, const std::string& bound) {
    if (name.empty()) {
      undo_.emplace_back(std::string(), std::nullopt);
      return;
    }
    auto it = c_.elemVars.find(name);
    undo_.emplace_back(name, it != c_.elemVars.end() ? std::optional(it->second) : std::nullopt);
    c_.elemVars[name] = bound;
  }
  void unbind() {
    if (undo_.empty()) return;
    auto [name, prev] = std::move(undo_.back());
    undo_.pop_back();
    if (name.empty()) return;
    if (prev) c_.elemVars[name] = *prev;
    else c_.elemVars.erase(name);
  }

  std::string argText(const Node* a) const {
    if (a->Type != "identifier") return {};
    std::string t(text(a, c_.src));
    if (auto it = c_.elemVars.find(t); it != c_.elemVars.end() && it->second != "?")
      return "@el:" + it->second;
    return t;
  }

  void recordCall(const std::string& callee, bool selfCandidate, const Node* args, int loops,
                  int cond) {
    if (!callee.empty()) {
      size_t dot = callee.rfind('.');
      std::string last = dot == std::string::npos ? callee : callee.substr(dot + 1);
      if (selfCandidate && last == c_.selfName) {
        c_.sawSelfCall = true;
        if (cond == 0 && !c_.sawConditionalExitPrec && !c_.sawUnconditionalSelf) {
          c_.sawUnconditionalSelf = true;
          c_.hazards.push_back({"unconditional_self_recursion",
                                callee + " calls itself unconditionally with no prior conditional "
                                         "exit (no base case)",
                                std::nullopt});
        }
      } else {
        verify::CallFact f;
        f.Callee = callee;
        f.Bounds = c_.boundsOf(loops);
        if (args != nullptr)
          for (const auto& a : args->Children)
            if (a->Named) f.Args.push_back(argText(a.get()));
        c_.calls.push_back(std::move(f));
      }
    }
    visitChildrenReversed(args, loops, cond);
  }

  void loopBody(const Node* stmt, const std::string& bound, const char* desc, bool over,
                const std::string& elem, bool binds, int loops, int cond,
                const std::function<void()>& checks = {}) {
    c_.enterLoop(bound, loops);
    if (checks) checks();
    const Node* body = stmt->ChildByField("body");
    if (binds) {
      bind(elem, bound);
      pushUnbind();
    }
    if (body != nullptr) visit(body, c_.extend(loops, {bound, desc, over}), cond + 1);
  }

  void jsCall(const Node* call, int loops, int cond) {
    const Node* f = call->ChildByField("function");
    const Node* args = call->ChildByField("arguments");
    if (f == nullptr) return;
    if (f->Type == "member_expression") {
      const Node* prop = f->ChildByField("property");
      const Node* recv = f->ChildByField("object");
      if (prop != nullptr) {
        std::string method(text(prop, c_.src));
        auto m = jsIterCallbackMethods().find(method);
        if (m != jsIterCallbackMethods().end() && m->second) {
          iterCallback(method, recv, args, loops, cond);
          return;
        }
        if (jsLinearMethod(method)) {
          std::string bound = c_.boundOfExpr(recv);
          c_.enterLoop(bound, loops);
          c_.noteSearchInLoop(bound, loops, "." + method + "()");
          visit(recv, loops, cond);
          visitChildrenReversed(args, loops, cond);
          return;
        }
        if (method == "sort") {
          c_.enterLoop(c_.boundOfExpr(recv), loops);
          visitChildrenReversed(args, loops, cond);
          return;
        }
      }
    }
    bool self = f->Type == "identifier";
    if (f->Type == "member_expression") {
      const Node* obj = f->ChildByField("object");
      self = obj != nullptr && obj->Type == "this";
    }
    pushRecord(calleeNameJS(f, c_.src), self, args, loops, cond);
    if (f->Type == "member_expression") visit(f->ChildByField("object"), loops, cond);
  }

  void iterCallback(const std::string& method, const Node* recv, const Node* args, int loops,
                    int cond) {
    std::string bound = c_.boundOfExpr(recv);
    c_.enterLoop(bound, loops);
    int inner = c_.extend(loops, {bound, "." + method + "()", true});
    // Pushed in reverse: receiver, non-callback arguments, then the callbacks last to first.
    visit(recv, loops, cond);
    visitChildrenReversed(args, loops, cond, true);
    if (args == nullptr) return;
    for (auto it = args->Children.rbegin(); it != args->Children.rend(); ++it) {
      const Node* a = it->get();
      if (!a->Named) continue;
      if (a->Type == "function" || a->Type == "arrow_function" || a->Type == "function_expression") {
        pushUnbind();
        visit(a->ChildByField("body"), inner, cond + 1);
        pushBind(firstParamName(a, c_.src), bound);
      } else if (a->Type == "identifier") {
        Work w;
        w.kind = Work::kFact;
        w.fact.Callee = std::string(text(a, c_.src));
        w.fact.Bounds = c_.boundsOf(inner);
        if (recv != nullptr && recv->Type == "identifier" && bound != "?")
          w.fact.Args = {"@el:" + bound};
        else
          w.fact.Args = {"@element:" + receiverName(recv, c_.src)};
        stack_.push_back(std::move(w));
      }
    }
  }

  void pyCall(const Node* call, int loops, int cond) {
    const Node* f = call->ChildByField("function");
    const Node* args = call->ChildByField("arguments");
    if (f == nullptr) return;
    if (isPythonSuperDelegation(f, c_.src)) return visitChildrenReversed(args, loops, cond);
    std::string callee = calleeNamePy(f, c_.src);
    if (callee == "len" || callee == "range" || callee == "print" || callee == "isinstance")
      return visitChildrenReversed(args, loops, cond);
    bool self = f->Type == "identifier";
    if (f->Type == "attribute") {
      const Node* obj = f->ChildByField("object");
      self = obj != nullptr && obj->Type == "identifier" &&
             (text(obj, c_.src) == "self" || text(obj, c_.src) == "cls");
    }
    pushRecord(callee, self, args, loops, cond);
    visit(f->ChildByField("object"), loops, cond);
  }

  void goCall(const Node* call, int loops, int cond) {
    const Node* f = call->ChildByField("function");
    const Node* args = call->ChildByField("arguments");
    if (f == nullptr) return;
    if (call->Parent != nullptr && call->Parent->Type == "go_statement") {
      visitChildrenReversed(args, loops, cond);
      visit(f, loops, cond);
      return;
    }
    std::string callee = calleeNameGo(f, c_.src);
    static const std::set<std::string, std::less<>> builtins = {
        "cap", "len", "new", "copy", "make", "panic", "append", "delete"};
    if (builtins.count(callee) > 0) return visitChildrenReversed(args, loops, cond);
    pushRecord(callee, f->Type == "identifier", args, loops, cond);
    visit(f->ChildByField("operand"), loops, cond);
  }

  void checkWhile(const Node* n) {
    c_.checkNoProgress(n->ChildByField("condition"), n->ChildByField("body"));
  }

  // The bare condition of a Go loop: the last condition-like child before any clause.
  static const Node* goBareCondition(const Node* n) {
    const Node* cond = nullptr;
    for (const auto& c : n->Children) {
      const std::string& k = c->Type;
      if (k == "for_clause" || k == "range_clause") return nullptr;
      if (k == "identifier" || k == "unary_expression" || k == "binary_expression" ||
          k == "selector_expression" || k == "parenthesized_expression")
        cond = c.get();
    }
    return cond;
  }

  // Family kinds; true when the node is fully handled.
  bool familyStep(const Node* n, int loops, int cond) {
    const std::string& k = n->Type;
    const std::string& fam = c_.family;
    std::string_view parent = n->Parent != nullptr ? std::string_view(n->Parent->Type) : "";
    if (fam == "go") {
      if (k == "for_statement") {
        auto gb = c_.goForBound(n);
        loopBody(n, gb.bound, "for", gb.overCollection, goRangeValueName(n, c_.src), true, loops,
                 cond, [&] {
                   c_.checkNoProgress(goBareCondition(n), n->ChildByField("body"));
                   if (gb.bound == "?" && gb.noExit) c_.noteEndlessGoLoop();
                 });
        return true;
      }
      if (k == "call_expression") return goCall(n, loops, cond), true;
      if (k == "assignment_statement") c_.checkStringAccum(n, loops);
      return false;
    }
    if (fam == "js") {
      if (k == "for_statement") {
        loopBody(n, c_.jsClassicForBound(n), "for", jsClassicForIsOverLength(n), {}, false, loops,
                 cond);
        return true;
      }
      if (k == "for_in_statement") {
        std::string bound = c_.boundOfExpr(n->ChildByField("right"));
        loopBody(n, bound, "for", true, jsForOfElementName(n, c_.src), true, loops, cond);
        return true;
      }
      if (k == "while_statement" || k == "do_statement") {
        loopBody(n, "?", "while", false, {}, false, loops, cond, [&] { checkWhile(n); });
        return true;
      }
      if (k == "call_expression") return jsCall(n, loops, cond), true;
      if (k == "augmented_assignment_expression") c_.checkStringAccum(n, loops);
      if (k == "function" || k == "arrow_function" || k == "generator_function" ||
          k == "function_expression")
        return parent == "variable_declarator" || parent == "public_field_definition" ||
               parent == "pair" || parent == "arguments";
      return k == "method_definition" || k == "function_declaration" ||
             k == "generator_function_declaration";
    }
    if (fam == "py") {
      if (k == "for_statement") {
        const Node* right = n->ChildByField("right");
        std::string bound = c_.boundOfExpr(right);
        if (bound == "?") bound = c_.pyIterableBound(right);
        const Node* left = n->ChildByField("left");
        std::string elem = left != nullptr && left->Type == "identifier"
                               ? std::string(text(left, c_.src))
                               : std::string();
        loopBody(n, bound, "for", true, elem, true, loops, cond);
        return true;
      }
      if (k == "while_statement") {
        loopBody(n, "?", "while", false, {}, false, loops, cond, [&] { checkWhile(n); });
        return true;
      }
      if (k == "call") return pyCall(n, loops, cond), true;
      if (k == "augmented_assignment") c_.checkStringAccum(n, loops);
      if (k == "comparison_operator") c_.pyMembership(n, loops);
      return k == "function_definition";
    }
    return false;
  }

  void step(const Node* n, int loops, int cond) {
    if (familyStep(n, loops, cond)) return;
    int childCond = conditionalKinds().count(n->Type) > 0 ? cond + 1 : cond;
    if ((n->Type == "return_statement" || n->Type == "raise_statement" ||
         n->Type == "throw_statement") &&
        cond > 0)
      c_.sawConditionalExitPrec = true;
    visitChildrenReversed(n, loops, childCond);
  }
};

}  // namespace

int walkCtx::extend(int loops, encLoop l) {
  links.push_back({std::move(l), loops, depthOf(loops) + 1});
  return static_cast<int>(links.size()) - 1;
}

std::vector<std::string> walkCtx::boundsOf(int loops) const {
  std::vector<std::string> out(static_cast<size_t>(depthOf(loops)));
  for (int i = loops, j = static_cast<int>(out.size()) - 1; i >= 0; i = links[i].outer, --j)
    out[static_cast<size_t>(j)] = links[i].loop.bound;
  return out;
}

void walkCtx::enterLoop(const std::string& bound, int enclosing) {
  loops.push_back({bound, depthOf(enclosing) + 1});
  std::vector<std::string> chain = boundsOf(enclosing);
  chain.push_back(bound);
  int64_t count = 0;
  for (const auto& b : chain)
    if (!isConstantBound(b)) ++count;
  maxChain = std::max(maxChain, count);
  if (bound == "?") {
    unknown = true;
    return;
  }
  terms.push_back(std::move(chain));
}

void walkCtx::run(const Node* start) {
  Walker(*this).run(start);
}

PerfResult perfUnknown(std::string_view family, std::string_view src, const Node* fn) {
  PerfResult r;
  r.summary.Time = "O(?)";
  r.summary.Space = "O(?)";
  r.summary.Recursion = "?";
  r.summary.Termination = "unknown";
  if (fn == nullptr) return r;
  const Node* body = fn->ChildByField("body");
  collectCallSites(family, src, fn, body != nullptr ? body : fn,
                   [&](const std::string& name, const Node* call) {
                     verify::CallFact f;
                     f.Callee = name;
                     if (const Node* args = call->ChildByField("arguments"))
                       for (const auto& a : args->Children)
                         if (a->Named && a->Type != "comment")
                           f.Args.push_back(a->Type == "identifier"
                                                ? std::string(text(a.get(), src))
                                                : std::string());
                     r.calls.push_back(std::move(f));
                   });
  return r;
}

PerfResult analyzePerf(std::string_view family, std::string_view src, const Node* fn,
                       const std::map<std::string, std::string>& sizeOf,
                       const std::map<std::string, std::string>& typeOf,
                       std::string_view selfName) {
  if (fn == nullptr || (family != "go" && family != "js" && family != "py"))
    return perfUnknown(family, src, fn);
  walkCtx c;
  c.family = std::string(family);
  c.src = src;
  c.sizeOf = sizeOf;
  c.typeOf = typeOf;
  c.selfName = std::string(selfName);
  c.localSizeOf = iteratedLocalBindings(family, src, fn);
  c.initializedToString = stringInitializedLocals(family, src, fn);
  const Node* body = fn->ChildByField("body");
  c.run(body != nullptr ? body : fn);

  PerfResult r;
  r.summary.Time = Render(CanonicalTerms(c.terms), c.unknown);
  r.summary.Space = "O(?)";
  if (!c.loops.empty()) r.summary.Loops = c.loops;
  r.summary.Recursion = c.sawSelfCall ? "self" : "none";
  bool unbounded = false;
  for (const auto& h : c.hazards)
    if (h.Kind == "no_progress_while" || h.Kind == "unconditional_self_recursion") unbounded = true;
  r.summary.Termination = unbounded ? "potentially_unbounded"
                          : (c.sawSelfCall || c.unknown) ? "unknown"
                                                         : "bounded";
  r.summary.ChainDepth = c.maxChain;
  r.calls = std::move(c.calls);
  r.hazards = std::move(c.hazards);
  return r;
}

}  // namespace tessivane::extract::detail
