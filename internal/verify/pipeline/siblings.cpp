#include "internal/verify/pipeline/siblings.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/strings.h"

namespace tessivane::verify::pipeline {
namespace {

bool neverShared(std::string_view n) {
  static const std::set<std::string, std::less<>> names = {
      "cls",   "ctx",   "ref",    "self",     "args",     "this",
      "props", "style", "kwargs", "children", "className"};
  return n.size() < 2 || names.contains(n) || base::HasPrefix(n, "*") || base::HasPrefix(n, "...");
}

bool wordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

struct cand {
  int j = 0;
  int rarity = 0;
  int64_t dist = 0;
  std::vector<std::string> params;
};

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view l : base::Split(s, "\n")) out.emplace_back(l);
  return out;
}

}  // namespace

int signatureEnd(const std::vector<std::string>& lines) {
  size_t i = 0;
  while (i < lines.size() && base::HasPrefix(base::TrimSpace(lines[i]), "@")) ++i;
  int depth = 0;
  bool seen = false;
  for (; i < lines.size(); ++i) {
    for (char c : lines[i]) {
      if (c == '(') {
        ++depth;
        seen = true;
      } else if (c == ')') {
        --depth;
        if (seen && depth == 0) return static_cast<int>(i);
      }
    }
  }
  return -1;
}

bool readsName(std::string_view line, std::string_view name) {
  if (name.empty()) return false;
  for (size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
    if (at > 0) {
      unsigned char before = static_cast<unsigned char>(line[at - 1]);
      if (wordByte(before) || before == '.') continue;
    }
    size_t end = at + name.size();
    if (end < line.size() && wordByte(static_cast<unsigned char>(line[end]))) continue;
    size_t k = end;
    while (k < line.size() && line[k] == ' ') ++k;
    if (k < line.size() && line[k] == '=' &&
        !(k + 1 < line.size() && (line[k + 1] == '=' || line[k + 1] == '>'))) {
      std::string_view head = base::TrimRight(line.substr(0, at), " ");
      if (!head.empty() && (head.back() == '(' || head.back() == ',')) continue;
    }
    return true;
  }
  return false;
}

std::vector<std::string> dedent(std::vector<std::string> lines) {
  size_t common = std::string::npos;
  for (const std::string& l : lines) {
    if (base::TrimSpace(l).empty()) continue;
    size_t n = 0;
    while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
    common = std::min(common, n);
  }
  if (common == std::string::npos || common == 0) return lines;
  for (std::string& l : lines)
    if (l.size() >= common) l.erase(0, common);
  return lines;
}

std::vector<oracle::Sibling> siblingsOf(const graph::Graph* g,
                                        const std::vector<std::string>& bodies, int index) {
  if (!g || index < 0 || static_cast<size_t>(index) >= g->Symbols.size() ||
      static_cast<size_t>(index) >= bodies.size())
    return {};
  const parse::Symbol& self = *g->Symbols[index];
  std::map<std::string, size_t, std::less<>> position;
  for (const std::string& p : self.Params)
    if (!neverShared(p) && !position.contains(p)) position.emplace(p, position.size());
  if (position.empty()) return {};

  std::map<std::string, std::vector<int>, std::less<>> byName;
  std::vector<std::string> nameOrder;
  for (int j : g->FileSymbols(self.File)) {
    if (j == index || static_cast<size_t>(j) >= bodies.size()) continue;
    const parse::Symbol& s = *g->Symbols[j];
    bool identical = s.StartByte == self.StartByte && s.EndByte == self.EndByte;
    if (!identical) {
      if (self.EndByte > self.StartByte && s.StartByte >= self.StartByte &&
          s.EndByte <= self.EndByte)
        continue;
      if (s.EndByte > s.StartByte && self.StartByte >= s.StartByte && self.EndByte <= s.EndByte)
        continue;
    }
    std::set<std::string, std::less<>> seen;
    for (const std::string& p : s.Params) {
      if (!position.contains(p) || !seen.insert(p).second) continue;
      auto [it, fresh] = byName.try_emplace(p);
      if (fresh) nameOrder.push_back(p);
      it->second.push_back(j);
    }
  }
  std::map<int, cand> cands;
  for (const std::string& name : nameOrder) {
    const std::vector<int>& syms = byName[name];
    if (syms.size() > 6) continue;
    int rarity = static_cast<int>(syms.size());
    for (int j : syms) {
      auto [it, fresh] = cands.try_emplace(j);
      cand& c = it->second;
      if (fresh) {
        c.j = j;
        c.rarity = rarity;
        c.dist = std::abs(g->Symbols[j]->StartByte - self.StartByte);
      } else {
        c.rarity = std::min(c.rarity, rarity);
      }
      c.params.push_back(name);
    }
  }
  std::vector<cand> ordered;
  for (auto& [j, c] : cands) {
    std::sort(c.params.begin(), c.params.end(), [&](const std::string& a, const std::string& b) {
      return position[a] < position[b];
    });
    ordered.push_back(std::move(c));
  }
  std::sort(ordered.begin(), ordered.end(), [](const cand& a, const cand& b) {
    if (a.rarity != b.rarity) return a.rarity < b.rarity;
    if (a.dist != b.dist) return a.dist < b.dist;
    return a.j < b.j;
  });

  std::vector<oracle::Sibling> out;
  for (const cand& c : ordered) {
    if (out.size() == 3) break;
    std::vector<std::string> lines = splitLines(bodies[c.j]);
    int end = signatureEnd(lines);
    if (end < 0) continue;
    std::vector<std::string> selected;
    for (size_t i = static_cast<size_t>(end) + 1; i < lines.size() && selected.size() < 2; ++i) {
      std::string_view t = base::TrimSpace(lines[i]);
      if (t.empty() || base::HasPrefix(t, "#") || base::HasPrefix(t, "//") ||
          base::HasPrefix(t, "*") || base::HasPrefix(t, "/*"))
        continue;
      bool reads = false;
      for (const std::string& p : c.params)
        if (readsName(t, p)) {
          reads = true;
          break;
        }
      if (!reads) continue;
      std::string kept(t);
      if (kept.size() > 160) kept = std::string(base::TruncateBytes(kept, 160)) + "…";
      selected.push_back(std::move(kept));
    }
    if (selected.empty()) continue;
    size_t first = 0;
    while (first < static_cast<size_t>(end) && base::HasPrefix(base::TrimSpace(lines[first]), "@"))
      ++first;
    std::vector<std::string> sig = dedent(std::vector<std::string>(
        lines.begin() + static_cast<long>(first), lines.begin() + end + 1));
    if (sig.size() >= 5) {
      sig.resize(3);
      sig.push_back("…");
    }
    out.push_back({g->Symbols[c.j]->QualifiedName, c.params, base::Join(sig, "\n"), selected});
  }
  return out;
}

}  // namespace tessivane::verify::pipeline
