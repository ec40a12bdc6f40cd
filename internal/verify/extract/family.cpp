// Language families: how the normalised tree of a language is read and which languages spell
// their receiver "this" or carry lock state; and the callee and type vocabularies of I/O,
// synchronisation and spawning.
#include "internal/base/strings.h"
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {

std::string syntaxOf(std::string_view lang) {
  if (lang == "c" || lang == "cpp" || lang == "java" || lang == "rust" || lang == "kotlin")
    return "js";
  return std::string(lang);
}

bool normalizedFamily(std::string_view lang) {
  return syntaxOf(lang) != lang;
}

bool thisReceiverFamily(std::string_view lang) {
  return lang == "c" || lang == "js" || lang == "cpp" || lang == "java" || lang == "kotlin";
}

bool lockFamily(std::string_view lang) {
  return lang == "c" || lang == "cpp" || lang == "go" || lang == "py" || lang == "java" ||
         lang == "rust" || lang == "kotlin";
}

std::string lockKind(std::string_view lang) {
  if (lang == "c" || lang == "cpp" || lang == "go" || lang == "rust") return "mutex";
  if (lang == "kotlin") return "async_lock";
  return "lock";
}

namespace {

// clang-format off
const FamilyTable& familyIOCallees() {
  static const FamilyTable t = [] {
    FamilyTable m = {
        {"rust", {
        "println", "eprintln", "print", "eprint", "dbg", "panic", "std.process.exit",
        "process.exit", "std.env.var", "env.var", "env.args", "std.env.args", "std.io.stdin",
        "io.stdin", "std.io.stdout", "io.stdout", "std.io.stderr", "io.stderr"}},
        {"java", {
        "System.exit", "System.getenv", "System.getProperty", "System.setProperty",
        "Thread.sleep", "Runtime.getRuntime"}},
        {"kotlin", {
        "println", "print", "readLine", "readln", "exitProcess", "System.getenv", "System.exit",
        "Thread.sleep", "delay"}},
    };
    const NameSet shared = {
        "printf", "fprintf", "vfprintf", "vprintf", "puts", "fputs", "putchar", "fputc", "fopen",
        "fclose", "fread", "fwrite", "fflush", "fseek", "ftell", "fgets", "getc", "getchar",
        "scanf", "fscanf", "open", "close", "read", "write", "perror", "exit", "abort", "system",
        "popen", "pclose", "getenv", "setenv", "putenv", "remove", "rename", "unlink", "mkdir",
        "rmdir", "opendir", "readdir", "closedir", "stat", "fstat", "access", "usleep", "sleep",
        "nanosleep", "time", "clock_gettime", "gettimeofday", "socket", "connect", "bind",
        "listen", "accept", "send", "recv", "sendto", "recvfrom", "select", "poll", "epoll_wait",
        "ioctl", "mmap", "munmap", "fork", "execv", "execvp", "execl", "waitpid", "kill",
        "signal", "raise"};
    m["cpp"] = shared;
    m["c"] = shared;
    for (const char* w : {"std.exit", "std.abort", "std.terminate", "std.getenv", "std.system"}) m["cpp"].insert(w);
    for (const char* w : {
             "syslog", "dup", "dup2", "pipe", "chdir", "getcwd", "readlink", "symlink", "chmod",
             "chown", "truncate", "ftruncate", "fsync"})
      m["c"].insert(w);
    return m;
  }();
  return t;
}

using PrefixTable = std::map<std::string, std::vector<std::string_view>, std::less<>>;

const PrefixTable& familyIOPrefixes() {
  static const PrefixTable t = {
      {"rust", {
        "std.fs.", "fs.", "tokio.fs.", "std.io.", "io.", "std.net.", "net.", "tokio.net.",
        "reqwest.", "log.", "tracing.", "std.env.", "env.", "std.process.", "process.",
        "tokio.process.", "std.thread.sleep", "tokio.time.sleep", "info!", "warn!", "error!",
        "debug!", "trace!"}},
      {"java", {
        "System.out.", "System.err.", "System.in.", "logger.", "log.", "LOG.", "LOGGER.",
        "Files.", "Runtime.", "ProcessBuilder"}},
      {"kotlin", {
        "System.out.", "System.err.", "logger.", "log.", "Log.", "Files.", "File(", "Timber."}},
      {"cpp", {
        "std.cout", "std.cerr", "std.cin", "std.clog", "std.ifstream", "std.ofstream",
        "std.fstream", "std.filesystem.", "fs.", "std.this_thread.sleep", "LOG(", "spdlog.",
        "fmt.print", "LLAMA_LOG_", "GGML_LOG_"}},
      {"c", {
        "fprintf", "syslog"}},
  };
  return t;
}

const NameSet& ioCallees() {
  static const NameSet t = {
      "print", "input", "open", "fetch", "alert", "prompt", "confirm", "println", "require",
      "XMLHttpRequest", "os.system"};
  return t;
}

const std::vector<std::string_view>& ioPrefixes() {
  static const std::vector<std::string_view> t = {
      "console.", "process.", "fs.", "axios.", "localStorage.", "sessionStorage.", "document.",
      "window.", "navigator.", "os.", "sys.", "subprocess.", "requests.", "logging.", "logger.",
      "log.", "socket.", "shutil.", "urllib.", "httpx.", "aiohttp.", "fmt.Print", "fmt.Fprint",
      "fmt.Scan", "io.", "ioutil.", "http.", "net.", "exec.", "bufio.", "syscall.", "sql.", "db.",
      "redis.", "grpc."};
  return t;
}
// clang-format on

// The part of a callee after its last "." or ":" (the whole callee when neither occurs).
std::string_view segmentOf(std::string_view callee) {
  size_t cut = callee.find_last_of(".:");
  return cut == std::string_view::npos ? callee : callee.substr(cut + 1);
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (base::HasPrefix(s, p)) return true;
  return false;
}

}  // namespace

bool isIOCalleeFor(std::string_view lang, std::string_view callee) {
  auto exact = familyIOCallees().find(lang);
  if (exact != familyIOCallees().end() && exact->second.contains(callee)) return true;
  auto pre = familyIOPrefixes().find(lang);
  if (pre != familyIOPrefixes().end())
    for (auto p : pre->second)
      if (base::HasPrefix(callee, p)) return true;
  if (normalizedFamily(lang)) return false;
  if (ioCallees().contains(callee)) return true;
  for (auto p : ioPrefixes())
    if (base::HasPrefix(callee, p)) return true;
  return false;
}

std::string spawnKind(std::string_view lang, std::string_view callee, bool isNew) {
  std::string_view seg = segmentOf(callee);
  if (lang == "java") {
    if (isNew) {
      if (oneOf(seg, {"Thread", "ForkJoinWorkerThread"})) return "thread";
      if (oneOf(seg, {"Timer", "ScheduledThreadPoolExecutor"})) return "timer";
      if (seg == "ProcessBuilder") return "process";
    }
    if (seg == "exec")
      return base::HasPrefix(callee, "Runtime.") || base::Contains(callee, "getRuntime") ? "process"
                                                                                         : "";
    if (oneOf(seg, {"schedule", "scheduleAtFixedRate", "scheduleWithFixedDelay"})) return "timer";
    if (oneOf(seg, {"submit", "execute", "runAsync", "invokeAll", "invokeAny", "ofVirtual",
                    "ofPlatform", "commonPool", "supplyAsync", "thenRunAsync", "thenApplyAsync",
                    "thenAcceptAsync", "thenComposeAsync", "newFixedThreadPool",
                    "newCachedThreadPool", "newWorkStealingPool", "newSingleThreadExecutor",
                    "newVirtualThreadPerTaskExecutor", "startVirtualThread"}))
      return "task";
    return "";
  }
  if (lang == "kotlin") {
    if (oneOf(seg, {"thread", "Thread", "startVirtualThread"})) return "thread";
    if (oneOf(seg, {"async", "actor", "launch", "launchIn", "flowOn", "produce", "runBlocking",
                    "withContext", "coroutineScope", "supervisorScope", "invokeOnCompletion"}))
      return "task";
    if (oneOf(seg, {"Timer", "schedule", "scheduleAtFixedRate", "setTimeout", "postDelayed"}))
      return "timer";
    if (seg == "ProcessBuilder") return "process";
    if (seg == "exec" && base::Contains(callee, "Runtime")) return "process";
    return "";
  }
  if (lang == "rust") {
    if (oneOf(callee,
              {"thread.spawn", "std.thread.spawn", "thread.Builder.new", "std.thread.Builder.new"}))
      return "thread";
    if (oneOf(callee, {"Command.new", "process.Command.new", "std.process.Command.new",
                       "tokio.process.Command.new"}))
      return "process";
    if (oneOf(callee,
              {"spawn", "spawn_local", "spawn_blocking", "block_on", "task.spawn",
               "task.spawn_blocking", "tokio.spawn", "tokio.task.spawn", "tokio.task.spawn_local",
               "tokio.task.spawn_blocking", "smol.spawn", "rayon.spawn", "async_std.task.spawn",
               "futures.executor.block_on", "Runtime.new", "tokio.runtime.Runtime.new",
               "Builder.new_multi_thread", "Builder.new_current_thread"}))
      return "task";
    return "";
  }
  if (lang == "c" || lang == "cpp") {
    if (oneOf(callee,
              {"thread", "jthread", "std.thread", "std.jthread", "pthread_create", "CreateThread",
               "_beginthreadex", "SDL_CreateThread", "uv_thread_create", "ggml_thread_create"}))
      return "thread";
    if (oneOf(callee, {"fork", "vfork", "popen", "system", "std.system", "execl", "execv", "execlp",
                       "execve", "execvp", "posix_spawn", "posix_spawnp", "CreateProcess"}))
      return "process";
    if (oneOf(callee,
              {"async", "std.async", "std.packaged_task", "enqueue", "co_spawn", "asio.post",
               "boost.asio.post", "boost.asio.co_spawn", "dispatch_async", "dispatch_apply"}))
      return "task";
    if (oneOf(callee, {"alarm", "setitimer", "timer_create", "SDL_AddTimer", "uv_timer_start",
                       "CreateTimerQueueTimer"}))
      return "timer";
  }
  return "";
}

std::string syncKind(std::string_view lang, std::string_view callee, bool isNew) {
  std::string_view seg = segmentOf(callee);
  if (lang == "java" || lang == "kotlin") {
    if (oneOf(seg, {"lazySet", "getAndAdd", "getAndSet", "addAndGet", "getAndUpdate",
                    "updateAndGet", "compareAndSet", "weakCompareAndSet", "compareAndExchange",
                    "incrementAndGet", "decrementAndGet", "getAndIncrement", "getAndDecrement",
                    "accumulateAndGet", "getAndAccumulate"}))
      return "atomic";
    if (oneOf(seg, {"Semaphore", "tryAcquire", "acquireUninterruptibly"})) return "semaphore";
    if (seg == "synchronized") return "synchronized";
    if (oneOf(seg, {"tryLock", "ReentrantLock", "lockInterruptibly"})) return "lock";
    if (oneOf(seg, {"readLock", "writeLock", "ReentrantReadWriteLock"})) return "rwmutex";
    if (lang == "java" && oneOf(seg, {"CountDownLatch", "CyclicBarrier", "Phaser", "countDown"}))
      return "waitgroup";
    if (lang == "kotlin" && oneOf(seg, {"Channel", "actor", "produce", "receive", "receiveCatching",
                                        "trySend", "consumeEach"}))
      return "channel";
    if (lang == "kotlin" && oneOf(seg, {"Mutex", "withLock"})) return "async_lock";
    if (isNew && seg.size() > 5 && base::HasPrefix(seg, "Atomic")) return "atomic";
    return "";
  }
  if (lang == "rust") {
    if (oneOf(seg, {"recv", "try_recv", "recv_async", "recv_timeout", "channel", "sync_channel",
                    "oneshot", "bounded", "unbounded", "unbounded_channel"}))
      return "channel";
    if (oneOf(seg, {"fetch_add", "fetch_sub", "fetch_and", "fetch_or", "fetch_xor", "fetch_max",
                    "fetch_min", "fetch_update", "swap_atomic", "compare_and_swap",
                    "compare_exchange", "compare_exchange_weak"}))
      return "atomic";
    if ((seg.size() > 5 && base::HasPrefix(seg, "Atomic")) || base::Contains(callee, "atomic."))
      return "atomic";
    if (oneOf(callee,
              {"Mutex.new", "std.sync.Mutex.new", "tokio.sync.Mutex.new", "parking_lot.Mutex.new"}))
      return "mutex";
    if (oneOf(callee, {"RwLock.new", "std.sync.RwLock.new", "tokio.sync.RwLock.new",
                       "parking_lot.RwLock.new"}))
      return "rwmutex";
    if (oneOf(callee, {"Barrier.new", "WaitGroup.new"})) return "waitgroup";
    if (oneOf(callee, {"Semaphore.new", "tokio.sync.Semaphore.new"})) return "semaphore";
    if (oneOf(callee, {"mpsc.channel", "std.sync.mpsc.channel", "tokio.sync.mpsc.channel",
                       "mpsc.unbounded_channel", "crossbeam.channel.unbounded",
                       "crossbeam_channel.unbounded"}))
      return "channel";
    return "";
  }
  if (lang == "c" || lang == "cpp") {
    if (startsWithAny(callee, {"atomic_", "__atomic_", "__sync_", "std.atomic"}) ||
        oneOf(seg, {"fetch_add", "fetch_sub", "fetch_or", "fetch_and", "fetch_xor", "exchange",
                    "compare_exchange_weak", "compare_exchange_strong"}) ||
        oneOf(callee, {"InterlockedIncrement", "InterlockedDecrement", "InterlockedExchange",
                       "InterlockedCompareExchange"}))
      return "atomic";
    if (startsWithAny(callee, {"pthread_rwlock_", "std.shared_mutex", "std.shared_lock"}) ||
        oneOf(callee, {"shared_lock", "shared_mutex"}))
      return "rwmutex";
    if (startsWithAny(callee, {"sem_", "std.counting_semaphore", "std.binary_semaphore"}) ||
        oneOf(callee, {"dispatch_semaphore_wait", "dispatch_semaphore_signal"}))
      return "semaphore";
    if (startsWithAny(callee, {"pthread_barrier_"}) ||
        oneOf(callee, {"pthread_join", "std.latch", "std.barrier", "ggml_barrier"}))
      return "waitgroup";
    if (seg == "join")
      return callee == "join" || base::Contains(callee, "thread") ? "waitgroup" : "";
    if (startsWithAny(callee, {"pthread_mutex_", "std.mutex", "std.lock_guard", "std.unique_lock",
                               "std.scoped_lock", "mtx_", "spin_lock", "spin_unlock"}) ||
        oneOf(callee, {"lock_guard", "unique_lock", "scoped_lock"}))
      return "mutex";
    if (startsWithAny(callee, {"pthread_cond_", "std.condition_variable"})) return "lock";
  }
  return "";
}

bool raiiLockType(std::string_view t) {
  return base::Contains(t, "lock_guard") || base::Contains(t, "unique_lock") ||
         base::Contains(t, "scoped_lock") || base::Contains(t, "shared_lock");
}

bool cxxThreadType(std::string_view t) {
  if (base::HasPrefix(t, "const ")) t.remove_prefix(6);
  t = base::TrimSpace(t);
  t = base::TrimSpace(t.substr(0, t.find('<')));
  return oneOf(
      t, {"thread", "jthread", "std::thread", "std::jthread", "boost::thread", "std::__1::thread"});
}

}  // namespace tessivane::extract::detail
