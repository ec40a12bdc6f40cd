#include "services/agentloop/run_source_inventory.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/side_effects.h"
#include "internal/agentloop/write_policy.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/sourcelang/sourcelang.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

constexpr uint32_t kModeDir = 1u << 31, kModeSymlink = 1u << 27, kModeDevice = 1u << 26,
                   kModeNamedPipe = 1u << 25, kModeSocket = 1u << 24, kModeSetuid = 1u << 23,
                   kModeSetgid = 1u << 22, kModeCharDevice = 1u << 21, kModeSticky = 1u << 20,
                   kModeIrregular = 1u << 19;
constexpr uint32_t kModeType = kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket |
                               kModeDevice | kModeCharDevice | kModeIrregular;

std::string octalWord(uint32_t v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  }
  return "0" + s;
}

bool hasTypeBits(const struct stat& st) {
  return runSourceInventoryModeWord(st.st_mode) & kModeType;
}
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

base::Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  return st;
}

std::string markerFingerprint(std::string_view reason, std::string_view observation) {
  std::string payload(reason);
  payload.push_back('\0');
  payload.append(observation);
  return changedClosureHash(kRunSourceInventoryMarkerDomain, payload);
}

const std::set<std::string>& skippedDirs() {
  static const std::set<std::string> s = {
      ".git",          ".hg",         ".svn",        "node_modules", ".pnpm",       ".pnpm-store",
      ".yarn",         "vendor",      ".venv",       "venv",         "__pycache__", ".cache",
      ".pytest_cache", ".mypy_cache", ".ruff_cache", ".tox",         ".gradle",     ".terraform",
      ".tessivane",    "dist",        "build",       "out",          "coverage",    "target",
      "bin",           ".next",       ".turbo",      ".vite",        ".vercel",     "DerivedData"};
  return s;
}

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (auto x : suffixes)
    if (s.ends_with(x)) return true;
  return false;
}
bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto x : prefixes)
    if (s.starts_with(x)) return true;
  return false;
}

// The state of one capture walk.
struct runSourceInventoryCapture {
  std::string root;
  std::vector<RunSourceInventoryEntry> entries;
  std::vector<std::string> symlinks;
  std::vector<RunSourceInventoryMarker> markers;
  int64_t total = 0;

  base::Result<std::string> rel(const std::string& path) {
    auto r = base::filepath::Rel(root, path);
    if (!r) return base::Fail(base::Wrap(r.error(), "derive run-source inventory path"));
    return canonicalRunSourceInventoryPath(*r);
  }
  void mark(const std::string& rel, std::string_view reason, std::string_view observation) {
    markers.push_back({rel, std::string(reason), markerFingerprint(reason, observation)});
  }
  base::Status checkCount() const {
    if (entries.size() + markers.size() > kRunSourceInventoryMaxFiles)
      return base::Fail("run-source inventory exceeds " +
                        std::to_string(kRunSourceInventoryMaxFiles) + "-file limit");
    return base::Ok();
  }

