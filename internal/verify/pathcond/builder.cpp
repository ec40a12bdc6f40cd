// The path-condition builder: walks a function body and lists its outcome sites with the
// condition under which each is reached.
#include <optional>

#include "internal/base/strings.h"
#include "internal/verify/pathcond/pathcond.h"

namespace tessivane::pathcond {

using astmirror::Node;
using retshape::firstNamed;

namespace {

constexpr size_t kMaxSites = 256;
constexpr int kMaxDepth = 40;
constexpr int kMaxUnwrap = 16;
constexpr size_t kOpaqueBytes = 80;

bool isWrapper(std::string_view t) {
  return t == "parenthesized_expression" || t == "as_expression" || t == "non_null_expression" ||
         t == "satisfies_expression";
}

// At most 16 steps through wrappers, stopping at a wrapper without a named child.
const Node* unwrapSteps(const Node* n) {
  for (int i = 0; i < kMaxUnwrap && n != nullptr && isWrapper(n->Type); ++i) {
    const Node* inner = firstNamed(n);
    if (inner == nullptr) break;
    n = inner;
  }
  return n;
}

std::string operatorToken(const Node* n) {
  for (const auto& c : n->Children)
    if (!c->Named) return c->Type;
  return "";
}

Atom makeAtom(AtomKind kind, const Term& t, bool neg = false) {
  Atom a;
  a.Kind = kind;
  a.Term = t;
  a.Neg = neg;
  return a;
}

Cond single(const Atom& a) {
  return Cond{{a}};
}

// The conditions that hold when an expression is truthy (first) and falsy (second); a lost flag
// says that the 12-atom cap dropped atoms of that side, which then no longer suffices.
struct CondPair {
  Cond first, second;
  bool lostFirst = false, lostSecond = false;
};

void swapSides(CondPair& p) {
  std::swap(p.first, p.second);
  std::swap(p.lostFirst, p.lostSecond);
}

// Whether a.And(b) drops atoms at the cap.
bool andDrops(const Cond& a, const Cond& b) {
  std::vector<Atom> acc = a.Lits;
  for (const Atom& d : b.Lits) {
    bool dup = false;
    for (const Atom& r : acc) dup = dup || (r.Kind == d.Kind && r.Neg == d.Neg && same(r, d));
    if (!dup) acc.push_back(d);
  }
  return acc.size() > 12;
}

class builder {
 public:
  builder(std::string_view source, const Node* fn) : src_(source), fn_(fn) {}

  Map run(const Node* body, bool async) {
    collectParams();
    prescan(body);
    if (!abstain_.empty()) return abstained();
    if (body->Type != "statement_block") {
      Site s;
      s.Kind = SiteReturn;
      s.Ret = retshape::classify(src_, body);
      s.Off = body->Start;
      sites_.push_back(std::move(s));
    } else {
      bool terminated = walkBlock(body, Cond{}, false, 0);
      if (!abstain_.empty()) return abstained();
      if (!terminated) {
        Site s;
        s.Kind = SiteReturn;
        s.Ret = undefinedReturn();
        s.Off = body->End;
        record(std::move(s));
      }
      if (sites_.size() > kMaxSites) {
        setAbstain("outcome sites exceed the bound");
        return abstained();
      }
    }
    Map m;
    m.Complete = true;
    m.Sites = std::move(sites_);
    m.Params = std::move(params_);
    m.Bindable = std::move(bindable_);
    m.Observed = std::move(observed_);
    m.Async = async;
    return m;
  }

 private:
  Map abstained() const {
    Map m;
    m.Abstain = abstain_;
    return m;
  }

  void setAbstain(std::string why) {
    if (abstain_.empty()) abstain_ = std::move(why);
  }

  static retshape::Return undefinedReturn() {
    retshape::Return r;
    r.Kind = "const";
    r.Const = Value{"undefined", "undefined"};
    r.HasConst = true;
    return r;
  }

  std::string text(const Node* n) const { return std::string(n->Text(src_)); }

  // --- parameters, terms and trust -------------------------------------------------------

  void addParam(const std::string& name) {
    if (name.empty()) return;
    params_.push_back(name);
    bindable_[name] = true;
  }

