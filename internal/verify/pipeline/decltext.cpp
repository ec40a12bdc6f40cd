#include "internal/verify/pipeline/decltext.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/confined_root.h"
#include "internal/base/strings.h"
#include "internal/semantic/semantic.h"
#include "internal/verify/oracle/prompt_parts.h"
#include "internal/verify/pipeline/catalog.h"
#include "internal/verify/pipeline/engine.h"

namespace tessivane::verify::pipeline {
namespace {

bool identByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

std::string shorten160(std::string_view s) {
  if (s.size() <= 160) return std::string(s);
  return std::string(base::TruncateBytes(s, 160)) + "…";
}

std::vector<std::string_view> lines(std::string_view s) {
  return base::Split(s, "\n");
}

}  // namespace

std::string declarationStatement(std::string_view contents, int64_t line) {
  if (line < 1) return "";
  size_t pos = 0;
  for (int64_t l = 1; l < line; ++l) {
    size_t nl = contents.find('\n', pos);
    if (nl == std::string_view::npos) return "";
    pos = nl + 1;
  }
  if (pos >= contents.size()) return "";
  std::vector<std::string> collected;
  int depth = 0;
  while (collected.size() < 400) {
    size_t nl = contents.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::string_view raw = contents.substr(pos, last ? std::string_view::npos : nl - pos);
    std::string l(base::TrimRight(raw, " \t\r"));
    for (char c : l) {
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
    }
    collected.push_back(l);
    std::string_view t = base::TrimSpace(l);
    bool continues = base::HasSuffix(t, ",") || base::HasSuffix(t, "\\") ||
                     base::HasSuffix(t, "=") || base::HasSuffix(t, "+") ||
                     base::HasSuffix(t, "||") || base::HasSuffix(t, "&&");
    if (depth <= 0 && !continues) break;
    if (last) break;
    pos = nl + 1;
    if (pos >= contents.size()) break;
  }
  std::string_view first = collected.front();
  size_t n = 0;
  while (n < first.size() && (first[n] == ' ' || first[n] == '\t')) ++n;
  std::string indent(first.substr(0, n));
  for (std::string& l : collected)
    if (!indent.empty() && base::HasPrefix(l, indent)) l.erase(0, indent.size());
  return std::string(base::TrimSpace(base::Join(collected, "\n")));
}

void declarationTexts::capture(const std::vector<core::FunctionDependency>& deps,
                               const std::unordered_map<std::string, std::string>& contents) {
  for (const core::FunctionDependency& d : deps) {
    std::string key(base::TrimSpace(d.Declaration.TargetKey));
    if (key.empty() || d.Declaration.FilePath.empty() || d.Declaration.Span.StartLine < 1) continue;
    auto it = contents.find(d.Declaration.FilePath);
    if (it == contents.end()) continue;
    std::lock_guard lock(mu);
    if (text.contains(key)) continue;
    std::string stmt = declarationStatement(it->second, d.Declaration.Span.StartLine);
    if (!stmt.empty()) text.emplace(key, std::move(stmt));
  }
}

std::string declarationTexts::lookup(const core::DeclarationRef& ref) const {
  std::lock_guard lock(mu);
  auto it = text.find(base::TrimSpace(ref.TargetKey));
  return it == text.end() ? std::string() : it->second;
}

base::Status declarationTexts::recoverMissing(
    const base::Context& ctx, const std::vector<core::FunctionEnvironment>& envs,
    const std::vector<parse::FileSource>& files, std::string_view sourceRoot,
    const std::unordered_map<std::string, std::string>& fingerprints) {
  std::map<std::string, std::vector<core::FunctionDependency>> byFile;
  for (const auto& env : envs)
    for (const auto& d : env.Dependencies) {
      if (base::TrimSpace(d.Declaration.TargetKey).empty() || d.Declaration.Span.StartLine < 1)
        continue;
      if (!lookup(d.Declaration).empty()) continue;
      byFile[d.Declaration.FilePath].push_back(d);
    }
  for (const parse::FileSource& f : files) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto deps = byFile.find(f.Path);
    auto expected = fingerprints.find(f.Path);
    if (deps == byFile.end() || expected == fingerprints.end()) continue;
    std::string src = f.Src.value_or("");
    if (!f.Src && !sourceRoot.empty()) {
      auto root = base::ConfinedRoot::Open(sourceRoot);
      if (!root) continue;
      auto fd = root->OpenAt(f.Path, O_RDONLY);
      if (!fd) continue;
      bool failed = false;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        src.append(buf, static_cast<size_t>(n));
      }
      if (failed) continue;
    }
    if (semantic::SourceFingerprint(src) != expected->second) continue;
    capture(deps->second, {{f.Path, src}});
  }
  return base::Ok();
}

bool assignsField(std::string_view line, std::string_view owner, std::string_view name) {
  std::string prefix = std::string(owner) + "." + std::string(name);
  if (!base::HasPrefix(line, prefix)) return false;
  std::string_view rest = line.substr(prefix.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (base::HasPrefix(rest, ":")) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    rest = rest.substr(eq);
  }
  return base::HasPrefix(rest, "=") && !base::HasPrefix(rest, "==");
}