  base::Status addSymlink(const std::string& rel, const std::string& abs) {
    if (!classifyRunSourceInventoryPath(rel).second) return base::Ok();
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink(abs.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == ENOENT) return base::Ok();
      mark(rel, "unstable", "readlink-failed");
      return checkCount();
    }
    const std::string target(buf.data(), static_cast<size_t>(n));
    mark(rel, "symlink", "target=" + target);
    if (auto resolved = base::filepath::EvalSymlinks(abs);
        resolved && withinRunSourceWorkspace(root, *resolved))
      symlinks.push_back(rel);
    return checkCount();
  }

  base::Status addFile(const std::string& abs, const std::string& rel, const std::string& kind,
                       struct stat info) {
    for (int attempt = 1;; ++attempt) {
      if (S_ISLNK(info.st_mode)) return addSymlink(rel, abs);
      if (hasTypeBits(info)) {
        mark(rel, "special", runSourceInventoryModeObservation(info));
        return checkCount();
      }
      if (info.st_size > kRunSourceInventoryMaxFileBytes) {
        mark(rel, "oversized", runSourceInventoryStatObservation(info));
        return checkCount();
      }
      const std::string total_err = "run-source inventory exceeds " +
                                    std::to_string(kRunSourceInventoryMaxTotalBytes) +
                                    "-byte total limit";
      if (total + info.st_size > kRunSourceInventoryMaxTotalBytes) return base::Fail(total_err);
      auto hashed = runSourceInventoryFileHasher(abs, info);
      if (hashed) {
        if (total + hashed->second > kRunSourceInventoryMaxTotalBytes) return base::Fail(total_err);
        total += hashed->second;
        entries.push_back({rel, kind, hashed->second, hashed->first});
        return checkCount();
      }
      const base::Error& err = hashed.error();
      if (base::IsNotExist(err)) return base::Ok();
      if (!base::Is(err, errRunSourceInventoryFileChanged()) &&
          !base::Is(err, errRunSourceInventoryFileTooLarge())) {
        mark(rel, "unreadable", runSourceInventoryStatObservation(info));
        return checkCount();
      }
      auto fresh = lstatPath(abs);
      if (!fresh) {
        if (base::IsNotExist(fresh.error())) return base::Ok();
        mark(rel, "unreadable", runSourceInventoryStatObservation(info));
        return checkCount();
      }
      if (attempt >= 3) {
        mark(rel, "unstable", runSourceInventoryStatObservation(*fresh));
        return checkCount();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
      info = *fresh;
    }
  }

  // A directory that could not be listed.
  base::Status unlistable(const std::string& path, bool has_entry, bool is_dir,
                          const base::Error& cause) {
    if (path == root || !has_entry || !is_dir)
      return base::Fail(base::Wrap(cause, "walk run-source inventory at " + base::Quote(path)));
    if (base::IsNotExist(cause)) return base::Ok();
    auto r = rel(path);
    if (!r) return base::Fail(r.error());
    if (auto st = lstatPath(path))
      mark(*r, "unreadable-dir", runSourceInventoryModeObservation(*st));
    else
      mark(*r, "unreadable-dir", "mode=" + octalWord(kModeDir));
    return checkCount();
  }

  // Walks the tree below the root in lexical order without following links.
  base::Status walk() {
    struct item {
      std::string path;
      bool is_dir = false, is_symlink = false;
    };
    auto root_info = lstatPath(root);
    if (!root_info) return unlistable(root, false, false, root_info.error());
    std::vector<item> stack{{root, true, false}};
    while (!stack.empty()) {
      item it = std::move(stack.back());
      stack.pop_back();
      bool descend = false;
      if (it.path == root) {
        descend = true;
      } else {
        const std::string name = base::filepath::Base(it.path);
        if (it.is_dir && !it.is_symlink && skippedDirs().contains(name)) continue;
        auto r = rel(it.path);
        if (!r) return base::Fail(r.error());
        if (it.is_symlink) {
          if (auto st = addSymlink(*r, it.path); !st) return st;
          continue;
        }
        if (it.is_dir) {
          descend = true;
        } else {
          auto [kind, in_scope] = classifyRunSourceInventoryPath(*r);
          if (!in_scope) continue;
          auto info = lstatPath(it.path);
          if (!info) {
            if (base::IsNotExist(info.error())) continue;
            mark(*r, "unreadable", "stat-failed");
            if (auto st = checkCount(); !st) return st;
            continue;
          }
          if (auto st = addFile(it.path, *r, kind, *info); !st) return st;
          continue;
        }
      }
      if (!descend) continue;
      auto children = base::ReadDir(it.path);
      if (!children) {
        if (auto st = unlistable(it.path, true, true, children.error()); !st) return st;
        continue;
      }
      for (auto c = children->rbegin(); c != children->rend(); ++c)
        stack.push_back({base::filepath::Join(it.path, c->name), c->is_dir, c->is_symlink});
    }
    return base::Ok();
  }
};

// Case-insensitive member lookup, as Go's decoder matches keys.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!found && base::EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

base::Error typeError(std::string_view field, std::string_view want) {
  return base::Error("json: cannot unmarshal into field \"" + std::string(field) + "\" of type " +
                     std::string(want));
}

base::Status readString(const nlohmann::json& obj, std::string_view key, std::string* out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail(typeError(key, "string"));
  *out = v->get<std::string>();
  return base::Ok();
}
base::Status readInt(const nlohmann::json& obj, std::string_view key, int64_t* out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_number_integer()) return base::Fail(typeError(key, "int64"));
  *out = v->get<int64_t>();
  return base::Ok();
}

template <typename T, typename F>
base::Status readList(const nlohmann::json& obj, std::string_view key,
                      std::optional<std::vector<T>>* out, F elem) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) {
    out->reset();
    return base::Ok();
  }
  if (!v->is_array()) return base::Fail(typeError(key, "list"));
  std::vector<T> list;
  for (const auto& e : *v) {
    T item{};
    if (auto st = elem(e, &item); !st) return st;
    list.push_back(std::move(item));
  }
  *out = std::move(list);
  return base::Ok();
}

nlohmann::ordered_json entriesJSON(const std::optional<std::vector<RunSourceInventoryEntry>>& es) {
  if (!es) return nullptr;
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& e : *es)
    a.push_back(base::Obj()
                    .Field("path", e.Path)
                    .Field("kind", e.Kind)
                    .Field("bytes", e.Bytes)
                    .Field("sha256", e.SHA256)
                    .Build());
  return a;
}
nlohmann::ordered_json markersJSON(const std::optional<std::vector<RunSourceInventoryMarker>>& ms) {
  if (!ms) return nullptr;
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& m : *ms)
    a.push_back(base::Obj()
                    .Field("path", m.Path)
                    .Field("reason", m.Reason)
                    .Field("fingerprint", m.Fingerprint)
                    .Build());
  return a;
}
nlohmann::ordered_json stringsJSON(const std::optional<std::vector<std::string>>& ss) {
  if (!ss) return nullptr;
  return nlohmann::ordered_json(*ss);
}

