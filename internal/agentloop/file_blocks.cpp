#include "internal/agentloop/file_blocks.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "internal/agentloop/attempt_snapshot.h"
#include "internal/agentloop/text_util.h"
#include "internal/base/confined_root.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

namespace fp = base::filepath;

constexpr std::string_view kFilePrefix = "<<<FILE";
constexpr std::string_view kDeletePrefix = "<<<DELETE";
constexpr std::string_view kSuffix = ">>>";
constexpr std::string_view kFence = "```";
constexpr std::string_view kFencedFileHeader = "```file:";

bool IsEndMarker(std::string_view trimmed) {
  return trimmed == "<<<END>>>" || trimmed == "<<<END>>";
}

bool IsHeader(std::string_view t, std::string_view prefix) {
  return t.starts_with(prefix) && t.ends_with(kSuffix) &&
         t.size() >= prefix.size() + kSuffix.size();
}

std::string_view HeaderPath(std::string_view t, std::string_view prefix) {
  return TrimSpace(t.substr(prefix.size(), t.size() - prefix.size() - kSuffix.size()));
}

bool PathChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '/' || c == '+' || c == '~' || c == '-';
}

bool AlnumASCII(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A bare-path header: "<<<" path ">>>" where the path is made of word characters and . / + ~ -
// and holds a slash or a dot followed by one to ten letters or digits.
bool IsBareMarker(std::string_view t) {
  if (t.size() < 6 || !t.starts_with("<<<") || !t.ends_with(">>>")) return false;
  std::string_view p = t.substr(3, t.size() - 6);
  for (char c : p)
    if (!PathChar(c)) return false;
  if (p.find('/') != std::string_view::npos) return true;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '.') continue;
    size_t n = 0;
    while (i + 1 + n < p.size() && AlnumASCII(p[i + 1 + n])) ++n;
    if (n >= 1) return true;  // the first one to ten of a longer run satisfy the pattern too
  }
  return false;
}

template <typename Lines>
std::string JoinLines(const Lines& lines) {
  std::string out;
  bool first = true;
  for (const auto& l : lines) {
    if (!first) out += '\n';
    first = false;
    out += l;
  }
  return out;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& FenceLangByExt() {
  static const auto* table = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {".go", {"go", "golang"}},
      {".ts", {"ts", "typescript"}},
      {".tsx", {"tsx", "typescriptreact"}},
      {".js", {"js", "javascript"}},
      {".jsx", {"jsx"}},
      {".mjs", {"js", "javascript", "mjs"}},
      {".py", {"py", "python"}},
      {".rs", {"rs", "rust"}},
      {".java", {"java"}},
      {".rb", {"rb", "ruby"}},
      {".css", {"css"}},
      {".html", {"html"}},
      {".json", {"json"}},
      {".yaml", {"yaml", "yml"}},
      {".yml", {"yaml", "yml"}},
  };
  return *table;
}

const RE2& SourceFileStart() {
  static const RE2* re = new RE2(
      R"(^(package\s+\w+|import\s|from\s+\S+\s+import\s|use\s+\w|#!|#!\/|<?php|export\s|const\s+\w+\s*=\s*require\())");
  return *re;
}

struct fence {
  std::string lang;
  std::string body;
};

std::string Lower(std::string_view s) {
  return base::ToLower(s);
}

}  // namespace

namespace detail {

std::vector<std::string_view> stripWrappingFence(const std::vector<std::string_view>& lines) {
  int first = -1, last = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!TrimSpace(lines[i]).empty()) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
    }
  }
  if (first < 0 || first == last) return lines;
  if (!TrimSpace(lines[first]).starts_with(kFence) || TrimSpace(lines[last]) != kFence)
    return lines;
  return std::vector<std::string_view>(lines.begin() + first + 1, lines.begin() + last);
}

}  // namespace detail

