// Concurrency facts of a function body: the synchronisation it uses, the concurrent work it
// starts and how often it awaits.
#include "internal/base/strings.h"
#include "internal/verify/extract/passing.h"

namespace tessivane::extract::detail {

std::vector<std::string> sortedKeys(const std::set<std::string, std::less<>>& s) {
  return {s.begin(), s.end()};
}

void passCtx::noteConcurrency(const Node* call, std::string_view callee) {
  std::string m = lockMethod(callee);
  if (m == "lock" || m == "unlock") {
    size_t dot = callee.rfind('.');
    std::string_view seg = dot == std::string_view::npos ? callee : callee.substr(dot + 1);
    if (seg == "RLock" || seg == "RUnlock") {
      facts.syncUsed.insert("rwmutex");
    } else if (seg == "acquire" || seg == "release") {
      facts.syncUsed.insert("lock");
    } else {
      std::string k = syncKind(lang, callee, false);
      facts.syncUsed.insert(!k.empty() && normalizedFamily(lang) ? k : lockKind(lang));
    }
  }
  if (normalizedFamily(lang)) {
    bool isNew = call->Type == "new_expression";
    if (std::string k = syncKind(lang, callee, isNew); !k.empty()) facts.syncUsed.insert(k);
    if (std::string k = spawnKind(lang, callee, isNew); !k.empty()) facts.spawns.insert(k);
    if (lang == "kotlin" && base::HasSuffix(callee, ".await")) ++facts.awaits;
    return;
  }
  auto is = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (callee == w) return true;
    return false;
  };
  if (base::HasPrefix(callee, "atomic.") || base::HasPrefix(callee, "Atomics.")) {
    facts.syncUsed.insert("atomic");
  } else if (is({"threading.Lock", "threading.RLock", "Lock", "RLock"})) {
    facts.syncUsed.insert("lock");
  } else if (is({"asyncio.Lock", "asyncio.Semaphore"})) {
    facts.syncUsed.insert("async_lock");
  } else if (is({"threading.Semaphore", "threading.BoundedSemaphore", "Semaphore"})) {
    facts.syncUsed.insert("semaphore");
  } else if (callee == "make" && lang == "go") {
    const Node* args = call->ChildByField("arguments");
    const Node* first = args != nullptr ? firstNamed(args) : nullptr;
    if (first != nullptr && first->Type == "channel_type") facts.syncUsed.insert("channel");
  }
  if (is({"threading.Thread", "Thread", "Worker", "new Worker"})) {
    facts.spawns.insert("thread");
  } else if (is({"multiprocessing.Process", "Process"})) {
    facts.spawns.insert("process");
  } else if (is({"asyncio.create_task", "asyncio.ensure_future", "asyncio.gather",
                 "asyncio.run"}) ||
             base::HasSuffix(callee, ".create_task") || base::HasSuffix(callee, ".submit")) {
    facts.spawns.insert("task");
  } else if (is({"setTimeout", "setInterval", "setImmediate", "queueMicrotask",
                 "process.nextTick"})) {
    facts.spawns.insert("timer");
  } else if (callee == "Promise" && call->Type == "new_expression") {
    facts.spawns.insert("promise");
  }
}

verify::ConcurrencyFacts passCtx::concurrencyFacts() const {
  verify::ConcurrencyFacts c;
  c.Applies = true;
  c.Sync = sortedKeys(facts.syncUsed);
  c.Spawns = sortedKeys(facts.spawns);
  c.Awaits = facts.awaits;
  return c;
}

}  // namespace tessivane::extract::detail