bool validMarkerReason(std::string_view r) {
  return r == "symlink" || r == "unstable" || r == "unreadable" || r == "special" ||
         r == "oversized" || r == "unreadable-dir";
}

struct row {
  std::string fingerprint, kind;
  int64_t bytes = 0;
  bool operator==(const row&) const = default;
};

}  // namespace

const base::Error& errRunSourceInventoryFileChanged() {
  static const base::Error e = base::Error::Sentinel("file changed during inventory read");
  return e;
}
const base::Error& errRunSourceInventoryFileTooLarge() {
  static const base::Error e = base::Error::Sentinel("file exceeds inventory byte limit");
  return e;
}

RunSourceInventoryHasher runSourceInventoryFileHasher = hashRunSourceInventoryFile;

uint32_t runSourceInventoryModeWord(mode_t mode) {
  uint32_t w = mode & 0777;
  if (mode & S_ISUID) w |= kModeSetuid;
  if (mode & S_ISGID) w |= kModeSetgid;
  if (mode & S_ISVTX) w |= kModeSticky;
  switch (mode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      w |= kModeDir;
      break;
    case S_IFLNK:
      w |= kModeSymlink;
      break;
    case S_IFIFO:
      w |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      w |= kModeSocket;
      break;
    case S_IFBLK:
      w |= kModeDevice;
      break;
    case S_IFCHR:
      w |= kModeDevice | kModeCharDevice;
      break;
    default:
      w |= kModeIrregular;
      break;
  }
  return w;
}

std::string runSourceInventoryStatObservation(const struct stat& st) {
  const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return "size=" + std::to_string(static_cast<int64_t>(st.st_size)) +
         " mtime=" + std::to_string(ns) +
         " mode=" + octalWord(runSourceInventoryModeWord(st.st_mode));
}

std::string runSourceInventoryModeObservation(const struct stat& st) {
  return "mode=" + octalWord(runSourceInventoryModeWord(st.st_mode));
}

bool isRunSourceInventoryTestBase(std::string_view b) {
  return b.ends_with("_test.go") || b.starts_with("test_") || b.starts_with("test-") ||
         endsWithAny(b, {".test.ts", ".test.tsx", ".test.js", ".test.jsx", ".test.mjs", ".test.cjs",
                         ".spec.ts", ".spec.tsx", ".spec.js", ".spec.jsx", ".spec.mjs", ".spec.cjs",
                         "_test.py", "_spec.py", ".test.py", ".spec.py"});
}

bool isRunSourceInventoryConfigBase(std::string_view b) {
  static const std::set<std::string_view> names = {"go.mod",
                                                   "go.sum",
                                                   "go.work",
                                                   "package.json",
                                                   "package-lock.json",
                                                   "npm-shrinkwrap.json",
                                                   "pnpm-lock.yaml",
                                                   "yarn.lock",
                                                   "bun.lockb",
                                                   "tsconfig.json",
                                                   "jsconfig.json",
                                                   "cargo.toml",
                                                   "cargo.lock",
                                                   "pyproject.toml",
                                                   "poetry.lock",
                                                   "pipfile",
                                                   "pipfile.lock",
                                                   "gemfile",
                                                   "gemfile.lock",
                                                   "composer.json",
                                                   "composer.lock",
                                                   "mix.exs",
                                                   "mix.lock",
                                                   "makefile"};
  if (names.contains(b)) return true;
  if (b.starts_with(".env")) return true;
  if (b.starts_with("requirements") && b.ends_with(".txt")) return true;
  if (b.starts_with("taskfile.") || b.starts_with("dockerfile")) return true;
  if (startsWithAny(
          b, {"vite.config.", "vitest.config.", "jest.config.", "eslint.config.", ".eslintrc",
              "prettier.config.", ".prettierrc", "tailwind.config.", "postcss.config.",
              "babel.config.", "webpack.config.", "rollup.config.", "tsup.config.", "turbo.json"}))
    return true;
  return endsWithAny(b,
                     {".json", ".yaml", ".yml", ".toml", ".ini", ".properties", ".cfg", ".conf"});
}

std::pair<std::string, bool> classifyRunSourceInventoryPath(std::string_view path) {
  const std::string_view trimmed = base::TrimSpace(path);
  const std::string lower = base::ToLower(trimmed);
  const auto segs = base::Split(lower, "/");
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    const auto s = segs[i];
    if (s == "test" || s == "spec" || s == "tests" || s == "fixtures" || s == "testdata" ||
        s == "__tests__")
      return {"test", true};
    if (s == ".husky" || s == ".github" || s == ".storybook") return {"config", true};
  }
  const std::string_view b = segs.empty() ? std::string_view() : segs.back();
  if (isRunSourceInventoryTestBase(b)) return {"test", true};
  if (isRunSourceInventoryConfigBase(b)) return {"config", true};
  if (sourcelang::IsStaticAnalysisPath(trimmed)) return {"source", true};
  static const std::set<std::string_view> exts = {
      ".sh",   ".bash", ".zsh",  ".fish",   ".ps1",   ".py",    ".rb",     ".php",    ".pl",
      ".pm",   ".rs",   ".java", ".kt",     ".kts",   ".swift", ".c",      ".cc",     ".cpp",
      ".cxx",  ".h",    ".hpp",  ".cs",     ".fs",    ".fsx",   ".scala",  ".sql",    ".lua",
      ".r",    ".dart", ".ex",   ".exs",    ".erl",   ".hrl",   ".groovy", ".gradle", ".clj",
      ".cljs", ".edn",  ".vue",  ".svelte", ".astro", ".mdx"};
  if (auto dot = b.rfind('.'); dot != std::string_view::npos && exts.contains(b.substr(dot)))
    return {"source", true};
  return {"", false};
}