std::vector<FileBlock> ParseFileBlocks(std::string_view reply) {
  const std::vector<std::string_view> lines = SplitLines(reply);
  std::vector<FileBlock> blocks;
  size_t i = 0;
  // Reads a body up to an end marker (consumed) or the end of the reply.
  auto marker_body = [&]() {
    std::vector<std::string_view> body;
    while (i < lines.size()) {
      std::string_view l = lines[i++];
      if (IsEndMarker(TrimSpace(l))) break;
      body.push_back(l);
    }
    return JoinLines(detail::stripWrappingFence(body));
  };
  while (i < lines.size()) {
    const std::string_view t = TrimSpace(lines[i]);
    ++i;
    if (IsHeader(t, kFilePrefix)) {
      std::string path(HeaderPath(t, kFilePrefix));
      std::string content = marker_body();
      if (!path.empty()) blocks.push_back({std::move(path), std::move(content), false});
    } else if (IsHeader(t, kDeletePrefix)) {
      std::string path(HeaderPath(t, kDeletePrefix));
      if (!path.empty()) blocks.push_back({std::move(path), "", true});
    } else if (t.starts_with(kFencedFileHeader)) {
      std::string path(TrimSpace(t.substr(kFencedFileHeader.size())));
      std::vector<std::string_view> body;
      while (i < lines.size()) {
        std::string_view l = lines[i++];
        if (TrimSpace(l).starts_with(kFence)) break;
        body.push_back(l);
      }
      if (!path.empty()) blocks.push_back({std::move(path), JoinLines(body), false});
    } else if (IsBareMarker(t)) {
      std::string path(TrimSpace(t.substr(3, t.size() - 6)));
      std::string content = marker_body();
      blocks.push_back({std::move(path), std::move(content), false});
    }
  }
  return blocks;
}

std::pair<std::string, int> StripProtocolMarkerLines(std::string_view content) {
  if (content.find("<<<") == std::string_view::npos) return {std::string(content), 0};
  std::vector<std::string_view> kept;
  int removed = 0;
  for (std::string_view l : SplitLines(content)) {
    const std::string_view t = TrimSpace(l);
    if (IsEndMarker(t) || IsHeader(t, kFilePrefix) || IsHeader(t, kDeletePrefix)) {
      ++removed;
      continue;
    }
    kept.push_back(l);
  }
  if (removed == 0) return {std::string(content), 0};
  return {JoinLines(kept), removed};
}

std::optional<std::pair<std::string, std::string>> SalvageFencedFileBlock(
    std::string_view reply, const std::vector<std::string>& candidates) {
  const std::vector<std::string_view> lines = SplitLines(reply);
  std::vector<fence> fences;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = TrimSpace(lines[i]);
    if (t.size() <= 2 || !t.starts_with(kFence) || t.starts_with(kFencedFileHeader)) continue;
    const std::string lang = Lower(TrimSpace(t.substr(kFence.size())));
    if (lang.find_first_of(" \t") != std::string::npos) continue;
    size_t j = i + 1;
    while (j < lines.size() && TrimSpace(lines[j]) != kFence) ++j;
    if (j >= lines.size()) break;  // an unclosed fence is not counted
    fences.push_back(
        {lang, JoinLines(std::vector<std::string_view>(lines.begin() + i + 1, lines.begin() + j))});
    i = j;
  }
  if (fences.size() != 1) return std::nullopt;
  const fence& f = fences.front();
  int nonblank = 0;
  std::string_view first;
  for (std::string_view l : SplitLines(f.body)) {
    if (TrimSpace(l).empty()) continue;
    if (nonblank++ == 0) first = TrimSpace(l);
  }
  if (nonblank < 5 || !RE2::PartialMatch(first, SourceFileStart())) return std::nullopt;
  const std::string lower = Lower(f.body);
  for (std::string_view p : {"rest unchanged", "// ... unchanged", "/* ... unchanged",
                             "# ... rest of", "snip", "omitted for brevity"}) {
    if (lower.find(p) != std::string::npos) return std::nullopt;
  }
  std::vector<const std::string*> matched;
  for (const auto& c : candidates) {
    if (!f.lang.empty()) {
      const std::string ext = Lower(fp::Ext(fp::Base(c)));
      auto it = FenceLangByExt().find(ext);
      if (it == FenceLangByExt().end() ||
          std::find(it->second.begin(), it->second.end(), f.lang) == it->second.end())
        continue;
    }
    matched.push_back(&c);
  }
  if (matched.size() != 1) return std::nullopt;
  return std::make_pair(*matched.front(), f.body);
}

// ---- path confinement ----

std::string cleanEvidencePath(std::string_view path) {
  std::string c = fp::Clean(TrimSpace(path));
  return c == "." ? "" : c;
}

bool agentPathWithin(std::string_view root, std::string_view target) {
  const std::string r = fp::Clean(root), t = fp::Clean(target);
  if (r == "/") return fp::IsAbs(t);
  return t == r || t.starts_with(r + "/");
}