  void collectParams() {
    const Node* list = nullptr;
    for (const auto& c : fn_->Children)
      if (c->Type == "formal_parameters" || c->Type == "parameters") {
        list = c.get();
        break;
      }
    if (list == nullptr) {
      const Node* p = fn_->ChildByField("parameter");
      if (p != nullptr && p->Type == "identifier") addParam(text(p));
      return;
    }
    for (const auto& c : list->Children) {
      if (!c->Named) continue;
      if (c->Type == "identifier") {
        addParam(text(c.get()));
      } else if (c->Type == "required_parameter" || c->Type == "optional_parameter") {
        const Node* pat = c->ChildByField("pattern");
        if (c->ChildByField("value") == nullptr && pat != nullptr && pat->Type == "identifier")
          addParam(text(pat));
      }
    }
    bindable_["this"] = true;
  }

  bool isRoot(std::string_view name) const {
    if (name == "this") return true;
    for (const auto& p : params_)
      if (p == name) return true;
    return false;
  }

  // The term of an expression: a root and at most three property names below it. Follows the
  // member chain iteratively and gives up once a fourth property is seen.
  std::optional<Term> termOf(const Node* node) const {
    std::vector<std::string> props;
    const Node* n = node;
    for (;;) {
      n = unwrapSteps(n);
      if (n == nullptr) return std::nullopt;
      if (n->Type == "this" || (n->Type == "identifier" && isRoot(n->Text(src_)))) break;
      if (n->Type != "member_expression") return std::nullopt;
      const Node* prop = n->ChildByField("property");
      if (prop == nullptr || prop->Type != "property_identifier") return std::nullopt;
      props.push_back(text(prop));
      if (props.size() > 3) return std::nullopt;
      n = n->ChildByField("object");
    }
    Term t;
    t.Root = n->Type == "this" ? "this" : text(n);
    for (auto it = props.rbegin(); it != props.rend(); ++it) {
      if (!t.Path.empty()) t.Path += ".";
      t.Path += *it;
    }
    return t;
  }

  bool trustedTerm(const Term& t, uint32_t at) const {
    auto b = bindable_.find(t.Root);
    if (b == bindable_.end() || !b->second) return false;
    if (barrier_ != 0 && barrier_ <= at) return false;
    if (!t.Path.empty()) {
      auto rc = reads_.find(t.Root + "." + t.Path);
      if (rc != reads_.end() && rc->second > 1) return false;
    }
    return true;
  }

  std::optional<Term> trusted(const Node* n, uint32_t at) const {
    auto t = termOf(n);
    if (t && trustedTerm(*t, at)) return t;
    return std::nullopt;
  }

  static std::optional<Value> constOf(std::string_view src, const Node* n) {
    retshape::Return r = retshape::classify(src, n);
    if (r.Kind == "const" && r.HasConst) return r.Const;
    return std::nullopt;
  }

  // --- prescan -----------------------------------------------------------------------------

  void markRootsIn(const Node* pattern) {
    if (pattern == nullptr) return;
    pattern->Walk([&](const Node& c) {
      if (c.Type == "member_expression" || c.Type == "subscript_expression" ||
          c.Type == "computed_property_name")
        return false;
      if ((c.Type == "identifier" || c.Type == "shorthand_property_identifier_pattern") &&
          isRoot(c.Text(src_)))
        bindable_[text(&c)] = false;
      return true;
    });
  }

  void noteMutation(const Node& n) {
    const std::string& t = n.Type;
    if (t == "assignment_expression" || t == "augmented_assignment_expression") {
      const Node* left = n.ChildByField("left");
      if (left != nullptr && left->Type == "identifier") bindable_[text(left)] = false;
    } else if (t == "update_expression") {
      const Node* arg = n.ChildByField("argument");
      if (arg != nullptr && arg->Type == "identifier") bindable_[text(arg)] = false;
    } else if (t == "unary_expression" && operatorToken(&n) == "delete") {
      if (auto term = termOf(n.ChildByField("argument"))) bindable_[term->Root] = false;
    } else if (t == "for_in_statement") {
      markRootsIn(n.ChildByField("left"));
    } else if (t == "variable_declarator" || t == "required_parameter" ||
               t == "optional_parameter") {
      const Node* p = n.ChildByField("name");
      if (p == nullptr) p = n.ChildByField("pattern");
      if (p == nullptr) p = n.ChildByField("parameter");
      markRootsIn(p);
    }
  }

  void moveBarrier(uint32_t off) {
    if (off == 0) off = 1;
    if (barrier_ == 0 || off < barrier_) barrier_ = off;
  }