base::Result<std::string> canonicalRunSourceInventoryPath(std::string_view path) {
  const std::string clean = base::filepath::Clean(base::TrimSpace(path));
  if (clean == "." || clean == ".." || clean.starts_with("/") || clean.starts_with("../") ||
      clean.find("//") != std::string::npos || clean.find('\\') != std::string::npos)
    return base::Fail("unsafe run-source inventory path " + base::Quote(clean));
  return clean;
}

bool isRunSourceInventoryDigest(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  std::string_view v = t;
  if (v.starts_with("sha256:")) v.remove_prefix(7);
  if (v.size() != 64) return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string canonicalTrustWorkspace(std::string_view path) {
  const std::string t(base::TrimSpace(path));
  if (t.empty()) return "";
  std::string abs = t;
  if (auto a = base::filepath::Abs(t)) abs = *a;
  std::string resolved = abs;
  if (auto r = base::filepath::EvalSymlinks(abs)) resolved = *r;
  return base::filepath::Clean(resolved);
}

bool sameTrustWorkspace(std::string_view a, std::string_view b) {
  return canonicalTrustWorkspace(a) == canonicalTrustWorkspace(b);
}

bool withinRunSourceWorkspace(std::string_view root, std::string_view path) {
  const std::string p = base::filepath::Clean(path);
  const std::string r(root);
  if (p == r) return true;
  return p.starts_with(r + "/");
}

std::optional<std::set<std::string>> goalNamedPathSet(const nlohmann::json& bb) {
  if (!bb.is_object()) return std::nullopt;
  auto it = bb.find("agentloop/goal");
  if (it == bb.end() || !it->is_string()) return std::nullopt;
  const std::string goal = it->get<std::string>();
  if (base::TrimSpace(goal).empty()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& p : GoalNamedArtifacts(goal)) {
    std::string_view t = base::TrimSpace(p);
    if (t.starts_with("./")) t.remove_prefix(2);
    if (!t.empty()) out.emplace(t);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool acceptedLedgerHasNeighbor(const std::set<std::string>& accepted, std::string_view path) {
  const std::string dir = base::filepath::Dir(path);
  for (const auto& a : accepted)
    if (base::filepath::Dir(a) == dir) return true;
  return false;
}

base::Result<std::pair<std::string, int64_t>> hashRunSourceInventoryFile(const std::string& path,
                                                                         const struct stat& seen) {
  auto before = lstatPath(path);
  if (!before) return base::Fail(before.error());
  if (S_ISLNK(before->st_mode) || hasTypeBits(*before) || !sameFile(*before, seen))
    return base::Fail(base::WrapAs(errRunSourceInventoryFileChanged(),
                                   "file changed during inventory read (before read)"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (hasTypeBits(opened) || !sameFile(opened, seen))
    return base::Fail(base::WrapAs(errRunSourceInventoryFileChanged(),
                                   "file changed during inventory read (while opening)"));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  int64_t read_total = 0;
  while (read_total <= kRunSourceInventoryMaxFileBytes) {
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()),
                                           kRunSourceInventoryMaxFileBytes + 1 - read_total);
    const ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    read_total += n;
  }
  if (read_total > kRunSourceInventoryMaxFileBytes)
    return base::Fail(errRunSourceInventoryFileTooLarge());
  auto after = lstatPath(path);
  if (!after) return base::Fail(after.error());
  if (!S_ISREG(after->st_mode) || !sameFile(*after, seen) || after->st_size != read_total)
    return base::Fail(errRunSourceInventoryFileChanged());
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  return std::pair<std::string, int64_t>{
      "sha256:" + base::HexEncode(std::span<const uint8_t>(digest.data(), 32)), read_total};
}

base::Result<std::optional<std::vector<RunSourceInventoryEntry>>>
normalizeRunSourceInventoryEntries(const std::optional<std::vector<RunSourceInventoryEntry>>& in) {
  if (!in || in->empty()) return std::optional<std::vector<RunSourceInventoryEntry>>();
  std::vector<RunSourceInventoryEntry> out = *in;
  for (auto& e : out) {
    auto p = canonicalRunSourceInventoryPath(e.Path);
    if (!p) return base::Fail(p.error());
    auto [cls, ok] = classifyRunSourceInventoryPath(*p);
    if (!ok || e.Kind != cls)
      return base::Fail("run-source inventory entry " + base::Quote(*p) + " has unsupported kind " +
                        base::Quote(e.Kind));
    if (e.Bytes < 0 || !isRunSourceInventoryDigest(e.SHA256))
      return base::Fail("run-source inventory entry " + base::Quote(*p) +
                        " has invalid content metadata");
    e.Path = *p;
    e.SHA256 = base::ToLower(base::TrimSpace(e.SHA256));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].Path == out[i - 1].Path)
      return base::Fail("run-source inventory has duplicate path " + base::Quote(out[i].Path));
  return std::optional(std::move(out));
}

base::Result<std::optional<std::vector<std::string>>> normalizeRunSourceInventorySymlinks(
    const std::optional<std::vector<std::string>>& in) {
  if (!in) return std::optional<std::vector<std::string>>();
  std::vector<std::string> out;
  for (const auto& s : *in) {
    auto p = canonicalRunSourceInventoryPath(s);
    if (!p) return base::Fail(p.error());
    if (!classifyRunSourceInventoryPath(*p).second)
      return base::Fail("run-source inventory symlink " + base::Quote(*p) + " is out of scope");
    out.push_back(*p);
  }
  std::sort(out.begin(), out.end());
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] == out[i - 1])
      return base::Fail("run-source inventory has duplicate symlink " + base::Quote(out[i]));
  return std::optional(std::move(out));
}