bool isSensitiveAgentWorkspacePath(std::string_view path) {
  const std::string base = Lower(fp::Base(fp::Clean(path)));
  if (base == ".env") return true;
  if (!base.starts_with(".env.")) return false;
  for (std::string_view s : {".example", ".sample", ".template", ".defaults", ".dist"})
    if (base.ends_with(s)) return false;
  return true;
}

std::optional<std::string> resolveWorkspaceRel(std::string_view workspace, std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (p.empty()) return std::nullopt;
  std::string buf;
  if (p.starts_with("file:")) {
    p.remove_prefix(5);
    if (p.starts_with("//")) p.remove_prefix(2);
    if (p.starts_with("localhost")) p.remove_prefix(9);
    if (p.starts_with("/")) {
      const size_t k = p.find_first_not_of('/');
      p = k == std::string_view::npos ? p.substr(p.size() - 1) : p.substr(k - 1);
    }
    p = TrimSpace(p);
    if (p.empty()) return std::nullopt;
  }
  const std::string ws = fp::Clean(workspace);
  const std::string abs = fp::IsAbs(p) ? fp::Clean(p) : fp::Join(ws, std::string(p));
  auto rel = fp::Rel(ws, abs);
  if (!rel) return std::nullopt;
  std::string r = fp::Clean(*rel);
  if (r == "." || r == ".." || r.starts_with("../")) return std::nullopt;
  return r;
}

base::Result<std::string> resolveAgentExistingPath(std::string_view path) {
  std::string p = fp::Clean(path);
  std::vector<std::string> missing;
  while (true) {
    auto st = base::Lstat(p);
    if (st) break;
    if (!base::IsNotExist(st.error())) return base::Fail(st.error());
    const std::string parent = fp::Dir(p);
    if (parent == p) return base::Fail("no existing ancestor for " + base::Quote(path));
    missing.push_back(fp::Base(p));
    p = parent;
  }
  ASSIGN_OR_RETURN(std::string resolved, fp::EvalSymlinks(p));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved = fp::Join(resolved, *it);
  return fp::Clean(resolved);
}

std::optional<std::string> safeAgentWorkspacePath(std::string_view workspace,
                                                  std::string_view rel) {
  auto root = resolveAgentExistingPath(workspace);
  if (!root) return std::nullopt;
  auto target = resolveAgentExistingPath(fp::Join(std::string(workspace), std::string(rel)));
  if (!target || !agentPathWithin(*root, *target)) return std::nullopt;
  return *target;
}

// ---- tool writes as protocol text ----

base::Result<std::string> materializeWorkspaceFileProtocol(
    std::string_view workspace, const std::vector<std::string>& paths,
    const std::set<std::string>& preexisting) {
  if (TrimSpace(workspace).empty())
    return base::Fail("agentloop: materialize tool writes without a workspace");
  auto abs = fp::Abs(workspace);
  if (!abs) return base::Fail(base::Wrap(abs.error(), "agentloop: resolve tool-write workspace"));
  std::set<std::string> rels;
  for (const auto& p : paths) {
    if (p.find_first_of("\r\n") != std::string::npos || p.find(">>>") != std::string::npos)
      return base::Fail("agentloop: cannot materialize unsafe protocol path " + base::Quote(p));
    auto rel = resolveWorkspaceRel(*abs, p);
    if (!rel) return base::Fail("agentloop: tool-write path escaped workspace: " + base::Quote(p));
    rels.insert(*rel);
  }
  std::string out;
  for (const auto& rel : rels) {
    auto resolved = safeAgentWorkspacePath(*abs, rel);
    if (!resolved)
      return base::Fail("agentloop: tool-write path resolves outside workspace: " +
                        base::Quote(rel));
    auto st = base::Lstat(*resolved);
    if (!st) {
      if (!base::IsNotExist(st.error()))
        return base::Fail(
            base::Wrap(st.error(), "agentloop: inspect tool-write delta " + base::Quote(rel)));
      if (preexisting.contains(rel)) out += "<<<DELETE " + rel + ">>>\n";
      continue;
    }
    if (!st->is_regular) continue;
    auto data = base::ReadFile(*resolved);
    if (!data)
      return base::Fail(
          base::Wrap(data.error(), "agentloop: read tool-write delta " + base::Quote(rel)));
    if (!base::ValidUTF8(*data)) continue;
    for (std::string_view l : SplitLines(*data)) {
      if (IsEndMarker(TrimSpace(l)))
        return base::Fail("agentloop: tool-write delta " + base::Quote(rel) +
                          " contains the reserved terminal marker");
    }
    out += "<<<FILE " + rel + ">>>\n" + *data + "\n<<<END>>>\n";
  }
  if (out.empty()) return base::Fail("agentloop: no scoped tool-write delta to materialize");
  out.pop_back();
  return out;
}

