#include "internal/verify/member_type.h"

#include <re2/re2.h>

#include <algorithm>
#include <numeric>

#include "internal/base/strings.h"

namespace tessivane::verify {

namespace {

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

const RE2& MemberModifiers() {
  static const RE2* re = new RE2(
      R"(^(?:(?:public|private|protected|readonly|static|declare|override|abstract|export|final|var|let|const|val|lateinit|open|internal|volatile|transient|pub(?:\([^)]*\))?)\s+)+)");
  return *re;
}
const RE2& JavaModifiers() {
  static const RE2* re = new RE2(
      R"(\b(?:public|private|protected|static|final|transient|abstract|readonly|override|open|internal|inline|constexpr|mutable|extern|register)\s+)");
  return *re;
}
const RE2& CMember() {
  static const RE2* re = new RE2(
      R"(^((?:(?:const|unsigned|signed|struct|enum|union|volatile)\s+)*[A-Za-z_][\w:<>,\s]*?)\s*(\*+|&)?\s*([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*(?:=[^;]*)?;\s*(?://.*)?$)");
  return *re;
}
const RE2& TsMember() {
  static const RE2* re =
      new RE2(R"(^(?:self\.)?([A-Za-z_$][\w$]*)\s*(\?)?\s*:\s*([^=;]+?)\s*(?:=.*)?[;,]?$)");
  return *re;
}
const RE2& GoMember() {
  static const RE2* re = new RE2(
      R"(^([A-Za-z_][\w]*(?:\s*,\s*[A-Za-z_][\w]*)*)\s+([^\s`]+)\s*(?:`.*`)?\s*(?://.*)?$)");
  return *re;
}

std::string cleanMemberType(std::string_view t) {
  t = base::TrimSpace(t);
  while (!t.empty() && (t.back() == ';' || t.back() == ',')) t.remove_suffix(1);
  return std::string(base::TrimSpace(t));
}

bool nullishType(std::string_view type) {
  std::string lower = base::ToLower(type);
  for (std::string_view part : base::Split(lower, "|")) {
    part = base::TrimSpace(part);
    if (part == "none" || part == "null" || part == "undefined") return true;
  }
  return StartsWith(type, "Optional[") || StartsWith(type, "Option<") || EndsWith(type, "?") ||
         StartsWith(type, "*");
}

std::optional<MemberTypeResult> tupleStructMember(std::string_view decl, std::string_view member) {
  std::string_view line = base::TrimSpace(decl.substr(0, decl.find('\n')));
  if (!(StartsWith(line, "pub struct ") || StartsWith(line, "struct ") ||
        StartsWith(line, "pub(crate) struct ")))
    return std::nullopt;
  size_t open = line.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  int depth = 0;
  size_t field_start = open + 1;
  for (size_t i = open; i < line.size(); ++i) {
    char c = line[i];
    if (c == '(' || c == '<' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '>' || c == ']') {
      --depth;
      if (depth == 0) {
        fields.push_back(line.substr(field_start, i - field_start));
        break;
      }
    } else if (c == ',' && depth == 1) {
      fields.push_back(line.substr(field_start, i - field_start));
      field_start = i + 1;
    }
  }
  size_t index = 0;
  for (char c : member) {
    index = index * 10 + static_cast<size_t>(c - '0');
    if (index > fields.size()) return std::nullopt;
  }
  if (index >= fields.size()) return std::nullopt;
  std::string_view f = base::TrimSpace(fields[index]);
  if (StartsWith(f, "pub(crate)")) f.remove_prefix(10);
  if (StartsWith(f, "pub")) f.remove_prefix(3);
  f = base::TrimSpace(f);
  if (f.empty()) return std::nullopt;
  return MemberTypeResult{std::string(f), StartsWith(f, "Option<") ? "true" : "false"};
}

}  // namespace

std::optional<MemberTypeResult> MemberType(std::string_view decl, std::string_view member) {
  if (member.empty()) return std::nullopt;
  if (std::all_of(member.begin(), member.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (auto r = tupleStructMember(decl, member)) return r;
  }
  for (std::string_view raw : base::Split(decl, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || StartsWith(line, "//") || StartsWith(line, "#") || StartsWith(line, "*"))
      continue;
    std::string stripped(line);
    RE2::Replace(&stripped, MemberModifiers(), "");

    std::string name, question, type;
    if (RE2::FullMatch(stripped, TsMember(), &name, &question, &type) && name == member) {
      std::string t = cleanMemberType(type);
      if (t.empty()) continue;
      return MemberTypeResult{t, question == "?" || nullishType(t) ? "true" : "false"};
    }
    std::string words, marks;
    if (RE2::FullMatch(line, CMember(), &words, &marks, &name) && name == member) {
      std::string w = words + " ";
      RE2::GlobalReplace(&w, JavaModifiers(), "");
      std::string collapsed;
      for (std::string_view part : base::Fields(w)) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += part;
      }
      std::string t = cleanMemberType(collapsed + marks);
      if (t.empty() || t == "return" || t == "case") continue;
      return MemberTypeResult{t, !marks.empty() && marks[0] == '*' ? "true" : "false"};
    }
    std::string names, gotype;
    if (RE2::FullMatch(stripped, GoMember(), &names, &gotype)) {
      for (std::string_view n : base::Split(names, ",")) {
        if (base::TrimSpace(n) != member) continue;
        std::string t = cleanMemberType(gotype);
        if (t.empty()) break;
        return MemberTypeResult{t, StartsWith(t, "*") ? "true" : "false"};
      }
    }
  }
  return std::nullopt;
}

std::string BoundDeclLines(std::string_view text, int64_t budget) {
  if (static_cast<int64_t>(text.size()) <= budget) return std::string(text);
  std::vector<std::string_view> lines = base::Split(text, "\n");
  int64_t room = budget - 31;
  size_t kept = 0;
  int64_t used = 0;
  while (kept < lines.size() && used + static_cast<int64_t>(lines[kept].size()) + 1 <= room) {
    used += static_cast<int64_t>(lines[kept].size()) + 1;
    ++kept;
  }
  if (kept == 0) kept = 1;
  if (kept >= lines.size()) return std::string(text);
  std::string out;
  for (size_t i = 0; i < kept; ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  out += "\n\xe2\x80\xa6 (" + std::to_string(lines.size() - kept) + " more lines omitted)";
  return out;
}

std::vector<TypeSpec> BoundTypeSpecs(const std::vector<TypeSpec>& specs, int64_t budget) {
  int64_t sum = 0;
  for (const auto& s : specs) sum += static_cast<int64_t>(s.Body.size());
  if (specs.empty() || budget < 1 || budget >= sum) return specs;
  std::vector<size_t> order(specs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return specs[a].Body.size() < specs[b].Body.size(); });
  std::vector<TypeSpec> out = specs;
  int64_t remaining = budget;
  for (size_t k = 0; k < order.size(); ++k) {
    TypeSpec& s = out[order[k]];
    int64_t left = static_cast<int64_t>(order.size() - k);
    // Go's integer division truncates toward zero, as C++'s does.
    int64_t share = remaining / left;
    if (static_cast<int64_t>(s.Body.size()) > share) s.Body = BoundDeclLines(s.Body, share);
    remaining -= static_cast<int64_t>(s.Body.size());
  }
  return out;
}

}  // namespace tessivane::verify