base::Result<std::optional<std::vector<RunSourceInventoryMarker>>>
normalizeRunSourceInventoryMarkers(const std::optional<std::vector<RunSourceInventoryMarker>>& in) {
  if (!in) return std::optional<std::vector<RunSourceInventoryMarker>>();
  std::vector<RunSourceInventoryMarker> out = *in;
  for (auto& m : out) {
    auto p = canonicalRunSourceInventoryPath(m.Path);
    if (!p) return base::Fail(p.error());
    const std::string reason(base::TrimSpace(m.Reason));
    if (!validMarkerReason(reason))
      return base::Fail("run-source inventory marker " + base::Quote(*p) +
                        " has unsupported reason " + base::Quote(m.Reason));
    if (reason != "unreadable-dir" && !classifyRunSourceInventoryPath(*p).second)
      return base::Fail("run-source inventory marker " + base::Quote(*p) + " is out of scope");
    const std::string fp = base::ToLower(base::TrimSpace(m.Fingerprint));
    if (!isRunSourceInventoryDigest(fp))
      return base::Fail("run-source inventory marker " + base::Quote(*p) +
                        " has an invalid fingerprint");
    m = {*p, reason, fp};
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].Path == out[i - 1].Path)
      return base::Fail("run-source inventory has duplicate marker " + base::Quote(out[i].Path));
  return std::optional(std::move(out));
}

base::Result<std::string> runSourceInventoryCanonicalPayload(const RunSourceInventory& inv) {
  auto entries = normalizeRunSourceInventoryEntries(inv.Entries);
  if (!entries) return base::Fail(entries.error());
  auto symlinks = normalizeRunSourceInventorySymlinks(inv.Symlinks);
  if (!symlinks) return base::Fail(symlinks.error());
  auto markers = normalizeRunSourceInventoryMarkers(inv.Markers);
  if (!markers) return base::Fail(markers.error());
  base::Obj o;
  o.Field("schemaVersion", inv.SchemaVersion)
      .Field("runId", std::string(base::TrimSpace(inv.RunID)))
      .Field("workdir", canonicalTrustWorkspace(inv.Workdir))
      .Field("entries", entriesJSON(*entries));
  if (*symlinks && !(*symlinks)->empty()) o.Field("symlinks", stringsJSON(*symlinks));
  if (*markers && !(*markers)->empty()) o.Field("markers", markersJSON(*markers));
  return base::Marshal(o.Build());
}

