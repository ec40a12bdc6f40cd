// Field and global state used by a function body, with the lock state of every write.
#include "internal/base/strings.h"
#include "internal/verify/extract/passing.h"

namespace tessivane::extract::detail {
namespace {

const std::map<std::string, std::string, std::less<>>& bareLockFunctions() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"pthread_mutex_lock", "lock"},
      {"pthread_mutex_trylock", "lock"},
      {"pthread_mutex_unlock", "unlock"},
      {"pthread_rwlock_rdlock", "lock"},
      {"pthread_rwlock_wrlock", "lock"},
      {"pthread_rwlock_unlock", "unlock"},
      {"pthread_spin_lock", "lock"},
      {"pthread_spin_unlock", "unlock"},
      {"mtx_lock", "lock"},
      {"mtx_trylock", "lock"},
      {"mtx_unlock", "unlock"},
      {"spin_lock", "lock"},
      {"spin_lock_irqsave", "lock"},
      {"spin_unlock", "unlock"},
      {"spin_unlock_irqrestore", "unlock"},
      {"mutex_lock", "lock"},
      {"mutex_unlock", "unlock"},
      {"SDL_LockMutex", "lock"},
      {"SDL_UnlockMutex", "unlock"},
      {"EnterCriticalSection", "lock"},
      {"LeaveCriticalSection", "unlock"},
      {"uv_mutex_lock", "lock"},
      {"uv_mutex_unlock", "unlock"},
  };
  return t;
}

constexpr uint8_t kLockBit = 1;
constexpr uint8_t kUnlockBit = 2;

bool javaSynchronizedMethod(const Node* fn, std::string_view src) {
  for (const auto& c : fn->Children) {
    if (c->Type != "modifiers") continue;
    for (const auto& m : c->Children)
      if (text(m.get(), src) == "synchronized") return true;
  }
  return false;
}

}  // namespace

bool isCall(const Node* n) {
  if (n == nullptr) return false;
  const std::string& k = n->Type;
  return k == "call" || k == "call_expression" || k == "new_expression" ||
         k == "await_expression" || k == "go_statement" || k == "send_statement" ||
         k == "defer_statement";
}

std::string lockCallee(std::string_view callee) {
  auto it = bareLockFunctions().find(callee);
  if (it != bareLockFunctions().end()) return it->second;
  size_t dot = callee.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view seg = callee.substr(dot + 1);
  if (seg == "Lock" || seg == "lock" || seg == "RLock" || seg == "tryLock" || seg == "acquire" ||
      seg == "lockInterruptibly")
    return "lock";
  if (seg == "Unlock" || seg == "unlock" || seg == "RUnlock" || seg == "release") return "unlock";
  return {};
}

std::string stateFact::access() const {
  if (read && write) return "readwrite";
  if (write) return "write";
  return "read";
}

std::string stateFact::sync(bool hasLocks) const {
  if (!write || !hasLocks) return "none";
  if (locked && unlocked) return "mixed";
  if (locked) return "locked";
  if (unlocked) return "unlocked";
  return "none";
}

stateFact& passCtx::state(std::string_view owner, std::string_view name) {
  std::string key;
  key.reserve(owner.size() + 1 + name.size());
  key.append(owner);
  key.push_back('\0');
  key.append(name);
  auto& map = owner.empty() ? facts.globals : facts.fields;
  auto [it, created] = map.try_emplace(key);
  if (created) {
    it->second.owner = std::string(owner);
    it->second.name = std::string(name);
    facts.order.push_back(std::move(key));
  }
  return it->second;
}