  void noteBarrier(const Node& n) {
    const std::string& t = n.Type;
    if (t == "call_expression" || t == "new_expression" || t == "await_expression") {
      moveBarrier(n.Start);
    } else if (t == "unary_expression" && operatorToken(&n) == "delete") {
      moveBarrier(n.Start);
    } else if (t == "update_expression") {
      const Node* arg = n.ChildByField("argument");
      if (arg == nullptr || arg->Type != "identifier") moveBarrier(n.Start);
    } else if (t == "assignment_expression" || t == "augmented_assignment_expression") {
      const Node* left = n.ChildByField("left");
      if (left == nullptr || left->Type != "identifier") moveBarrier(n.Start);
    } else if (t == "for_in_statement") {
      bool barrier = false;
      for (const auto& c : n.Children)
        if (c->Type == "await") barrier = true;
      if (const Node* left = n.ChildByField("left")) {
        left->Walk([&](const Node& c) {
          if (c.Type == "member_expression" || c.Type == "subscript_expression") barrier = true;
          return !barrier;
        });
      }
      if (barrier) moveBarrier(n.Start);
    }
  }

  void noteRead(const Node& n) {
    if (n.Type != "member_expression") return;
    auto t = termOf(&n);
    if (!t || t->Path.empty()) return;
    std::string key = t->Root + "." + t->Path;
    observed_[key] = true;
    ++reads_[key];
  }

  // Empty when every clause of the switch ends in a return, throw, break or continue (or is an
  // empty case that shares the next clause's statements).
  static std::string switchFallsThrough(const Node& sw) {
    const Node* body = sw.ChildByField("body");
    if (body == nullptr) return "switch without a body";
    std::vector<const Node*> clauses;
    for (const auto& c : body->Children)
      if (c->Type == "switch_case" || c->Type == "switch_default") clauses.push_back(c.get());
    for (size_t i = 0; i < clauses.size(); ++i) {
      std::vector<const Node*> stmts = clauseStatements(clauses[i]);
      if (!stmts.empty()) {
        if (!retshape::statementTerminates(stmts.back(), true))
          return "switch clause falls through into the next";
      } else if (i + 1 == clauses.size()) {
        return "switch clause falls out of the statement";
      } else if (clauses[i]->Type == "switch_default") {
        return "switch default falls through into the next clause";
      }
    }
    return "";
  }

  static std::vector<const Node*> clauseStatements(const Node* clause) {
    std::vector<const Node*> out;
    const Node* value = clause->ChildByField("value");
    for (const auto& c : clause->Children)
      if (c->Named && c.get() != value && c->Type != "comment") out.push_back(c.get());
    return out;
  }

  void prescan(const Node* body) {
    body->Walk([&](const Node& n) {
      if (!abstain_.empty()) return false;
      const std::string& t = n.Type;
      if (t == "identifier") {
        std::string_view name = n.Text(src_);
        if (name == "eval") setAbstain("eval: the body is not the program");
        if (name == "arguments")
          setAbstain("arguments: parameters are aliased by an object the walk does not model");
        return false;
      }
      if (t == "try_statement") {
        setAbstain("try/catch/finally: an exception edge reaches every statement");
        return false;
      }
      if (t == "with_statement") {
        setAbstain("with: identifier resolution is dynamic");
        return false;
      }
      if (t == "labeled_statement") {
        setAbstain("labelled statement: a labelled break leaves a block non-locally");
        return false;
      }
      if (t == "switch_statement") {
        if (std::string why = switchFallsThrough(n); !why.empty()) {
          setAbstain(why);
          return false;
        }
      }
      if (t == "do_statement" || t == "for_statement" || t == "while_statement" ||
          t == "for_in_statement")
        loop_ = true;
      noteMutation(n);
      noteBarrier(n);
      noteRead(n);
      return true;
    });
    if (loop_ && barrier_ != 0) barrier_ = 1;
  }

  // --- conditions --------------------------------------------------------------------------

  Atom opaque(std::string_view what) {
    Atom a;
    a.Kind = AtomOpaque;
    a.ID = std::string(what) + "#" + std::to_string(++opaqueCounter_);
    return a;
  }

  CondPair opaquePair(std::string_view what) {
    Atom a = opaque(what);
    return {single(a), single(a.Not()), false, false};
  }

  std::string normalizeSource(const Node* n) const {
    std::string_view s = n->Text(src_);
    if (s.size() > kOpaqueBytes) s = s.substr(0, kOpaqueBytes);
    std::vector<std::string_view> words = base::Fields(s);
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out += ' ';
      out += words[i];
    }
    return out;
  }