base::Result<RunSourceInventory> validateRunSourceInventory(const RunSourceInventory& inv,
                                                            std::string_view run_id,
                                                            std::string_view workspace) {
  if (inv.SchemaVersion != 1)
    return base::Fail("run-source inventory schema " + std::to_string(inv.SchemaVersion) +
                      " is unsupported");
  RunSourceInventory out = inv;
  out.RunID = std::string(base::TrimSpace(inv.RunID));
  out.Workdir = canonicalTrustWorkspace(inv.Workdir);
  if (out.RunID.empty() || out.Workdir.empty() || inv.InventorySHA256.empty())
    return base::Fail("run-source inventory has incomplete identity");
  if (const std::string want(base::TrimSpace(run_id)); !want.empty() && want != out.RunID)
    return base::Fail("run-source inventory belongs to run " + base::Quote(out.RunID) + ", not " +
                      base::Quote(want));
  if (const std::string want = canonicalTrustWorkspace(workspace);
      !want.empty() && want != out.Workdir)
    return base::Fail("run-source inventory binds workspace " + base::Quote(out.Workdir) +
                      ", not " + base::Quote(want));
  auto entries = normalizeRunSourceInventoryEntries(inv.Entries);
  if (!entries) return base::Fail(entries.error());
  {
    const size_t have = inv.Entries ? inv.Entries->size() : 0;
    const size_t now = *entries ? (*entries)->size() : 0;
    if (have != now) return base::Fail("run-source inventory entries are not canonical");
    for (size_t i = 0; i < now; ++i)
      if (!((*inv.Entries)[i] == (**entries)[i]))
        return base::Fail("run-source inventory entries are not sorted and canonical");
  }
  int64_t sum = 0;
  if (*entries)
    for (const auto& e : **entries) {
      sum += e.Bytes;
      if (e.Bytes > kRunSourceInventoryMaxFileBytes || sum > kRunSourceInventoryMaxTotalBytes)
        return base::Fail("run-source inventory exceeds configured byte limits");
    }
  auto symlinks = normalizeRunSourceInventorySymlinks(inv.Symlinks);
  if (!symlinks) return base::Fail(symlinks.error());
  {
    const size_t have = inv.Symlinks ? inv.Symlinks->size() : 0;
    const size_t now = *symlinks ? (*symlinks)->size() : 0;
    if (have != now) return base::Fail("run-source inventory symlinks are not canonical");
    for (size_t i = 0; i < now; ++i)
      if ((*inv.Symlinks)[i] != (**symlinks)[i])
        return base::Fail("run-source inventory symlinks are not sorted and canonical");
  }
  auto markers = normalizeRunSourceInventoryMarkers(inv.Markers);
  if (!markers) return base::Fail(markers.error());
  {
    const size_t have = inv.Markers ? inv.Markers->size() : 0;
    const size_t now = *markers ? (*markers)->size() : 0;
    if (have != now) return base::Fail("run-source inventory markers are not canonical");
    for (size_t i = 0; i < now; ++i)
      if (!((*inv.Markers)[i] == (**markers)[i]))
        return base::Fail("run-source inventory markers are not sorted and canonical");
  }
  std::set<std::string> entry_paths;
  if (*entries)
    for (const auto& e : **entries) entry_paths.insert(e.Path);
  if (*markers)
    for (const auto& m : **markers)
      if (entry_paths.contains(m.Path))
        return base::Fail("run-source inventory records " + base::Quote(m.Path) +
                          " as both certified content and a marker");
  if (entry_paths.size() + (*markers ? (*markers)->size() : 0) > kRunSourceInventoryMaxFiles)
    return base::Fail("run-source inventory exceeds " +
                      std::to_string(kRunSourceInventoryMaxFiles) + "-file limit");
  auto payload = runSourceInventoryCanonicalPayload(out);
  if (!payload) return base::Fail(payload.error());
  if (changedClosureHash(kRunSourceInventoryDomain, *payload) != inv.InventorySHA256)
    return base::Fail("run-source inventory hash does not match canonical payload");
  out.Entries = *entries;
  out.Symlinks = *symlinks;
  out.Markers = *markers;
  return out;
}

base::Result<RunSourceInventory> newRunSourceInventory(
    std::string_view run_id, std::string_view workspace,
    std::optional<std::vector<RunSourceInventoryEntry>> entries,
    std::optional<std::vector<std::string>> symlinks,
    std::optional<std::vector<RunSourceInventoryMarker>> markers) {
  RunSourceInventory inv;
  inv.SchemaVersion = 1;
  inv.RunID = std::string(base::TrimSpace(run_id));
  inv.Workdir = canonicalTrustWorkspace(workspace);
  auto e = normalizeRunSourceInventoryEntries(entries);
  if (!e) return base::Fail(e.error());
  auto s = normalizeRunSourceInventorySymlinks(symlinks);
  if (!s) return base::Fail(s.error());
  auto m = normalizeRunSourceInventoryMarkers(markers);
  if (!m) return base::Fail(m.error());
  inv.Entries = *e;
  inv.Symlinks = *s;
  inv.Markers = *m;
  auto payload = runSourceInventoryCanonicalPayload(inv);
  if (!payload) return base::Fail(payload.error());
  inv.InventorySHA256 = changedClosureHash(kRunSourceInventoryDomain, *payload);
  return validateRunSourceInventory(inv, inv.RunID, inv.Workdir);
}

base::Result<RunSourceInventory> captureRunSourceInventory(std::string_view run_id,
                                                           std::string_view workspace) {
  const std::string id(base::TrimSpace(run_id));
  const std::string root = canonicalTrustWorkspace(workspace);
  if (id.empty() || root.empty())
    return base::Fail("run-source inventory requires a run id and workspace");
  auto info = base::Stat(root);
  if (!info) return base::Fail(base::Wrap(info.error(), "stat run-source workspace"));
  if (!info->is_dir)
    return base::Fail("run-source workspace " + base::Quote(root) + " is not a directory");
  runSourceInventoryCapture c;
  c.root = root;
  if (auto st = c.walk(); !st) return base::Fail(st.error());
  return newRunSourceInventory(id, root, std::move(c.entries), std::move(c.symlinks),
                               std::move(c.markers));
}