const Node* passCtx::hopStep(const Node* cur) const {
  const std::string& k = cur->Type;
  if (family_ == "go") {
    if (k == "selector_expression" || k == "index_expression" || k == "slice_expression")
      return cur->ChildByField("operand");
    if (k == "unary_expression") {
      const Node* op = cur->ChildByField("operator");
      return op != nullptr && text(op, src) == "*" ? cur->ChildByField("operand") : nullptr;
    }
    if (k == "parenthesized_expression") return firstNamed(cur);
  } else if (family_ == "js") {
    if (k == "member_expression" || k == "subscript_expression") return cur->ChildByField("object");
    if (k == "deref_expression") return cur->ChildByField("operand");
    if (k == "as_expression" || k == "type_assertion" || k == "non_null_expression" ||
        k == "satisfies_expression" || k == "parenthesized_expression")
      return firstNamed(cur);
  } else if (family_ == "py") {
    if (k == "attribute") {
      const Node* o = cur->ChildByField("object");
      return o != nullptr ? o : cur->ChildByField("value");
    }
    if (k == "subscript") return cur->ChildByField("value");
    if (k == "parenthesized_expression") return firstNamed(cur);
  }
  return nullptr;
}

hopInfo passCtx::hopAt(const Node* hop, const Node* base) const {
  hopInfo h;
  if (hop == nullptr || base == nullptr || (base->Type != "identifier" && base->Type != "this"))
    return h;
  h.hop = hop;
  h.base = std::string(text(base, src));
  const Node* member = nullptr;
  if (hop->Type == "member_expression") {
    member = hop->ChildByField("property");
  } else if (hop->Type == "selector_expression") {
    member = hop->ChildByField("field");
  } else if (hop->Type == "attribute") {
    member = hop->ChildByField("attribute");
  }
  if (member != nullptr) {
    h.member = std::string(text(member, src));
    h.isMember = true;
  }
  return h;
}

hopInfo passCtx::baseHop(const Node* n) const {
  const Node* last = nullptr;
  const Node* cur = n;
  while (cur != nullptr) {
    const Node* next = hopStep(cur);
    if (next == nullptr) break;
    last = cur;
    cur = next;
  }
  return hopAt(last, cur);
}