  std::optional<Atom> equalityAtom(const Node* cmp, bool strict) {
    const Node* l = unwrapSteps(cmp->ChildByField("left"));
    const Node* r = unwrapSteps(cmp->ChildByField("right"));
    if (l == nullptr || r == nullptr) return std::nullopt;
    uint32_t at = cmp->Start;
    const std::pair<const Node*, const Node*> orders[] = {{l, r}, {r, l}};
    if (strict) {
      for (auto [first, second] : orders) {
        if (first->Type != "unary_expression" || operatorToken(first) != "typeof") continue;
        auto t = trusted(first->ChildByField("argument"), at);
        auto v = constOf(src_, second);
        if (t && v && v->Kind == "string") {
          Atom a = makeAtom(AtomTypeof, *t);
          a.Typ = v->Text;
          return a;
        }
      }
    }
    for (auto [first, second] : orders) {
      auto t = trusted(first, at);
      if (!t) continue;
      auto v = constOf(src_, second);
      if (!v) continue;
      if (strict) {
        Atom a = makeAtom(AtomEq, *t);
        a.Val = *v;
        return a;
      }
      if (v->Kind == "null" || v->Kind == "undefined") return makeAtom(AtomNullish, *t);
    }
    return std::nullopt;
  }

  static std::string binaryOperator(const Node* n) {
    if (const Node* op = n->ChildByField("operator")) return op->Type;
    return operatorToken(n);
  }

  struct Frame {
    const Node* node;
    bool swap;
    bool isAnd;
    bool haveLeft = false;
    CondPair left;
  };

  // Translates one node until it either gives a result or reaches an && / || whose operands
  // must be translated first (then a frame is pushed and `next` is its left operand).
  bool translateStep(const Node*& next, bool& swap, std::vector<Frame>& stack, CondPair& out) {
    const Node* node = next;
    for (;;) {
      if (node == nullptr) {
        out = opaquePair("nil");
        break;
      }
      const Node* n = unwrapSteps(node);
      if (n->Type == "unary_expression" && operatorToken(n) == "!") {
        swap = !swap;
        node = n->ChildByField("argument");
        continue;
      }
      if (n->Type == "binary_expression") {
        std::string op = binaryOperator(n);
        if (op == "===" || op == "==" || op == "!==" || op == "!=") {
          if (auto a = equalityAtom(n, op == "===" || op == "!==")) {
            bool positive = op == "===" || op == "==";
            out = positive ? CondPair{single(*a), single(a->Not()), false, false}
                           : CondPair{single(a->Not()), single(*a), false, false};
            break;
          }
        } else if (op == "&&" || op == "||") {
          stack.push_back(Frame{n, swap, op == "&&"});
          next = n->ChildByField("left");
          swap = false;
          return false;
        }
      }
      if (n->Type == "parenthesized_expression") {
        node = firstNamed(n);
        continue;
      }
      if (auto t = trusted(n, n->Start)) {
        Atom a = makeAtom(AtomTruthy, *t);
        out = {single(a), single(a.Not()), false, false};
        break;
      }
      out = opaquePair(normalizeSource(n));
      break;
    }
    if (swap) swapSides(out);
    return true;
  }

  // (true-condition, false-condition) of an expression, with an explicit stack for && and ||.
  CondPair translate(const Node* root) {
    std::vector<Frame> stack;
    const Node* next = root;
    bool swap = false;
    CondPair result;
    for (;;) {
      if (!translateStep(next, swap, stack, result)) continue;
      for (;;) {
        if (stack.empty()) return result;
        Frame& f = stack.back();
        if (!f.haveLeft) {
          f.left = std::move(result);
          f.haveLeft = true;
          next = f.node->ChildByField("right");
          swap = false;
          break;
        }
        std::string at = std::to_string(f.node->Start);
        CondPair combined;
        if (f.isAnd) {
          combined.first = f.left.first.And(result.first);
          combined.lostFirst =
              f.left.lostFirst || result.lostFirst || andDrops(f.left.first, result.first);
          combined.second = single(opaque("!and@" + at));
        } else {
          combined.first = single(opaque("or@" + at));
          combined.second = f.left.second.And(result.second);
          combined.lostSecond =
              f.left.lostSecond || result.lostSecond || andDrops(f.left.second, result.second);
        }
        if (f.swap) swapSides(combined);
        result = std::move(combined);
        stack.pop_back();
      }
    }
  }

  // --- walk ----------------------------------------------------------------------------------

  void record(Site s) {
    s.Cond = cur_;
    s.Weakened = weak_;
    if (sites_.size() <= kMaxSites) sites_.push_back(std::move(s));
  }