nlohmann::ordered_json ToJSON(const RunSourceInventory& inv) {
  return base::Obj()
      .Field("schemaVersion", inv.SchemaVersion)
      .Field("runId", inv.RunID)
      .Field("workdir", inv.Workdir)
      .Field("entries", entriesJSON(inv.Entries))
      .Field("symlinks", stringsJSON(inv.Symlinks))
      .Field("markers", markersJSON(inv.Markers))
      .Field("inventorySha256", inv.InventorySHA256)
      .Build();
}

nlohmann::ordered_json ToJSON(const RunSourceDeltaEntry& e) {
  return base::Obj()
      .Field("path", e.Path)
      .Field("kind", e.Kind)
      .FieldOmitEmpty("beforeSha256", e.BeforeSHA256)
      .FieldOmitEmpty("afterSha256", e.AfterSHA256)
      .Build();
}

base::Result<RunSourceInventory> RunSourceInventoryFromJSON(const nlohmann::json& j) {
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal non-object into RunSourceInventory");
  RunSourceInventory inv;
  base::Status st = readInt(j, "schemaVersion", &inv.SchemaVersion);
  if (st) st = readString(j, "runId", &inv.RunID);
  if (st) st = readString(j, "workdir", &inv.Workdir);
  if (st) st = readString(j, "inventorySha256", &inv.InventorySHA256);
  if (st)
    st = readList(j, "entries", &inv.Entries,
                  [](const nlohmann::json& e, RunSourceInventoryEntry* out) -> base::Status {
                    if (e.is_null()) return base::Ok();
                    if (!e.is_object()) return base::Fail(typeError("entries", "object"));
                    base::Status s = readString(e, "path", &out->Path);
                    if (s) s = readString(e, "kind", &out->Kind);
                    if (s) s = readInt(e, "bytes", &out->Bytes);
                    if (s) s = readString(e, "sha256", &out->SHA256);
                    return s;
                  });
  if (st)
    st = readList(j, "symlinks", &inv.Symlinks,
                  [](const nlohmann::json& e, std::string* out) -> base::Status {
                    if (e.is_null()) return base::Ok();
                    if (!e.is_string()) return base::Fail(typeError("symlinks", "string"));
                    *out = e.get<std::string>();
                    return base::Ok();
                  });
  if (st)
    st = readList(j, "markers", &inv.Markers,
                  [](const nlohmann::json& e, RunSourceInventoryMarker* out) -> base::Status {
                    if (e.is_null()) return base::Ok();
                    if (!e.is_object()) return base::Fail(typeError("markers", "object"));
                    base::Status s = readString(e, "path", &out->Path);
                    if (s) s = readString(e, "reason", &out->Reason);
                    if (s) s = readString(e, "fingerprint", &out->Fingerprint);
                    return s;
                  });
  if (!st) return base::Fail(st.error());
  return inv;
}

base::Result<RunSourceInventory> runSourceInventoryFromBlackboard(const nlohmann::json& value,
                                                                  std::string_view run_id,
                                                                  std::string_view workspace) {
  if (!value.is_object())
    return base::Fail("run-source inventory is missing or has unsupported persisted shape");
  auto encoded = base::Marshal(value);
  if (!encoded)
    return base::Fail(base::Wrap(encoded.error(), "encode persisted run-source inventory"));
  auto decoded = base::DecodeStrict(*encoded);
  if (!decoded)
    return base::Fail(base::Wrap(decoded.error(), "decode persisted run-source inventory"));
  auto inv = RunSourceInventoryFromJSON(*decoded);
  if (!inv) return base::Fail(base::Wrap(inv.error(), "decode persisted run-source inventory"));
  return validateRunSourceInventory(*inv, run_id, workspace);
}

base::Result<RunSourceInventory> bindRunSourceInventory(agentloop::Engine* engine,
                                                        std::string_view run_id,
                                                        std::string_view workspace) {
  if (!engine) return base::Fail("run-source inventory requires an engine");
  auto inv = captureRunSourceInventory(run_id, workspace);
  if (!inv) return inv;
  engine->SetBlackboard(std::string(kRunSourceInventoryBlackboardKey), ToJSON(*inv));
  return inv;
}

