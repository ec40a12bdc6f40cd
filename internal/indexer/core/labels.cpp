// Display labels of files and their modules, with the labels of test folders and of app-router
// page files.
#include <array>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/indexer/core/core.h"

namespace tessivane::indexer::core {

namespace {

std::string normalizeLabelPath(std::string_view path) {
  return base::ReplaceAll(base::TrimSpace(path), "\\", "/");
}

std::string titleise(std::string_view segment) {
  std::string spaced;
  char prev = 0;
  for (char c : segment) {
    if (c == ' ' || c == '-' || c == '_') {
      if (!spaced.empty() && spaced.back() != ' ') spaced += ' ';
    } else {
      if (c >= 'A' && c <= 'Z' && prev >= 'a' && prev <= 'z') spaced += ' ';
      spaced += c;
    }
    prev = c;
  }
  std::vector<std::string> words;
  for (auto w : base::Fields(spaced)) {
    auto [r, n] = base::DecodeRune(w);
    std::string word;
    if (r != base::kRuneError) {
      base::AppendRune(word, base::ToUpperRune(r));
      word += w.substr(n);
    } else {
      word = std::string(w);
    }
    words.push_back(std::move(word));
  }
  return base::Join(words, " ");
}

std::string testStem(std::string_view part) {
  std::string s(part);
  if (size_t dot = s.rfind('.'); dot != std::string::npos && dot != 0) {
    static constexpr std::array<std::string_view, 8> kScriptExts = {".js",  ".ts",  ".mjs", ".mts",
                                                                    ".tsx", ".cjs", ".cts", ".jsx"};
    std::string ext = base::ToLower(std::string_view(s).substr(dot));
    for (auto e : kScriptExts)
      if (ext == e) {
        s.resize(dot);
        break;
      }
  }
  std::string lower = base::ToLower(s);
  for (std::string_view ending : {".test", ".spec", "-test", "-spec", "_test", "_spec"}) {
    if (base::HasSuffix(lower, ending)) {
      s.resize(s.size() - ending.size());
      break;
    }
  }
  return std::string(base::TrimSpace(s));
}

std::optional<std::string> testLabel(std::string_view path) {
  std::string p = normalizeLabelPath(path);
  auto parts = base::Split(p, "/");
  size_t at = parts.size();
  for (size_t i = parts.size(); i-- > 0;)
    if (base::EqualFold(parts[i], "__tests__")) {
      at = i;
      break;
    }
  if (at == parts.size() || at + 1 == parts.size()) return std::nullopt;
  std::string stem = testStem(parts.back());
  if (stem.empty()) return std::nullopt;
  if (base::EqualFold(stem, "page")) {
    if (at > 0) {
      std::string t = titleise(parts[at - 1]);
      if (!t.empty()) return t + " Page Tests";
    }
    return "Page Tests";
  }
  std::string t = titleise(stem);
  if (t.empty()) return std::nullopt;
  if (base::HasSuffix(t, " Test")) return t + "s";
  if (base::HasSuffix(t, " Tests")) return t;
  return t + " Tests";
}

std::optional<std::string> routeLabel(std::string_view path) {
  std::string p = base::ToLower(normalizeLabelPath(path));
  std::string_view v = p;
  if (base::HasPrefix(v, "src/app/")) v.remove_prefix(8);
  if (base::HasPrefix(v, "app/")) v.remove_prefix(4);
  size_t slash = v.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> kept;
  for (auto part : base::Split(v.substr(0, slash), "/")) {
    part = base::TrimSpace(part);
    if (part.empty() || (part.front() == '(' && part.back() == ')')) continue;
    kept.push_back(part);
  }
  if (kept.empty()) return std::nullopt;
  auto dynamic = [](std::string_view s) { return s.front() == '[' && s.back() == ']'; };
  if (!dynamic(kept.back())) return titleise(kept.back()) + " Page";
  if (kept.size() == 1) return "Detail Page";
  return titleise(kept[kept.size() - 2]) + " Detail";
}

}  // namespace

bool IsNextAppRouterPageFile(std::string_view path) {
  std::string p = base::ToLower(normalizeLabelPath(path));
  bool page = false;
  for (std::string_view end : {"/page.tsx", "/page.ts", "/page.jsx", "/page.js"})
    page = page || base::HasSuffix(p, end);
  return page && (base::HasPrefix(p, "app/") || base::HasPrefix(p, "src/app/"));
}

bool IsNextAppRouterHomePage(std::string_view path) {
  std::string p = base::ToLower(normalizeLabelPath(path));
  for (std::string_view home :
       {"app/page.js", "app/page.ts", "app/page.jsx", "app/page.tsx", "src/app/page.js",
        "src/app/page.ts", "src/app/page.jsx", "src/app/page.tsx"})
    if (p == home) return true;
  return false;
}

std::string FileDisplayLabel(std::string_view path) {
  if (auto t = testLabel(path)) return *t;
  if (IsNextAppRouterHomePage(path)) return "Home Page";
  if (IsNextAppRouterPageFile(path)) {
    if (auto r = routeLabel(path); r && !r->empty()) return *r;
  }
  return ModuleDisplayName(ModuleNameFromPath(path));
}

}  // namespace tessivane::indexer::core
