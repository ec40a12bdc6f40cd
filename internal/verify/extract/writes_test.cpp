#include <gtest/gtest.h>

#include "internal/verify/extract/internal.h"
#include "internal/verify/extract/passing.h"

namespace tessivane::extract::detail {
namespace {

// A language with an entry in a family table reads only that entry, even an empty one; the
// others read the generic set.
TEST(Vocabulary, FamilyOrGenericLookup) {
  struct Case {
    bool (*fn)(std::string_view, std::string_view);
    std::string lang, name;
    bool want;
  } cases[] = {
      {isMutatorMethod, "js", "push", true},
      {isMutatorMethod, "py", "setdefault", true},
      {isMutatorMethod, "go", "append", false},  // empty entry: no Go method mutates
      {isMutatorMethod, "c", "push", false},
      {isMutatorMethod, "cpp", "push_back", true},
      {isMutatorMethod, "java", "push_back", false},
      {isMutatorMethod, "kotlin", "getOrPut", true},
      {isMutatingFunction, "go", "sort.Ints", true},
      {isMutatingFunction, "kotlin", "copy", false},  // empty entry
      {isMutatingFunction, "rust", "std.mem.swap", true},
      {isMutatingFunction, "c", "memcpy", true},
      {isReadOnlyMethod, "js", "includes", true},
      {isReadOnlyMethod, "c", "size", false},
      {isReadOnlyMethod, "rust", "len", true},
      {isReadOnlyFunction, "js", "JSON.stringify", true},
      {isReadOnlyFunction, "js", "Math.max", false},
      {isReadOnlyFunction, "java", "Math.max", true},
      {isReadOnlyFunction, "c", "strlen", true},
      {isWrapperCallee, "rust", "Box.new", true},
      {isWrapperCallee, "java", "List.of", true},
      {isWrapperCallee, "js", "Object.freeze", false},  // no entry: no wrappers
      {isWrapperCallee, "c", "malloc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.lang, c.name), c.want) << c.lang << " " << c.name;
}

// I/O, spawn and synchronisation callees, and the C++ lock and thread types.
TEST(Vocabulary, IOSpawnAndSyncCallees) {
  struct IOCase {
    std::string lang, callee;
    bool want;
  } io[] = {
      {"go", "fmt.Println", true},
      {"go", "fmt.Sprintf", false},
      {"py", "print", true},
      {"js", "console.log", true},
      {"java", "System.out.println", true},
      {"java", "console.log", false},
      {"rust", "std.fs.read_to_string", true},
      {"cpp", "std.cout.flush", true},
      {"c", "fread", true},
      {"cpp", "syslog", false},
      {"c", "syslog", true},
  };
  for (const auto& c : io) EXPECT_EQ(isIOCalleeFor(c.lang, c.callee), c.want) << c.callee;

  struct KindCase {
    std::string (*fn)(std::string_view, std::string_view, bool);
    std::string lang, callee;
    bool isNew;
    std::string want;
  } kinds[] = {
      {spawnKind, "java", "Thread", true, "thread"},
      {spawnKind, "java", "Thread", false, ""},
      {spawnKind, "java", "executor.submit", false, "task"},
      {spawnKind, "java", "Runtime.getRuntime().exec", false, "process"},
      {spawnKind, "kotlin", "scope.launch", false, "task"},
      {spawnKind, "kotlin", "thread", false, "thread"},
      {spawnKind, "kotlin", "Timer", false, "timer"},
      {spawnKind, "rust", "tokio.spawn", false, "task"},
      {spawnKind, "rust", "std.thread.spawn", false, "thread"},
      {spawnKind, "go", "go", false, ""},
      {syncKind, "java", "latch.countDown", false, "waitgroup"},
      {syncKind, "kotlin", "latch.countDown", false, ""},
      {syncKind, "kotlin", "mutex.withLock", false, "async_lock"},
      {syncKind, "java", "AtomicInteger", true, "atomic"},
      {syncKind, "java", "AtomicInteger", false, ""},
      {syncKind, "cpp", "t.join", false, ""},
      {syncKind, "cpp", "worker_thread.join", false, "waitgroup"},
      {syncKind, "cpp", "pthread_join", false, "waitgroup"},
      {syncKind, "cpp", "std.lock_guard<std.mutex>", false, "mutex"},
      {syncKind, "cpp", "std.shared_lock", false, "rwmutex"},
      {syncKind, "rust", "mpsc.channel", false, "channel"},
      {syncKind, "rust", "counter.fetch_add", false, "atomic"},
  };
  for (const auto& c : kinds)
    EXPECT_EQ(c.fn(c.lang, c.callee, c.isNew), c.want) << c.lang << " " << c.callee;

  EXPECT_TRUE(raiiLockType("std::lock_guard<std::mutex>"));
  EXPECT_TRUE(raiiLockType("std::shared_lock<std::shared_mutex>"));
  EXPECT_FALSE(raiiLockType("std::mutex"));
  for (std::string_view t : {"const std::thread", "std::jthread", "boost::thread", "thread"})
    EXPECT_TRUE(cxxThreadType(t)) << t;
  for (std::string_view t : {"std::threads", "my::thread", "std::thread_pool"})
    EXPECT_FALSE(cxxThreadType(t)) << t;
}

TEST(Vocabulary, LockCalleesAndNullableLocalTypes) {
  struct LCase {
    std::string callee, want;
  } locks[] = {
      {"pthread_mutex_lock", "lock"},
      {"pthread_mutex_unlock", "unlock"},
      {"s.mu.Lock", "lock"},
      {"s.mu.RUnlock", "unlock"},
      {"lock.acquire", "lock"},
      {"lock.release", "unlock"},
      {"Lock", ""},
      {"s.mu.Locker", ""},
  };
  for (const auto& c : locks) EXPECT_EQ(lockCallee(c.callee), c.want) << c.callee;
  for (std::string_view t :
       {"*Node", "map[string]int", "chan int", "func()", "char*", "String?", "Option<u8>",
        "Optional<User>", "std::optional<int>", "string | null", "User | None", "Optional[User]"})
    EXPECT_TRUE(nullishLocalType(t)) << t;
  for (std::string_view t : {"[]int", "error", "User", "int", "Optionals"})
    EXPECT_FALSE(nullishLocalType(t)) << t;
}

}  // namespace
}  // namespace tessivane::extract::detail
