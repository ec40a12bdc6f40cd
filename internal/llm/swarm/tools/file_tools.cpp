#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "internal/base/confined_root.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/swarm/tools/hub.h"

namespace tessivane::llm::swarm::tools {
namespace {

using detail::decodeArgs;
using detail::marshal;
using detail::notFound;
using detail::str;

base::Error protectedFile(std::string_view tool, std::string_view path) {
  return base::Error(std::string(tool) + ": protected secrets file " +
                     base::Quote(base::TrimSpace(path)) + " is not available to agents");
}

size_t countOccurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Writes `content` over the resolved `path` through a confined root (the scratch folder or the
// working folder that holds it), so that a link planted after the path was checked cannot lead
// the write outside. Missing parent folders are created (0755); an existing file keeps its
// permission bits.
base::Status confinedWrite(const Hub& hub, const std::string& path, std::string_view content) {
  std::string root;
  for (const std::string& candidate : {hub.TmpDir, hub.WorkDir}) {
    if (base::TrimSpace(candidate).empty()) continue;
    auto abs = base::filepath::Abs(base::TrimSpace(candidate));
    if (!abs) continue;
    auto real = resolveExistingPath(*abs);
    if (real && pathWithin(*real, path) && *real != path) {
      root = *real;
      break;
    }
  }
  if (root.empty()) return base::Fail("path outside workspace");
  if (auto st = base::MkdirAll(root, 0755); !st) return st;
  auto dir = base::ConfinedRoot::Open(root);
  if (!dir) return std::unexpected(dir.error());
  auto rel = base::filepath::Rel(root, path);
  if (!rel) return std::unexpected(rel.error());
  const auto parts = base::Split(*rel, "/");
  std::string parent;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    parent = parent.empty() ? std::string(parts[i]) : parent + "/" + std::string(parts[i]);
    if (auto st = dir->Mkdir(parent, 0755); !st && !base::IsExist(st.error())) return st;
  }
  mode_t perm = 0644;
  if (auto st = dir->Lstat(*rel); st && S_ISREG(st->st_mode) && (st->st_mode & 07777) != 0)
    perm = st->st_mode & 07777;
  auto fd = dir->OpenAt(*rel, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!fd) return std::unexpected(fd.error());
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("write", path, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return fd->Close();
}

// At most the first `limit` bytes of a file.
base::Result<std::string> readPrefix(const std::string& path, size_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::PathError("open", path, errno));
  std::string out(limit, '\0');
  size_t have = 0;
  while (have < limit) {
    const ssize_t n = ::read(fd.get(), out.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace

base::Result<std::string> Hub::listDirectory(const base::Context&, std::string_view args) const {
  std::string path;
  if (auto obj = decodeArgs(args))
    if (auto p = str(*obj, "path")) path = *p;
  path = std::string(base::TrimSpace(path));
  if (path.empty()) path = ".";
  auto dir = safePath(path);
  if (!dir) return std::unexpected(dir.error());
  auto entries = base::ReadDir(*dir);
  if (!entries) {
    if (base::IsNotExist(entries.error()))
      return notFound("list_directory", path, "directory does not exist",
                      "If you need this directory, create a file inside it with write_file; "
                      "parent directories are created automatically.");
    return std::unexpected(entries.error());
  }
  base::OrderedJson rows = base::OrderedJson::array();
  const size_t n = std::min<size_t>(entries->size(), 200);
  for (size_t i = 0; i < n; ++i) {
    const auto& e = (*entries)[i];
    if (ShouldSkipName(e.name, e.is_dir)) continue;
    rows.push_back(base::Obj().Field("name", e.name).Field("kind", e.is_dir ? "dir" : "file"));
  }
  // A map with record rows: keys in sorted order, each row in its field order.
  base::OrderedJson out = base::OrderedJson::object();
  out["entries"] = std::move(rows);
  out["path"] = path;
  out["truncated"] = entries->size() > 200;
  return marshal(out);
}

base::Result<std::string> Hub::fileTree(const base::Context&, std::string_view args) const {
  auto obj = decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto path = str(*obj, "path");
  auto glob = str(*obj, "glob");
  auto depth = detail::integer(*obj, "maxDepth");
  auto entries = detail::integer(*obj, "maxEntries");
  for (auto* e : {&path, &glob})
    if (!*e) return std::unexpected(e->error());
  for (auto* e : {&depth, &entries})
    if (!*e) return std::unexpected(e->error());
  auto rel = workspaceRelPath(*path);
  if (!rel) return std::unexpected(rel.error());
  auto paths =
      WalkMatch(WorkDir, *rel, *glob, static_cast<int>(*depth), static_cast<int>(*entries));
  if (!paths) {
    if (base::IsNotExist(paths.error()))
      return notFound("file_tree", *path, "directory does not exist",
                      "List the workspace root first, or write the intended file path directly; "
                      "write_file creates parent directories.");
    return std::unexpected(paths.error());
  }
  base::Json out = base::Json::object();
  out["root"] = *rel;
  out["count"] = paths->size();
  out["paths"] = paths->empty() ? base::Json(nullptr) : base::Json(*paths);
  out["truncated"] = *entries > 0 && static_cast<int64_t>(paths->size()) >= *entries;
  return marshal(out);
}

base::Result<std::string> Hub::grepSearch(const base::Context& ctx, std::string_view args) const {
  auto obj = decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto pattern = str(*obj, "pattern");
  auto path = str(*obj, "path");
  auto glob = str(*obj, "glob");
  for (auto* e : {&pattern, &path, &glob})
    if (!*e) return std::unexpected(e->error());
  if (base::TrimSpace(*pattern).empty()) return base::Fail("grep_search: pattern required");
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(*pattern, opts);
  if (!re.ok()) return base::Fail("grep_search: invalid regex: " + re.error());
  std::string start(base::TrimSpace(*path));
  if (start.empty()) start = ".";
  auto rel = workspaceRelPath(start);
  if (!rel) return std::unexpected(rel.error());
  auto files = WalkMatch(WorkDir, *rel, *glob, 12, 400);
  if (!files) {
    if (base::IsNotExist(files.error()))
      return notFound("grep_search", start, "directory does not exist",
                      "Search from the workspace root or create the target file with write_file "
                      "if this is new code.");
    return std::unexpected(files.error());
  }
  base::Json matches = base::Json::array();
  bool truncated = false;
  for (const auto& f : *files) {
    if (ctx.Done() || truncated) break;
    auto resolved = SafePath(WorkDir, f);
    if (!resolved) continue;
    std::ifstream in(*resolved, std::ios::binary);
    if (!in) continue;
    // Lines are read into a bounded buffer: a longer line ends the reading of the file.
    std::vector<char> buf(65536 + 2);
    int lineNo = 0;
    for (;;) {
      in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
      const std::streamsize got = in.gcount();
      if (in.fail()) {
        // Either the end of the file (a last line without a line feed may still be here) or an
        // over-long line.
        if (!in.eof() || got == 0) break;
      }
      const bool hadNewline = !in.eof();
      std::string_view line(buf.data(), static_cast<size_t>(got) - (hadNewline ? 1 : 0));
      if (line.size() > 65536) break;
      ++lineNo;
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) {
        matches.push_back(base::Json{
            {"path", f}, {"line", lineNo}, {"content", std::string(base::TrimSpace(line))}});
        if (matches.size() >= 100) {
          truncated = true;
          break;
        }
      }
      if (!hadNewline) break;
    }
  }
  // Hits are records: fields in declaration order.
  base::OrderedJson hits = base::OrderedJson::array();
  for (const auto& m : matches)
    hits.push_back(base::Obj()
                       .Field("path", m["path"].get<std::string>())
                       .Field("line", m["line"].get<int>())
                       .Field("content", m["content"].get<std::string>()));
  base::OrderedJson out = base::OrderedJson::object();
  out["matches"] = hits.empty() ? base::OrderedJson(nullptr) : hits;
  out["truncated"] = truncated;
  return marshal(out);
}

base::Result<std::string> Hub::readFile(const base::Context&, std::string_view args) const {
  auto obj = decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto path = str(*obj, "path");
  auto ls = detail::integer(*obj, "lineStart");
  auto le = detail::integer(*obj, "lineEnd");
  if (!path) return std::unexpected(path.error());
  if (!ls) return std::unexpected(ls.error());
  if (!le) return std::unexpected(le.error());
  if (isSensitiveWorkspacePath(*path)) return std::unexpected(protectedFile("read_file", *path));
  auto resolved = safePath(*path);
  if (!resolved) return std::unexpected(resolved.error());
  auto data = readPrefix(*resolved, 0xC000);
  if (!data) {
    if (base::IsNotExist(data.error()))
      return notFound("read_file", *path, "file does not exist",
                      "If this is a new file, create it with write_file instead of reading it "
                      "first.");
    return std::unexpected(data.error());
  }
  std::string_view text = *data;
  if (*ls <= 0 && *le <= 0) return std::string(text);
  auto lines = base::Split(text, "\n");
  const int64_t n = static_cast<int64_t>(lines.size());
  int64_t end = (*le >= 1 && *le <= n) ? *le : n;
  int64_t start = std::min(std::max<int64_t>(*ls, 1), n);
  if (end < start)
    return base::Fail("read_file: invalid line range " + std::to_string(*ls) + "-" +
                      std::to_string(*le) + " (start exceeds end); the file has " +
                      std::to_string(n) + " lines");
  std::vector<std::string_view> slice(lines.begin() + (start - 1), lines.begin() + end);
  return base::Join(slice, "\n");
}

base::Result<std::string> Hub::writeFile(const base::Context&, std::string_view args) const {
  auto obj = decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto path = str(*obj, "path");
  auto content = str(*obj, "content");
  if (!path) return std::unexpected(path.error());
  if (!content) return std::unexpected(content.error());
  if (isSensitiveWorkspacePath(*path)) return std::unexpected(protectedFile("write_file", *path));
  if (DenyWrite)
    if (auto st = DenyWrite(*path); !st) return std::unexpected(st.error());
  auto resolved = safePath(*path);
  if (!resolved) return std::unexpected(resolved.error());
  auto [text, stripped] = stripProtocolMarkerLines(*content);
  if (auto st = confinedWrite(*this, *resolved, text); !st) return std::unexpected(st.error());
  if (stripped > 0)
    return "ok — note: " + std::to_string(stripped) +
           " leaked <<<FILE>>>/<<<END>>> protocol marker line(s) were stripped from the "
           "content; do not paste fence markers inside write_file content";
  return std::string("ok");
}

base::Result<std::string> Hub::editFile(const base::Context&, std::string_view args) const {
  auto obj = decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto path = str(*obj, "path");
  if (!path) return std::unexpected(path.error());
  std::vector<std::pair<std::string, std::string>> edits;
  if (const base::Json* e = detail::field(*obj, "edits"); e && !e->is_null()) {
    if (!e->is_array()) return base::Fail("json: cannot unmarshal edits into a list of edits");
    for (const auto& item : *e) {
      if (!item.is_object()) return base::Fail("json: cannot unmarshal edit into an object");
      auto o = str(item, "old_string");
      auto n = str(item, "new_string");
      if (!o) return std::unexpected(o.error());
      if (!n) return std::unexpected(n.error());
      edits.emplace_back(*o, *n);
    }
  }
  if (edits.empty()) return base::Fail("edit_file: at least one edit is required");
  if (isSensitiveWorkspacePath(*path)) return std::unexpected(protectedFile("edit_file", *path));
  if (DenyWrite)
    if (auto st = DenyWrite(*path); !st) return std::unexpected(st.error());
  auto resolved = safePath(*path);
  if (!resolved) return std::unexpected(resolved.error());
  auto data = base::ReadFile(*resolved);
  if (!data)
    return notFound("edit_file", *path, "file does not exist",
                    "Create it with write_file instead of editing.");
  std::string text = *data;
  for (size_t i = 0; i < edits.size(); ++i) {
    const std::string num = std::to_string(i + 1);
    const auto& [o, n] = edits[i];
    if (o.empty())
      return base::Fail("edit_file: edit " + num +
                        " has an empty old_string — exact context is required");
    const size_t count = countOccurrences(text, o);
    if (count == 0)
      return base::Fail("edit_file: edit " + num +
                        " found no match for old_string (the file's current content differs — "
                        "re-read the exact lines with read_file and retry)");
    if (count > 1)
      return base::Fail("edit_file: edit " + num + " matches " + std::to_string(count) +
                        " locations; include more surrounding context so old_string is unique");
    text.replace(text.find(o), o.size(), n);
  }
  auto [result, stripped] = stripProtocolMarkerLines(text);
  if (auto st = confinedWrite(*this, *resolved, result); !st) return std::unexpected(st.error());
  std::string msg = "ok — " + std::to_string(edits.size()) + " edit(s) applied to " + *path;
  if (stripped > 0)
    msg += "; note: " + std::to_string(stripped) +
           " leaked <<<FILE>>>/<<<END>>> protocol marker line(s) were stripped from the result";
  return msg;
}

base::Result<std::string> Hub::moveFile(const base::Context&, std::string_view args) const {
  auto obj = decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto src = str(*obj, "source");
  auto dst = str(*obj, "destination");
  if (!src) return std::unexpected(src.error());
  if (!dst) return std::unexpected(dst.error());
  if (isSensitiveWorkspacePath(*src)) return std::unexpected(protectedFile("move_file", *src));
  if (isSensitiveWorkspacePath(*dst)) return std::unexpected(protectedFile("move_file", *dst));
  if (DenyWrite) {
    if (auto st = DenyWrite(*src); !st) return std::unexpected(st.error());
    if (auto st = DenyWrite(*dst); !st) return std::unexpected(st.error());
  }
  auto from = safePath(*src);
  if (!from) return std::unexpected(from.error());
  auto to = safePath(*dst);
  if (!to) return std::unexpected(to.error());
  if (base::Lstat(*to))
    return base::Fail("move_file: destination " + base::Quote(*dst) +
                      " already exists (delete it first if the replacement is intended)");
  if (auto st = base::MkdirAll(base::filepath::Dir(*to), 0755); !st)
    return std::unexpected(st.error());
  if (auto st = base::Rename(*from, *to); !st)
    return notFound("move_file", *src, "source does not exist",
                    "List the workspace with file_tree to confirm the current path.");
  return "ok — " + *src + " moved to " + *dst;
}

base::Result<std::string> Hub::deleteFile(const base::Context&, std::string_view args) const {
  auto obj = decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto path = str(*obj, "path");
  if (!path) return std::unexpected(path.error());
  if (isSensitiveWorkspacePath(*path)) return std::unexpected(protectedFile("delete_file", *path));
  if (DenyWrite)
    if (auto st = DenyWrite(*path); !st) return std::unexpected(st.error());
  auto resolved = safePath(*path);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto st = base::Remove(*resolved); !st)
    return notFound("delete_file", *path, "file does not exist", "Nothing to delete at this path.");
  return std::string("ok");
}

base::Result<std::string> Hub::editActiveFile(const base::Context&, std::string_view args) const {
  const std::string file(base::TrimSpace(CoEditFile));
  if (file.empty())
    return base::Fail("edit_active_file: no co-edit file is active in this session");
  if (isSensitiveWorkspacePath(file))
    return std::unexpected(protectedFile("edit_active_file", file));
  auto obj = decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto find = str(*obj, "find");
  auto replace = str(*obj, "replace");
  auto all = detail::boolean(*obj, "replace_all");
  if (!find) return std::unexpected(find.error());
  if (!replace) return std::unexpected(replace.error());
  if (!all) return std::unexpected(all.error());
  if (find->empty())
    return base::Fail(
        "edit_active_file: find is required (read_file first and copy the exact text)");
  if (*find == *replace) return base::Fail("edit_active_file: find and replace are identical");
  if (DenyWrite)
    if (auto st = DenyWrite(file); !st) return std::unexpected(st.error());
  auto resolved = safePath(file);
  if (!resolved) return std::unexpected(resolved.error());
  auto st = base::Stat(*resolved);
  if (!st) return std::unexpected(base::Wrap(st.error(), "edit_active_file: " + file));
  if (st->size > 1048576)
    return base::Fail("edit_active_file: " + file + " is too large to co-edit (" +
                      std::to_string(st->size) + " bytes)");
  auto data = base::ReadFile(*resolved);
  if (!data) return std::unexpected(data.error());
  const size_t count = countOccurrences(*data, *find);
  if (count == 0)
    return base::Fail("edit_active_file: find text not present in " + file +
                      " — read_file and copy it exactly (whitespace matters)");
  if (count > 1 && !*all)
    return base::Fail("edit_active_file: find matches " + std::to_string(count) + " times in " +
                      file + " — add surrounding context to make it unique, or set replace_all");
  std::string backup;
  if (const std::string_view tmp = base::TrimSpace(TmpDir); !tmp.empty()) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string p =
        base::filepath::Join(std::string(tmp), "coedit-" + base::filepath::Base(file) + "-" +
                                                   std::to_string(nanos) + ".bak");
    if (base::MkdirAll(tmp, 0755) && base::WriteFile(p, *data, 0600)) backup = p;
  }
  std::string text = *data;
  size_t replaced = 0;
  const size_t first = text.find(*find);
  if (*all) {
    std::string out;
    size_t pos = 0;
    for (size_t at = text.find(*find); at != std::string::npos; at = text.find(*find, pos)) {
      out.append(text, pos, at - pos);
      out += *replace;
      pos = at + find->size();
      ++replaced;
    }
    out.append(text, pos);
    text = std::move(out);
  } else {
    text.replace(first, find->size(), *replace);
    replaced = 1;
  }
  if (auto w = base::WriteFile(*resolved, text, st->perm() ? st->perm() : 0644); !w)
    return std::unexpected(w.error());
  const int64_t line =
      1 + std::count(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(first), '\n');
  if (OnCoEdit)
    OnCoEdit(
        file, backup,
        "replaced " + std::to_string(replaced) + " occurrence(s) at line " + std::to_string(line));
  base::Json out = {{"file", file}, {"replaced", replaced}, {"line", line}};
  return marshal(out);
}

}  // namespace tessivane::llm::swarm::tools
