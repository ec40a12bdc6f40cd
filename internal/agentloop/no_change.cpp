#include "internal/agentloop/no_change.h"

#include <cstdio>
#include <memory>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr size_t kMaxReplyLine = 1 << 20;
constexpr size_t kMaxFileLine = 4 << 20;
constexpr size_t kMaxCitations = 24;

// Strips list decoration ("-", "*", "•", blanks) and every "**".
std::string decorationStripped(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  while (!t.empty()) {
    if (t[0] == '-' || t[0] == '*' || t[0] == ' ' || t[0] == '\t') {
      t.remove_prefix(1);
    } else if (t.starts_with("\u2022")) {
      t.remove_prefix(3);
    } else {
      break;
    }
  }
  return base::ReplaceAll(t, "**", "");
}

bool wholePositive(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return false;
  out = v;
  return true;
}

}  // namespace

std::optional<std::string> cutPrefixFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size() || !base::EqualFold(text.substr(0, prefix.size()), prefix))
    return std::nullopt;
  return std::string(base::TrimSpace(text.substr(prefix.size())));
}

std::optional<noChangeCitation> parseNoChangeCitation(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  std::string_view loc = t, why;
  for (std::string_view sep : {" \u2014 ", " - ", " \u2013 ", ": "}) {
    const size_t i = t.find(sep);
    if (i == std::string_view::npos || i == 0) continue;
    loc = base::TrimSpace(t.substr(0, i));
    why = base::TrimSpace(t.substr(i + sep.size()));
    break;
  }
  const size_t colon = loc.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == loc.size()) return std::nullopt;
  noChangeCitation c;
  if (!wholePositive(base::TrimSpace(loc.substr(colon + 1)), c.Line)) return std::nullopt;
  c.Path = std::string(base::Trim(base::TrimSpace(loc.substr(0, colon)), "`\"'"));
  if (c.Path.empty()) return std::nullopt;
  c.Why = std::string(why);
  return c;
}

noChangeAttestation parseNoChangeAttestation(std::string_view reply) {
  noChangeAttestation out;
  if (base::ToUpper(reply).find("NO CHANGE REQUIRED") == std::string::npos) return out;
  for (std::string_view line : base::Split(reply, "\n")) {
    if (line.size() > kMaxReplyLine) break;
    auto rest = cutPrefixFold(decorationStripped(line), "SATISFIED-BY:");
    if (!rest) continue;
    if (auto c = parseNoChangeCitation(*rest)) {
      out.Citations.push_back(std::move(*c));
      if (out.Citations.size() >= kMaxCitations) break;
    }
  }
  out.Text = std::string(base::TrimSpace(reply));
  out.OK = !out.Citations.empty();
  return out;
}

std::string normalizeCitationPath(std::string_view path) {
  std::string p(base::TrimSpace(base::Trim(base::TrimSpace(path), "`\"'")));
  if (p.starts_with("./")) p.erase(0, 2);
  if (p.empty() || p.starts_with("/") || p.find("..") != std::string::npos) return "";
  return p;
}

base::Result<int> countFileLines(std::string_view path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(std::string(path).c_str(), "rb"),
                                          &std::fclose);
  if (!f) return base::Fail(base::PathError("open", path, errno));
  int lines = 0;
  size_t current = 0;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ++lines;
        current = 0;
      } else if (++current > kMaxFileLine) {
        return base::Fail("bufio.Scanner: token too long");
      }
    }
  }
  if (std::ferror(f.get())) return base::Fail(base::PathError("read", path, EIO));
  if (current > 0) ++lines;
  return lines;
}

base::Status verifyNoChangeAttestation(std::string_view workspace,
                                       const std::vector<std::string>& approved,
                                       const std::vector<noChangeCitation>& citations) {
  if (base::TrimSpace(workspace).empty())
    return base::Fail("no workspace to resolve citations against");
  if (citations.empty()) return base::Fail("no SATISFIED-BY: citation");
  std::set<std::string> scope;
  for (const auto& a : approved)
    if (auto n = normalizeCitationPath(a); !n.empty()) scope.insert(n);
  for (const auto& c : citations) {
    const std::string p = normalizeCitationPath(c.Path);
    if (p.empty()) return base::Fail("citation " + base::Quote(c.Path) + " has no usable path");
    if (!scope.empty() && !scope.contains(p))
      return base::Fail("citation " + p + " is outside this task's approved file scope");
    auto count = countFileLines(base::filepath::Join(std::string(workspace), p));
    if (!count) return base::Fail(base::Wrap(count.error(), "citation " + p + " does not resolve"));
    if (c.Line > *count)
      return base::Fail("citation " + p + ":" + std::to_string(c.Line) +
                        " names a line past the end of the file (" + std::to_string(*count) +
                        " lines)");
  }
  return base::Ok();
}

}  // namespace tessivane::agentloop