bool touchesMember(std::string_view line, std::string_view member,
                   const std::set<std::string, std::less<>>& names) {
  std::string needle = "." + std::string(member);
  for (size_t at = line.find(needle); at != std::string_view::npos;
       at = line.find(needle, at + 1)) {
    size_t end = at + needle.size();
    if (end < line.size()) {
      unsigned char after = static_cast<unsigned char>(line[end]);
      if (identByte(after) || after >= 0x80) continue;
    }
    size_t start = at;
    while (start > 0) {
      unsigned char c = static_cast<unsigned char>(line[start - 1]);
      if (!identByte(c) && c < 0x80) break;
      --start;
    }
    std::string_view word = line.substr(start, at - start);
    if (word.empty() || !names.contains(word)) continue;
    if (start > 0 && line[start - 1] == '.') continue;
    return true;
  }
  return false;
}

std::set<std::string, std::less<>> instanceNames(std::string_view body, std::string_view owner,
                                                 std::string_view typeName) {
  std::set<std::string, std::less<>> names = {std::string(owner)};
  std::string t = RE2::QuoteMeta(re2::StringPiece(typeName.data(), typeName.size()));
  RE2 re("([A-Za-z_$][\\w$]*)\\s*=\\s*(?:await\\s+)?(?:new\\s+" + t + "\\s*[(<]|(?:" + t +
         "|cls)\\s*\\(|(?:this|self)\\s*(?:;|$))");
  if (!re.ok()) return names;
  re2::StringPiece in(body.data(), body.size());
  std::string name;
  while (RE2::FindAndConsume(&in, re, &name)) names.insert(name);
  return names;
}

std::vector<oracle::FieldFlow> fieldFlowsOf(const graph::Graph* g,
                                            const std::vector<std::string>& bodies, int index,
                                            const std::vector<FieldFact>& fields) {
  if (!g || index < 0 || static_cast<size_t>(index) >= g->Symbols.size() ||
      static_cast<size_t>(index) >= bodies.size())
    return {};
  const parse::Symbol& self = *g->Symbols[index];
  if (self.Lang != "js" && self.Lang != "ts" && self.Lang != "tsx" && self.Lang != "py") return {};
  std::string typeName = enclosingTypeName(self.QualifiedName);
  if (typeName.empty()) return {};
  std::vector<const FieldFact*> kept;
  std::set<std::string> seen;
  for (int pass = 0; pass < 2; ++pass)
    for (const FieldFact& f : fields) {
      if ((f.Owner != "this" && f.Owner != "self") || f.Name.empty()) continue;
      bool writes = f.Access == "write" || f.Access == "readwrite";
      if (writes != (pass == 0)) continue;
      if (!seen.insert(f.Name).second) continue;
      kept.push_back(&f);
    }
  if (kept.size() > 3) kept.resize(3);
  std::string prefix = self.QualifiedName;
  if (base::HasSuffix(prefix, self.Name)) prefix.resize(prefix.size() - self.Name.size());
  int ctor = -1;
  std::vector<int> members;
  for (int j : g->FileSymbols(self.File)) {
    if (j == index || static_cast<size_t>(j) >= bodies.size()) continue;
    const parse::Symbol& s = *g->Symbols[j];
    if (s.QualifiedName != prefix + s.Name) continue;
    if (s.Name == "constructor" || s.Name == "__init__")
      ctor = j;
    else
      members.push_back(j);
  }
  std::sort(members.begin(), members.end());
  std::vector<oracle::FieldFlow> out;
  for (const FieldFact* f : kept) {
    oracle::FieldFlow flow;
    flow.Field = f->Owner + "." + f->Name;
    if (ctor >= 0) {
      auto ls = lines(bodies[ctor]);
      for (size_t k = 1; k < ls.size(); ++k) {
        std::string_view t = base::TrimSpace(ls[k]);
        if (assignsField(t, f->Owner, f->Name)) {
          flow.CreatedIn = g->Symbols[ctor]->QualifiedName;
          flow.Created = shorten160(t);
          break;
        }
      }
    }
    for (int m : members) {
      if (flow.Uses.size() >= 4) break;
      auto names = instanceNames(bodies[m], f->Owner, typeName);
      auto ls = lines(bodies[m]);
      std::vector<std::string> got;
      for (size_t k = 1; k < ls.size() && got.size() < 3; ++k) {
        std::string_view t = base::TrimSpace(ls[k]);
        if (t.empty() || base::HasPrefix(t, "#") || base::HasPrefix(t, "//") ||
            base::HasPrefix(t, "*") || base::HasPrefix(t, "/*"))
          continue;
        if (touchesMember(t, f->Name, names)) got.push_back(shorten160(t));
      }
      if (!got.empty()) flow.Uses.push_back({g->Symbols[m]->QualifiedName, std::move(got)});
    }
    out.push_back(std::move(flow));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> typeModulesOf(
    const graph::Graph& g, const std::vector<SymbolOutcome>& outcomes, int index) {
  if (index < 0 || static_cast<size_t>(index) >= outcomes.size()) return std::nullopt;
  std::map<std::string, std::string> out;
  const auto& own = outcomes[index].TypeFiles;
  if (own)
    for (const auto& [name, file] : *own) out[name] = oracle::PackageOf(file);
  std::set<std::string> conflicting;
  if (static_cast<size_t>(index) < g.Callees.size())
    for (int c : g.Callees[index]) {
      if (c < 0 || static_cast<size_t>(c) >= outcomes.size() || c == index) continue;
      const auto& tf = outcomes[c].TypeFiles;
      if (!tf) continue;
      for (const auto& [name, file] : *tf) {
        if (own && own->contains(name)) continue;
        std::string pkg = oracle::PackageOf(file);
        if (auto it = out.find(name); it != out.end() && it->second != pkg)
          conflicting.insert(name);
        out[name] = pkg;
      }
    }
  for (const std::string& n : conflicting) out.erase(n);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tessivane::verify::pipeline
