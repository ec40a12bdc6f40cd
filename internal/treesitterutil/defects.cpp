#include <algorithm>

#include "internal/base/strings.h"
#include "internal/treesitterutil/treesitterutil.h"

namespace tessivane::treesitterutil {

namespace {

constexpr size_t kWitnessBytes = 200;
constexpr std::string_view kMarkers[] = {"<<<<<<<", "=======", ">>>>>>>", "|||||||"};

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The marker a line is, or "" (trailing carriage returns are ignored).
std::string_view markerKind(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (std::string_view m : kMarkers) {
    if (!base::HasPrefix(line, m)) continue;
    if (line.size() == m.size() || line[m.size()] == ' ') return m;
    return {};
  }
  return {};
}

ParseDefect defectFromNode(Node n, std::string_view source) {
  int64_t end = std::min<int64_t>(n.EndByte(), static_cast<int64_t>(source.size()));
  int64_t start = std::min<int64_t>(n.StartByte(), end);
  ParseDefect d;
  d.Kind = std::string(kDefectSyntax);
  d.StartByte = start;
  d.EndByte = end;
  d.LineStart = static_cast<int64_t>(n.Start().row) + 1;
  d.LineEnd = static_cast<int64_t>(n.End().row) + 1;
  d.Witness = detail::excerpt(trimLineEnd(source.substr(start, end - start)));
  return d;
}

}  // namespace

namespace detail {

std::string excerpt(std::string_view text) {
  return std::string(base::TruncateBytes(text, kWitnessBytes));
}

int64_t lineNumberAt(std::string_view source, int64_t offset) {
  offset = std::clamp<int64_t>(offset, 0, static_cast<int64_t>(source.size()));
  return 1 + std::count(source.begin(), source.begin() + offset, '\n');
}

}  // namespace detail

std::vector<ParseDefect> CollectParseDefects(Node root, std::string_view source) {
  std::vector<ParseDefect> out;
  if (root.IsNull() || !root.HasError()) return out;
  // Explicit stack: each frame is a node whose children are being visited, the next child and the
  // number of regions collected before it was entered.
  struct Frame {
    Node node;
    uint32_t next;
    size_t before;
  };
  std::vector<Frame> stack;
  auto enter = [&](Node n) {
    if (n.IsNull() || !n.HasError()) return;
    if (n.Type() == "ERROR" || ts_node_is_missing(n.raw())) {
      out.push_back(defectFromNode(n, source));
      return;
    }
    stack.push_back({n, 0, out.size()});
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.node.ChildCount()) {
      Node child = f.node.Child(f.next++);
      enter(child);
      continue;
    }
    if (out.size() == f.before) out.push_back(defectFromNode(f.node, source));
    stack.pop_back();
  }
  return out;
}

ConflictMarker ConflictMarkerLine(std::string_view text) {
  ConflictMarker first;
  bool other_than_separator = false;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view kind = markerKind(line);
    if (!kind.empty()) {
      if (!first.Found) {
        first.Found = true;
        first.Line = detail::excerpt(trimLineEnd(line));
        first.Offset = pos;
      }
      if (kind != "=======") other_than_separator = true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!first.Found || !other_than_separator) return {};
  return first;
}

ParseDefect ClassifyParseDefect(const ParseDefect& defect, std::string_view source, int64_t start,
                                int64_t end) {
  end = std::clamp<int64_t>(end, 0, static_cast<int64_t>(source.size()));
  start = std::clamp<int64_t>(start, 0, end);
  ConflictMarker m = ConflictMarkerLine(source.substr(start, end - start));
  if (!m.Found) return defect;
  int64_t at = start + static_cast<int64_t>(m.Offset);
  int64_t line = detail::lineNumberAt(source, at);
  ParseDefect d;
  d.Kind = std::string(kDefectConflictMarker);
  d.StartByte = at;
  d.EndByte = at + static_cast<int64_t>(m.Line.size());
  d.LineStart = d.LineEnd = line;
  d.Witness = m.Line;
  return d;
}

}  // namespace tessivane::treesitterutil