const Node* passCtx::rootNode(const Node* n) const {
  while (n != nullptr) {
    const std::string& k = n->Type;
    if (k == "identifier" || k == "this") return n;
    if (const Node* o = chainObject(n); o != nullptr) {
      n = o;
    } else if (k == "subscript") {
      n = n->ChildByField("value");
    } else if (k == "index_expression" || k == "slice_expression" || k == "unary_expression") {
      n = n->ChildByField("operand");
    } else if (k == "subscript_expression") {
      n = n->ChildByField("object");
    } else if (k == "as_expression" || k == "non_null_expression" ||
               k == "parenthesized_expression") {
      n = firstNamed(n);
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

void passCtx::recordWrite(const Node* n) {
  if (n == nullptr) return;
  if (n->Type == "identifier") {
    if (target(text(n, src)) != "outer") return;
    noteWrite(state("", text(n, src)), n);
    // The name is written here, not read.
    facts.written.insert(n);
    return;
  }
  hopInfo h = baseHop(n);
  if (h.hop == nullptr) return;
  std::string cls = target(h.base);
  if (cls == "outer") {
    noteWrite(state("", h.base), h.hop);
    if (h.isMember) facts.written.insert(h.hop);
    if (const Node* r = rootNode(n); r != nullptr) facts.written.insert(r);
  } else if (cls == "param" || cls == "receiver") {
    if (!h.isMember) return;
    facts.written.insert(h.hop);
    stateFact& f = state(h.base, h.member);
    auto by = paramBy.find(h.base);
    if (by != paramBy.end() && by->second == "value") {
      f.write = true;
    } else {
      noteWrite(f, h.hop);
    }
  }
}

void passCtx::noteWrite(stateFact& fact, const Node* at) {
  fact.write = true;
  if (!hasLocks()) return;
  if (lockedAt(at)) {
    fact.locked = true;
  } else {
    fact.unlocked = true;
  }
}

bool passCtx::hasLocks() const {
  return lockFamily(lang);
}

std::string passCtx::lockMethod(std::string_view callee) const {
  return lockCallee(callee);
}

void passCtx::buildLockBits() {
  lockBitsReady_ = true;
  if (fn == nullptr) return;
  // Post-order without recursion: a node's bits are its own call's plus those of its children,
  // where a nested function or a deferred call contributes nothing.
  std::vector<std::pair<const Node*, bool>> stack = {{fn, false}};
  while (!stack.empty()) {
    auto [n, done] = stack.back();
    stack.pop_back();
    if (!done) {
      stack.push_back({n, true});
      for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
        stack.push_back({it->get(), false});
      continue;
    }
    uint8_t bits = 0;
    if (isCall(n)) {
      std::string m = lockMethod(calleeText(n));
      if (m == "lock") bits |= kLockBit;
      if (m == "unlock") bits |= kUnlockBit;
    }
    for (const auto& c : n->Children) {
      if (isNestedFunction(c.get()) || c->Type == "defer_statement") continue;
      auto it = lockBits_.find(c.get());
      if (it != lockBits_.end()) bits |= it->second;
    }
    if (bits != 0) lockBits_[n] = bits;
  }
}

std::string passCtx::lockTransition(const Node* stmt) {
  if (stmt == nullptr) return {};
  ++transitionScans_;
  if ((lang == "c" || lang == "cpp") && stmt->Type == "declaration") {
    const Node* type = stmt->ChildByField("type");
    if (type != nullptr && raiiLockType(text(type, src))) return "lock";
  }
  if (stmt->Type == "defer_statement") return {};
  if (!lockBitsReady_) buildLockBits();
  auto it = lockBits_.find(stmt);
  uint8_t bits = it != lockBits_.end() ? it->second : 0;
  if (bits & kLockBit) return "lock";
  if (bits & kUnlockBit) return "unlock";
  return {};
}

void passCtx::layOutBlock(const Node* block) {
  if (!blocksDone_.insert(block).second) return;
  ++blockScans_;
  uint8_t last = 0;
  for (const auto& c : block->Children) {
    before_[c.get()] = last;
    std::string t = lockTransition(c.get());
    if (t == "lock") last = 1;
    if (t == "unlock") last = 2;
  }
}

bool passCtx::lockedAt(const Node* n) {
  if (lang == "java" && fn != nullptr && javaSynchronizedMethod(fn, src)) return true;
  const Node* c = n;
  const Node* a = n != nullptr ? n->Parent : nullptr;
  while (a != nullptr && a != fn) {
    const bool inBody = c->Field == "body";
    if (lang == "py" && a->Type == "with_statement" && inBody && withHoldsLock(a)) return true;
    if (a->Type == "synchronized_statement" && inBody) return true;
    if (lang == "kotlin" && a->Type == "arrow_function" && inBody) {
      std::string callee = ktLambdaCallee(a, src);
      if (callee == "withLock" || callee == "synchronized") return true;
    }
    // Go's grammar puts the statements of a block into a "statement_list" inside it.
    if (a->Type == "block" || a->Type == "statement_block" || a->Type == "statement_list") {
      layOutBlock(a);
      uint8_t before = before_[c];
      if (before == 1) return true;
      if (before == 2) return false;
    }
    c = a;
    a = a->Parent;
  }
  return false;
}

bool passCtx::withHoldsLock(const Node* with) const {
  if (with == nullptr) return false;
  bool holds = false;
  with->Walk([&](const Node& n) {
    if (holds) return false;
    if (n.Type == "with_item") {
      std::string t = base::ToLower(text(&n, src));
      if (base::Contains(t, "lock") || base::Contains(t, "mutex") || base::Contains(t, "sem"))
        holds = true;
      return false;
    }
    return &n == with || n.Type == "with_clause";
  });
  return holds;
}

std::vector<verify::FieldFact> passCtx::fieldFacts() const {
  std::vector<verify::FieldFact> out;
  for (const auto& key : facts.order) {
    auto it = facts.fields.find(key);
    if (it == facts.fields.end()) continue;
    const stateFact& f = it->second;
    verify::FieldFact r;
    r.Owner = f.owner;
    r.Name = f.name;
    r.Access = f.access();
    r.Sync = f.sync(hasLocks());
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<verify::GlobalFact> passCtx::globalFacts() const {
  std::vector<verify::GlobalFact> out;
  for (const auto& key : facts.order) {
    auto it = facts.globals.find(key);
    if (it == facts.globals.end()) continue;
    const stateFact& f = it->second;
    verify::GlobalFact r;
    r.Name = f.name;
    r.Access = f.access();
    r.Sync = f.sync(hasLocks());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tessivane::extract::detail
