#include "internal/moduleresolve/moduleresolve.h"

#include <algorithm>
#include <cctype>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/treesitterlang/treesitterlang.h"

namespace tessivane::moduleresolve {

namespace fp = base::filepath;

Resolver::Resolver(modulecontext::Context ctx) : ctx_(std::move(ctx)) {}

Resolver NewResolver(modulecontext::Context ctx) { return Resolver(std::move(ctx)); }

bool Resolver::FileExists(const std::string& rel) const {
  auto st = base::Stat(fp::Join(ctx_.PackageRoot, rel));
  return st && !st->is_dir;
}

const std::map<std::string, std::string>& Resolver::packageAliases() {
  if (!aliases_) aliases_ = ctx_.Aliases();
  return *aliases_;
}

std::vector<std::string> Resolver::CanonicalSpecifiers(const std::string& importer,
                                                       const std::string& target_in) {
  std::string target = detail::stripSourceExt(target_in);
  std::vector<std::string> candidates;
  candidates.push_back(detail::aliasSpecifier(packageAliases(), target));
  if (!importer.empty()) {
    if (auto rel = fp::Rel(fp::Dir(importer), target)) {
      std::string r = *rel;
      if (r.empty() || r.front() != '.') r = "./" + r;
      candidates.push_back(r);
    }
  }
  candidates.push_back(target);
  std::vector<std::string> out;
  for (auto& c : candidates)
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

namespace {

constexpr std::string_view kModuleExts[] = {".ts", ".tsx", ".js", ".jsx", ".mjs",
                                            ".cjs", ".mts", ".cts", ".json"};

bool identChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.';
}

}  // namespace

std::pair<std::string, bool> Resolver::RewriteUnresolvedImports(
    const std::string& testFile, const std::string& code, const std::vector<std::string>& sources) {
  std::string testDir = fp::Dir(fp::Clean(testFile));
  auto resolves = [&](const std::string& spec) {
    std::string base = fp::Clean(fp::Join(testDir, spec));
    if (base == ".." || base::HasPrefix(base, "../")) return true;  // outside: not ours to fix
    if (FileExists(base)) return true;
    for (auto ext : kModuleExts) {
      if (FileExists(base + std::string(ext))) return true;
      if (FileExists(base + "/index" + std::string(ext))) return true;
    }
    return false;
  };
  std::string out;
  out.reserve(code.size());
  size_t last = 0;
  bool changed = false;
  for (auto [at, len] : detail::importSpecifiers(code)) {
    std::string spec = code.substr(at, len);
    if (!base::HasPrefix(spec, "./") && !base::HasPrefix(spec, "../")) continue;
    if (resolves(spec)) continue;
    std::string want = fp::Base(detail::stripSourceExt(spec));
    std::string replacement;
    for (const auto& src : sources) {
      std::string target = detail::stripSourceExt(fp::Clean(src));
      if (fp::Base(target) != want) continue;
      auto rel = fp::Rel(testDir, target);
      if (!rel) continue;
      replacement = *rel;
      if (replacement.empty() || replacement.front() != '.') replacement = "./" + replacement;
      break;
    }
    if (replacement.empty() || replacement == spec) continue;
    out.append(code, last, at - last);
    out += replacement;
    last = at + len;
    changed = true;
  }
  if (!changed) return {code, false};
  out.append(code, last, std::string::npos);
  return {out, true};
}

namespace detail {

std::vector<std::pair<size_t, size_t>> importSpecifiers(std::string_view code) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < code.size(); ++i) {
    char q = code[i];
    if (q != '\'' && q != '"') continue;
    size_t end = i + 1;
    while (end < code.size() && code[end] != q && code[end] != '\n') ++end;
    if (end >= code.size()) break;
    if (code[end] == '\n') {  // not a one-line string
      i = end;
      continue;
    }
    // The word before the string, skipping blanks and one "(".
    size_t j = i;
    while (j > 0 && (code[j - 1] == ' ' || code[j - 1] == '\t')) --j;
    bool call = j > 0 && code[j - 1] == '(';
    if (call) {
      --j;
      while (j > 0 && (code[j - 1] == ' ' || code[j - 1] == '\t')) --j;
    }
    size_t w = j;
    while (w > 0 && identChar(code[w - 1])) --w;
    std::string_view word = code.substr(w, j - w);
    bool isImport = word == "from" || word == "import";
    if (call) {
      isImport = word == "require" || word == "import" || word == "mock" ||
                 base::HasSuffix(word, ".mock") || base::HasSuffix(word, ".requireActual") ||
                 base::HasSuffix(word, ".importActual");
    }
    if (isImport) out.emplace_back(i + 1, end - i - 1);
    i = end;
  }
  return out;
}

std::string stripSourceExt(const std::string& path) {
  static const std::vector<std::string> exts = treesitterlang::ImportExtensions();
  std::string lower = base::ToLower(path);
  for (const auto& e : exts)
    if (base::HasSuffix(lower, e)) return path.substr(0, path.size() - e.size());
  return path;
}

std::string aliasSpecifier(const std::map<std::string, std::string>& aliases,
                           const std::string& target) {
  const std::string* best_key = nullptr;
  std::string best_rest;
  size_t best_len = 0;
  for (const auto& [key, folder] : aliases) {  // ascending byte order
    std::string t = fp::Clean(folder);
    std::string rest;
    size_t len;
    if (t == ".") {
      rest = target;
      len = 0;
    } else if (target == t) {
      len = t.size();
    } else if (base::HasPrefix(target, t + "/")) {
      rest = target.substr(t.size() + 1);
      len = t.size();
    } else {
      continue;
    }
    if (best_key == nullptr || len > best_len) {
      best_key = &key;
      best_rest = std::move(rest);
      best_len = len;
    }
  }
  if (best_key == nullptr) return "";
  return std::string(base::TrimSuffix(*best_key, "*")) + best_rest;
}

}  // namespace detail

}  // namespace tessivane::moduleresolve