base::Result<std::vector<RunSourceDeltaEntry>> deriveRunSourceDelta(
    const RunSourceInventory& start, const RunSourceInventory& current) {
  auto s = validateRunSourceInventory(start, "", "");
  if (!s) return base::Fail(base::Wrap(s.error(), "validate run-start source inventory"));
  auto c = validateRunSourceInventory(current, "", "");
  if (!c) return base::Fail(base::Wrap(c.error(), "validate current run-source inventory"));
  if (s->RunID != c->RunID || s->Workdir != c->Workdir)
    return base::Fail("run-source inventories belong to different run/workspace boundaries");
  if (s->Symlinks) {
    std::set<std::string> admitted(s->Symlinks->begin(), s->Symlinks->end());
    if (s->Markers)
      for (const auto& m : *s->Markers)
        if (m.Reason == "symlink") admitted.insert(m.Path);
    if (c->Symlinks)
      for (const auto& l : *c->Symlinks)
        if (!admitted.contains(l))
          return base::Fail("run-source inventory refuses symlink " + base::Quote(l));
  }
  std::map<std::string, row> before, after;
  if (s->Entries)
    for (const auto& e : *s->Entries) before[e.Path] = {e.SHA256, e.Kind, e.Bytes};
  if (s->Markers)
    for (const auto& m : *s->Markers) before[m.Path] = {m.Fingerprint, "marker:" + m.Reason, 0};
  std::set<std::string> listed_links;
  if (s->Symlinks) listed_links.insert(s->Symlinks->begin(), s->Symlinks->end());
  if (c->Symlinks) listed_links.insert(c->Symlinks->begin(), c->Symlinks->end());
  if (c->Entries)
    for (const auto& e : *c->Entries) after[e.Path] = {e.SHA256, e.Kind, e.Bytes};
  if (c->Markers)
    for (const auto& m : *c->Markers) {
      if (!s->Markers && m.Reason == "symlink" && listed_links.contains(m.Path)) continue;
      after[m.Path] = {m.Fingerprint, "marker:" + m.Reason, 0};
    }
  std::set<std::string> paths;
  for (const auto& [p, _] : before) paths.insert(p);
  for (const auto& [p, _] : after) paths.insert(p);
  std::vector<RunSourceDeltaEntry> delta;
  for (const auto& p : paths) {
    auto b = before.find(p);
    auto a = after.find(p);
    if (b == before.end())
      delta.push_back({p, "added", "", a->second.fingerprint});
    else if (a == after.end())
      delta.push_back({p, "deleted", b->second.fingerprint, ""});
    else if (!(a->second == b->second))
      delta.push_back({p, "modified", b->second.fingerprint, a->second.fingerprint});
  }
  return delta;
}

base::Result<std::vector<RunSourceDeltaEntry>> normalizeRunSourceDelta(
    const std::vector<RunSourceDeltaEntry>& delta) {
  std::vector<RunSourceDeltaEntry> out = delta;
  for (auto& e : out) {
    auto p = canonicalRunSourceInventoryPath(e.Path);
    if (!p) return base::Fail(p.error());
    e.Path = *p;
    e.BeforeSHA256 = base::ToLower(base::TrimSpace(e.BeforeSHA256));
    e.AfterSHA256 = base::ToLower(base::TrimSpace(e.AfterSHA256));
    const bool b = isRunSourceInventoryDigest(e.BeforeSHA256),
               a = isRunSourceInventoryDigest(e.AfterSHA256);
    const bool valid = (e.Kind == "added" && e.BeforeSHA256.empty() && a) ||
                       (e.Kind == "deleted" && b && e.AfterSHA256.empty()) ||
                       (e.Kind == "modified" && a && b && e.BeforeSHA256 != e.AfterSHA256);
    if (!valid)
      return base::Fail("run-source delta entry " + base::Quote(e.Path) + " is malformed");
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].Path == out[i - 1].Path)
      return base::Fail("run-source delta has duplicate path " + base::Quote(out[i].Path));
  return out;
}

base::Status validateRunSourceDeltaOwned(const std::vector<RunSourceDeltaEntry>& delta,
                                         const std::vector<std::string>& accepted,
                                         const std::optional<std::set<std::string>>& goal_named) {
  auto d = normalizeRunSourceDelta(delta);
  if (!d) return base::Fail(d.error());
  auto acc = canonicalChangedClosureFiles(accepted);
  if (!acc) return base::Fail(base::Wrap(acc.error(), "canonicalize accepted source writes"));
  const std::set<std::string> set(acc->begin(), acc->end());
  for (const auto& e : *d) {
    if (set.contains(e.Path)) continue;
    if (agentloop::IsTestShapedWorkspacePath(e.Path) && acceptedLedgerHasNeighbor(set, e.Path))
      continue;
    if (goal_named && goal_named->contains(e.Path)) continue;
    if (agentloop::IsToolchainRegeneratedArtifactPath(e.Path)) continue;
    return base::Fail("unowned source/config/test change " + base::Quote(e.Path) + " (" + e.Kind +
                      ") is outside the accepted-write ledger");
  }
  return base::Ok();
}

base::Status validateRunSourceDeltaMatchesChangedFiles(
    const std::vector<RunSourceDeltaEntry>& delta, const std::vector<std::string>& claimed) {
  auto d = normalizeRunSourceDelta(delta);
  if (!d) return base::Fail(d.error());
  if (d->empty())
    return base::Fail(
        "rules-first certification requires at least one source/config/test change after run "
        "approval");
  auto c = canonicalChangedClosureFiles(claimed);
  if (!c) return base::Fail(base::Wrap(c.error(), "canonicalize claimed changed files"));
  if (c->empty())
    return base::Fail(
        "rules-first certification requires at least one task-scoped source/config/test change "
        "after run approval");
  std::set<std::string> paths;
  for (const auto& e : *d) paths.insert(e.Path);
  for (const auto& f : *c)
    if (!paths.contains(f))
      return base::Fail("accepted changed file " + base::Quote(f) +
                        " is absent from the run-source delta");
  return base::Ok();
}

}  // namespace tessivane::services