  bool walkBlock(const Node* block, const Cond& cond, bool weak, int depth) {
    if (depth > kMaxDepth) {
      setAbstain("statement nesting exceeds the bound");
      return true;
    }
    cur_ = cond;
    weak_ = weak;
    for (const auto& c : block->Children) {
      if (!c->Named || c->Type == "comment") continue;
      if (!abstain_.empty()) return true;
      if (walkStatement(c.get(), depth)) return true;
    }
    return !abstain_.empty();
  }

  bool walkBranch(const Node* n, const Cond& cond, bool weak, int depth) {
    if (n == nullptr) return false;
    if (n->Type == "statement_block") return walkBlock(n, cond, weak, depth + 1);
    cur_ = cond;
    weak_ = weak;
    return walkStatement(n, depth + 1);
  }

  bool walkStatement(const Node* s, int depth) {
    // Statements nested without blocks (if chains without braces) are bounded like blocks.
    if (depth > kMaxDepth) {
      setAbstain("statement nesting exceeds the bound");
      return true;
    }
    const std::string& t = s->Type;
    if (t == "return_statement") {
      Site site;
      site.Kind = SiteReturn;
      const Node* value = firstNamed(s);
      site.Ret = value == nullptr ? undefinedReturn() : retshape::classify(src_, value);
      site.Off = s->Start;
      record(std::move(site));
      return true;
    }
    if (t == "throw_statement") {
      Site site;
      site.Kind = SiteThrow;
      const Node* value = firstNamed(s);
      if (value != nullptr && value->Type == "new_expression") {
        const Node* ctor = value->ChildByField("constructor");
        if (ctor != nullptr && ctor->Type == "identifier") site.ThrowCtr = text(ctor);
      }
      site.Off = s->Start;
      record(std::move(site));
      return true;
    }
    if (t == "break_statement") {
      if (firstNamed(s) != nullptr) {
        setAbstain("labelled break: control leaves a block non-locally");
      } else if (breaks_.empty()) {
        setAbstain("break outside a loop or switch");
      } else {
        breaks_.back() = true;
      }
      return true;
    }
    if (t == "statement_block") {
      Cond before = cur_;
      bool beforeWeak = weak_;
      if (walkBlock(s, cur_, weak_, depth + 1)) return true;
      bool changed = cur_.Lits.size() != before.Lits.size();
      weak_ = beforeWeak || weak_ || changed;
      cur_ = std::move(before);
      return false;
    }
    if (t == "if_statement") return walkIf(s, depth);
    if (t == "for_statement" || t == "for_in_statement" || t == "while_statement" ||
        t == "do_statement") {
      walkLoop(s, depth);
      return false;
    }
    if (t == "switch_statement") return walkSwitch(s, depth);
    return false;
  }

  bool walkIf(const Node* s, int depth) {
    Cond C = cur_;
    bool W = weak_;
    CondPair tr = translate(s->ChildByField("condition"));
    const Cond& T = tr.first;
    const Cond& F = tr.second;
    const Node* cons = s->ChildByField("consequence");
    const Node* alt = s->ChildByField("alternative");
    if (alt != nullptr && alt->Type == "else_clause") alt = firstNamed(alt);
    bool hasAlt = s->ChildByField("alternative") != nullptr;
    Cond CT = C.And(T);
    bool consTerm =
        walkBranch(cons, CT, W || tr.lostFirst || C.Lits.size() + T.Lits.size() > 12, depth);
    size_t consLen = cur_.Lits.size();
    bool consWeak = weak_;
    bool altTerm = false;
    if (hasAlt)
      altTerm = walkBranch(alt, C.And(F), W || tr.lostSecond || C.Lits.size() + F.Lits.size() > 12,
                           depth);
    if (hasAlt && consTerm && altTerm) return true;
    if (!hasAlt && consTerm) {
      cur_ = C.And(F);
      weak_ = W || tr.lostSecond || C.Lits.size() + F.Lits.size() > 12;
    } else if (hasAlt && !consTerm && altTerm) {
      cur_ = CT;
      weak_ = consWeak || consLen != CT.Lits.size();
    } else {
      cur_ = C;
      weak_ = true;
    }
    return false;
  }

  void walkLoop(const Node* s, int depth) {
    Cond before = cur_;
    if (const Node* body = s->ChildByField("body")) {
      Cond inside = cur_.And(single(opaque("loop@" + std::to_string(s->Start))));
      breaks_.push_back(false);
      if (body->Type == "statement_block") {
        walkBlock(body, inside, true, depth + 1);
      } else {
        cur_ = inside;
        weak_ = true;
        walkStatement(body, depth + 1);
      }
      breaks_.pop_back();
    }
    cur_ = std::move(before);
    weak_ = true;
  }

