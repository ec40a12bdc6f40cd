#include "internal/base/filepath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/files.h"

namespace tessivane::base::filepath {
namespace {

bool IsSep(char c) {
  return c == kSeparator;
}

// Go's utf8.DecodeRuneInString: (rune, size); (0xFFFD, 1) for an invalid byte, (0xFFFD, 0) for
// an empty input.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < n) return {0xFFFD, 1};
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One class bound, with escapes; fails on a missing or malformed bound or an unterminated class.
Result<char32_t> GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(ErrBadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(ErrBadPattern());
  }
  auto [r, n] = DecodeRune(chunk);
  bool bad = r == 0xFFFD && n == 1;
  chunk.remove_prefix(n);
  if (bad || chunk.empty()) return Fail(ErrBadPattern());
  return r;
}

struct ChunkMatch {
  bool ok;
  std::string_view rest;
};

// Matches `chunk` at the start of `s`. After a mismatch the rest of the chunk is still parsed so
// that a malformed pattern is reported.
Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rr, n] = DecodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = GetEsc(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = GetEsc(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kSeparator) failed = true;
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(ErrBadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return ChunkMatch{false, {}};
  return ChunkMatch{true, s};
}

bool HasMeta(std::string_view path) {
  return path.find_first_of("*?[\\") != std::string_view::npos;
}

bool LstatOk(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Appends to `matches` the entries of `dir` matching `pattern`, sorted; I/O errors are ignored.
Status GlobDir(const std::string& dir, std::string_view pattern,
               std::vector<std::string>& matches) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Ok();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Ok();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto m = Match(pattern, n);
    if (!m) return Fail(m.error());
    if (*m) matches.push_back(Join(dir, n));
  }
  return Ok();
}

Result<std::vector<std::string>> GlobWithLimit(std::string_view pattern, int depth) {
  constexpr int kPathSeparatorsLimit = 10000;
  if (auto m = Match(pattern, ""); !m) return Fail(m.error());
  if (depth == kPathSeparatorsLimit) return Fail(ErrBadPattern());
  std::vector<std::string> matches;
  if (!HasMeta(pattern)) {
    if (LstatOk(std::string(pattern))) matches.emplace_back(pattern);
    return matches;
  }
  auto [dir, file] = Split(pattern);
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  if (!HasMeta(dir)) {
    TRY_STATUS(GlobDir(dir, file, matches));
    return matches;
  }
  if (dir == pattern) return Fail(ErrBadPattern());
  ASSIGN_OR_RETURN(auto dirs, GlobWithLimit(dir, depth + 1));
  for (const auto& d : dirs) TRY_STATUS(GlobDir(d, file, matches));
  return matches;
}

}  // namespace

const Error& ErrBadPattern() {
  static const Error err = Error::Sentinel("syntax error in pattern");
  return err;
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = IsSep(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(kSeparator);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Remove the last element and the separator before it (never the root).
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(kSeparator);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(kSeparator);
      for (; r < n && !IsSep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Join(const std::vector<std::string>& elems) {
  for (size_t i = 0; i < elems.size(); ++i) {
    if (elems[i].empty()) continue;
    std::string joined;
    for (size_t j = i; j < elems.size(); ++j) {
      if (j > i) joined.push_back(kSeparator);
      joined += elems[j];
    }
    return Clean(joined);
  }
  return "";
}

bool IsAbs(std::string_view path) {
  return !path.empty() && IsSep(path[0]);
}

std::string Abs(std::string_view path, std::string_view working_dir) {
  if (IsAbs(path)) return Clean(path);
  return Join(working_dir, path);
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Wrap(ErrnoError(errno), "getwd"));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return Join(buf, path);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == kSeparator;
  const bool targ_slashed = !targ.empty() && targ[0] == kSeparator;
  auto cant = [&] {
    return Fail("Rel: can't make " + std::string(targpath) + " relative to " +
                std::string(basepath));
  };
  if (base_slashed != targ_slashed) return cant();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != kSeparator) ++bi;
    while (ti < tl && targ[ti] != kSeparator) ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cant();
  if (b0 != bl) {
    // Base elements left: go up before going down.
    size_t seps = std::count(base.begin() + b0, base.end(), kSeparator);
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back(kSeparator);
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::pair<std::string, std::string> Split(std::string_view path) {
  size_t i = path.find_last_of(kSeparator);
  size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t i = list.find(kListSeparator, start);
    if (i == std::string_view::npos) {
      out.emplace_back(list.substr(start));
      return out;
    }
    out.emplace_back(list.substr(start, i - start));
    start = i + 1;
  }
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  size_t i = path.find_last_of(kSeparator);
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return std::string(1, kSeparator);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t i = path.find_last_of(kSeparator);
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i-- > 0 && !IsSep(path[i]);) {
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return "";
}

Result<std::string> EvalSymlinks(std::string_view input) {
  std::string path(input);
  size_t vol_len = (!path.empty() && IsSep(path[0])) ? 1 : 0;
  std::string vol = path.substr(0, vol_len);
  std::string dest = vol;
  int links_walked = 0;
  for (size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && IsSep(path[start])) ++start;
    end = start;
    while (end < path.size() && !IsSep(path[end])) ++end;
    std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem.empty()) break;
    if (elem == ".") continue;
    if (elem == "..") {
      // Back up to the previous element when there is one that is not itself "..".
      size_t r = dest.size();
      while (r > vol_len && !IsSep(dest[r - 1])) --r;
      // r is one past the last separator after the volume, or vol_len.
      bool has_sep = r > vol_len;
      if (!has_sep || std::string_view(dest).substr(r) == "..") {
        if (dest.size() > vol_len) dest.push_back(kSeparator);
        dest += "..";
      } else {
        dest.resize(r - 1);
      }
      continue;
    }
    if (!dest.empty() && !IsSep(dest.back())) dest.push_back(kSeparator);
    dest += elem;

    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) return Fail(PathError("lstat", dest, errno));
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size()) return Fail(ErrnoError(ENOTDIR));
      continue;
    }
    if (++links_walked > 255) return Fail("EvalSymlinks: too many links");
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      ssize_t got = ::readlink(dest.c_str(), link.data(), link.size());
      if (got < 0) return Fail(PathError("readlink", dest, errno));
      if (static_cast<size_t>(got) < link.size()) {
        link.resize(static_cast<size_t>(got));
        break;
      }
      link.resize(link.size() * 2);
    }
    path = link + path.substr(end);
    if (!link.empty() && IsSep(link[0])) {
      dest = vol = "/";
      end = vol_len = 1;
    } else {
      // Relative link: replace the last element of dest.
      size_t r = dest.size();
      while (r > vol_len && !IsSep(dest[r - 1])) --r;
      if (r <= vol_len) {
        dest = vol;
      } else {
        dest.resize(r - 1);
      }
      end = 0;
    }
  }
  return Clean(dest);
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return name.find(kSeparator) == std::string_view::npos;
    }
    auto m = MatchChunk(c.chunk, name);
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Fail(m.error());
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != kSeparator; ++i) {
        auto t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t && t->ok) {
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
        if (!t) return Fail(t.error());
      }
    }
    if (advanced) continue;
    // No match: still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      if (auto e = MatchChunk(rest.chunk, ""); !e) return Fail(e.error());
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  return GlobWithLimit(pattern, 0);
}

}  // namespace tessivane::base::filepath