// ---- guarded application ----

namespace {

struct checkedBlock {
  const FileBlock* block;
  std::string rel;       // workspace-relative, after the "workspace/" strip
  std::string resolved;  // link-resolved absolute target
};

// Writes or removes through a root opened at the link-resolved workspace, so a link planted
// between the check and the write cannot redirect it.
base::Status writeConfined(const base::ConfinedRoot& root, const std::string& rel,
                           std::string_view data) {
  TRY_STATUS(ensureWorkspaceParents(root, rel));
  ASSIGN_OR_RETURN(base::UniqueFd fd, root.OpenAt(rel, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", rel, errno));
    }
    off += static_cast<size_t>(n);
  }
  return fd.Close();
}

}  // namespace

FileBlockApplication ApplyFileBlocksGuardedScopedContent(std::string_view workspace,
                                                         std::string_view reply,
                                                         const PathPredicate& keep_deletion,
                                                         const PathPredicate& skip,
                                                         const ContentPredicate& content_deny) {
  FileBlockApplication res;
  std::string ws(workspace);
  if (auto abs = fp::Abs(workspace)) ws = *abs;
  const bool nested_workspace = base::IsDir(fp::Join(ws, "workspace"));
  const std::vector<FileBlock> blocks = ParseFileBlocks(reply);

  // Every block is checked before anything is written.
  std::vector<checkedBlock> checked;
  for (const auto& b : blocks) {
    auto refuse = [&](std::string msg, const std::string& listed) {
      if (!res.Err) res.Err = base::Error(std::move(msg));
      res.Denied.push_back(listed);
    };
    auto rel = resolveWorkspaceRel(ws, b.Path);
    if (!rel) {
      refuse("agentloop: agent attempted to write outside workspace: " + base::Quote(b.Path),
             b.Path);
      continue;
    }
    std::string r = *rel;
    if (!nested_workspace) {
      while (r.starts_with("workspace/")) r.erase(0, 10);
      if (r.empty() || r == "workspace") {
        refuse("agentloop: unresolvable file path " + base::Quote(b.Path), b.Path);
        continue;
      }
    }
    if (isSensitiveAgentWorkspacePath(r)) {
      refuse("agentloop: agent attempted to access protected secrets file: " + base::Quote(b.Path),
             r);
      continue;
    }
    auto resolved = safeAgentWorkspacePath(ws, r);
    if (!resolved) {
      refuse("agentloop: agent attempted to write through a path outside workspace: " +
                 base::Quote(b.Path),
             r);
      continue;
    }
    checked.push_back({&b, std::move(r), std::move(*resolved)});
  }
  if (res.Err) return res;

  auto root_path = resolveAgentExistingPath(ws);
  if (!root_path) {
    res.Err = root_path.error();
    return res;
  }
  std::optional<base::ConfinedRoot> root;
  for (const auto& c : checked) {
    if (skip && skip(c.rel)) {
      res.Skipped.push_back(c.rel);
      continue;
    }
    std::string content;
    if (!c.block->Delete) {
      content = StripProtocolMarkerLines(c.block->Content).first;
      if (content_deny && content_deny(c.rel, content)) {
        res.Skipped.push_back(c.rel);
        continue;
      }
    } else if (keep_deletion && keep_deletion(c.rel)) {
      res.KeptDeletions.push_back(c.rel);
      continue;
    }
    if (!root) {
      auto opened = base::ConfinedRoot::Open(*root_path);
      if (!opened) {
        res.Err = opened.error();
        return res;
      }
      root = std::move(*opened);
    }
    auto inner = fp::Rel(*root_path, c.resolved);
    if (!inner) {
      res.Err = inner.error();
      return res;
    }
    if (!c.block->Delete) {
      if (auto st = writeConfined(*root, *inner, content); !st) {
        res.Err = st.error();
        return res;
      }
    } else if (auto st = root->Remove(*inner); !st && !base::IsNotExist(st.error())) {
      res.Err = st.error();
      return res;
    }
    res.Applied.push_back(c.rel);
  }
  return res;
}

}  // namespace tessivane::agentloop