  struct group {
    std::vector<const Node*> labels;
    const Node* clause = nullptr;
    bool isDefault = false;
    bool earlierOpaque = false;
    bool duplicate = false;
  };

  bool walkSwitch(const Node* s, int depth) {
    Cond C = cur_;
    bool W = weak_;
    const Node* D = s->ChildByField("value");
    const Node* body = s->ChildByField("body");
    std::optional<Term> dterm = trusted(D, s->Start);
    bool exact = dterm.has_value();

    std::vector<group> groups;
    bool hasDefault = false;
    std::vector<const Node*> pending;
    if (body != nullptr) {
      for (const auto& c : body->Children) {
        if (c->Type == "switch_case") {
          if (const Node* v = c->ChildByField("value")) pending.push_back(v);
          if (!clauseStatements(c.get()).empty()) {
            groups.push_back(group{pending, c.get()});
            pending.clear();
          }
        } else if (c->Type == "switch_default") {
          group g;
          g.clause = c.get();
          g.isDefault = true;
          groups.push_back(std::move(g));
          hasDefault = true;
          pending.clear();
        }
      }
    }

    bool opaqueLabel = false;
    std::vector<Atom> seen;
    for (group& g : groups) {
      g.earlierOpaque = opaqueLabel;
      for (const Node* label : g.labels) {
        std::optional<Value> v = exact ? constOf(src_, label) : std::nullopt;
        if (!v) {
          opaqueLabel = true;
          continue;
        }
        for (const Atom& a : seen)
          if (!DistinctValue(*v, a.Val)) g.duplicate = true;
        Atom a = makeAtom(AtomEq, *dterm);
        a.Val = *v;
        seen.push_back(std::move(a));
      }
    }
    Cond defaultCond = C;
    for (const Atom& a : seen) defaultCond = defaultCond.And(single(a.Not()));

    breaks_.push_back(false);
    bool allTerminate = true;
    for (const group& g : groups) {
      Cond entry;
      bool flag = false;
      if (g.isDefault) {
        entry = defaultCond;
        flag = W || opaqueLabel;
      } else {
        bool allConst = exact;
        std::optional<Value> only;
        for (const Node* label : g.labels) {
          std::optional<Value> v = constOf(src_, label);
          if (!v) allConst = false;
          only = v;
        }
        std::string at = std::to_string(g.clause->Start);
        if (allConst && g.labels.size() == 1) {
          Atom a = makeAtom(AtomEq, *dterm);
          a.Val = *only;
          entry = C.And(single(a));
        } else if (allConst) {
          entry = C.And(single(opaque("cases@" + at)));
        } else {
          entry = C.And(single(opaque("case@" + at)));
        }
        flag = W || g.earlierOpaque || g.duplicate;
      }
      cur_ = std::move(entry);
      weak_ = flag;
      bool terminated = false;
      for (const Node* st : clauseStatements(g.clause)) {
        if (!abstain_.empty()) break;
        if (walkStatement(st, depth + 1)) {
          terminated = true;
          break;
        }
      }
      if (!terminated) allTerminate = false;
    }
    bool broke = breaks_.back();
    breaks_.pop_back();
    if (broke) {
      cur_ = C;
      weak_ = true;
      return false;
    }
    if (hasDefault && allTerminate) return true;
    cur_ = std::move(defaultCond);
    weak_ = W || !exact || opaqueLabel;
    return false;
  }

  std::string_view src_;
  const Node* fn_;
  std::vector<std::string> params_;
  std::map<std::string, bool> bindable_;
  std::map<std::string, bool> observed_;
  std::map<std::string, int> reads_;
  uint32_t barrier_ = 0;
  bool loop_ = false;
  std::vector<Site> sites_;
  std::string abstain_;
  Cond cur_;
  bool weak_ = false;
  std::vector<bool> breaks_;
  int opaqueCounter_ = 0;
};

}  // namespace

Map Analyze(std::string_view lang, std::string_view source, const Node* node) {
  retshape::GateResult g = retshape::Gate(lang, source, node);
  if (!g.Reason.empty()) {
    Map m;
    m.Abstain = g.Reason;
    return m;
  }
  builder b(source, g.Fn);
  return b.run(g.Body, g.Async);
}

}  // namespace tessivane::pathcond
