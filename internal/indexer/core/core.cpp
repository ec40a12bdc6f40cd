#include "internal/indexer/core/core.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/core/codec.h"

namespace tessivane::indexer::core {

namespace {

std::shared_mutex g_hook_mu;
TreeSitterParseFunc g_parse_with_treesitter;
std::atomic<uint64_t> g_treesitter_parse_calls{0};

}  // namespace

base::OrderedJson ToJSON(const ParseDefect& d) {
  return base::Obj()
      .Field("kind", d.Kind)
      .Field("startByte", d.StartByte)
      .Field("endByte", d.EndByte)
      .Field("lineStart", d.LineStart)
      .Field("lineEnd", d.LineEnd)
      .FieldOmitEmpty("witness", d.Witness)
      .Build();
}

base::OrderedJson ToJSON(const ModuleRecord& m) {
  return base::Obj()
      .Field("id", m.ID)
      .Field("name", m.Name)
      .Field("displayName", m.DisplayName)
      .Field("path", m.Path)
      .Field("fileCount", m.FileCount)
      .Field("symbolCount", m.SymbolCount)
      .Build();
}

base::OrderedJson ToJSON(const SymbolRecord& s) {
  base::Obj o;
  o.Field("symbolId", s.SymbolID)
      .Field("moduleId", s.ModuleID)
      .FieldOmitEmpty("parentSymbolId", s.ParentSymbolID)
      .Field("name", s.Name)
      .Field("kind", s.Kind)
      .Field("exported", s.Exported)
      .FieldOmitEmpty("isDefaultExport", s.IsDefaultExport)
      .FieldOmitEmpty("nodeKind", s.NodeKind)
      .FieldOmitEmpty("logicKind", s.LogicKind)
      .FieldOmitEmpty("systemKind", s.SystemKind)
      .Field("language", s.Language)
      .Field("filePath", s.FilePath)
      .Field("fileUri", s.FileURI)
      .Field("lineStart", s.LineStart)
      .Field("lineEnd", s.LineEnd)
      .FieldOmitEmpty("columnStart", s.ColumnStart)
      .FieldOmitEmpty("columnEnd", s.ColumnEnd)
      .Field("signature", s.Signature);
  if (s.Facts) o.Field("facts", ::tessivane::core::ToJson(*s.Facts));
  o.FieldOmitEmpty("effects", s.Effects)
      .FieldOmitEmpty("pure", s.Pure)
      .Field("sourceSnippet", s.SourceSnippet)
      .Field("sourceFingerprint", s.SourceFingerprint);
  if (s.ParseDefect) o.Field("parseDefect", ToJSON(*s.ParseDefect));
  return std::move(o).Build();
}

bool Extracted(std::string_view status) {
  return status == "success" || status == "recovered" || status == "no-symbols";
}

void RegisterTreeSitterParser(TreeSitterParseFunc parse) {
  TreeSitterParseFunc hook = [parse = std::move(parse)](const ParseInput& in) {
    TreeSitterParseResult r = parse(in);
    if (Extracted(r.Status)) return r;
    return TreeSitterParseResult{{}, {}, r.Status};
  };
  std::unique_lock lock(g_hook_mu);
  g_parse_with_treesitter = std::move(hook);
}

TreeSitterParseResult treesitterParse(const ParseInput& input) {
  TreeSitterParseFunc hook;
  {
    std::shared_lock lock(g_hook_mu);
    hook = g_parse_with_treesitter;
  }
  if (!hook) return {{}, {}, "unavailable"};
  g_treesitter_parse_calls.fetch_add(1);
  return hook(input);
}

uint64_t TreeSitterParseCalls() {
  return g_treesitter_parse_calls.load();
}

std::string ModuleNameFromPath(std::string_view path) {
  auto parts = base::Split(path, "/");
  if (parts.size() <= 1) return "root";
  parts.pop_back();
  return base::Join(parts, "/");
}

std::string ModuleDisplayName(std::string_view name) {
  if (name == "root") return "Root";
  auto parts = base::Split(name, "/");
  if (parts.size() > 2)
    return std::string(parts[parts.size() - 2]) + "/" + std::string(parts.back());
  return std::string(name);
}

sourcelang::ID LanguageFromPath(std::string_view path) {
  return sourcelang::FromPath(path);
}

bool IsStaticAnalysisPath(std::string_view path) {
  return sourcelang::IsStaticAnalysisPath(path);
}

LineIndex NewLineIndex(std::string_view text) {
  LineIndex idx;
  idx.Starts.push_back(0);
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') idx.Starts.push_back(static_cast<int64_t>(i) + 1);
  return idx;
}

int64_t LineIndex::LineAt(int64_t offset) const {
  if (Starts.empty() || offset <= 0) return 1;
  return std::upper_bound(Starts.begin(), Starts.end(), offset) - Starts.begin();
}

int64_t LineFromIndex(std::string_view text, int64_t offset) {
  offset = std::clamp<int64_t>(offset, 0, static_cast<int64_t>(text.size()));
  return 1 + std::count(text.begin(), text.begin() + offset, '\n');
}

std::string NormalizeContent(std::string_view text) {
  std::string s = base::ReplaceAll(text, "\r\n", "\n");
  // Spaces and tabs that end a line.
  std::string out;
  out.reserve(s.size());
  size_t pending = 0;  // start in `out` of the current run of spaces and tabs
  bool in_run = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!in_run) pending = out.size();
      in_run = true;
      out += c;
      continue;
    }
    if (c == '\n' && in_run) out.resize(pending);
    in_run = false;
    out += c;
  }
  if (in_run) out.resize(pending);
  // Runs of three or more newlines become two.
  std::string squeezed;
  squeezed.reserve(out.size());
  size_t newlines = 0;
  for (char c : out) {
    if (c == '\n') {
      if (++newlines > 2) continue;
    } else {
      newlines = 0;
    }
    squeezed += c;
  }
  return std::string(base::TrimSpace(squeezed));
}

std::string NormalizeRelativePathForAddress(std::string_view path) {
  std::string p = base::ReplaceAll(base::TrimSpace(path), "\\", "/");
  std::string_view v = p;
  while (base::HasPrefix(v, "./")) v.remove_prefix(2);
  return std::string(v);
}

std::string NormalizeSignatureForAddress(std::string_view signature) {
  std::string_view s = base::TrimSpace(signature);
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string BuildCanonicalAddressLine(std::string_view language, std::string_view path,
                                      std::string_view kind, std::string_view name,
                                      std::string_view signature) {
  std::string out = "tessivane-addr-v1|";
  out += language;
  out += "|" + NormalizeRelativePathForAddress(path) + "|";
  out += kind;
  out += "|";
  out += name;
  out += "|" + NormalizeSignatureForAddress(signature);
  return out;
}

std::string ComputeStableSrcID(std::string_view address_line) {
  return FingerprintStableSrcID(address_line);
}

std::string ComputeStableSrcIDFromParts(std::string_view language, std::string_view path,
                                        std::string_view kind, std::string_view name,
                                        std::string_view signature) {
  return ComputeStableSrcID(BuildCanonicalAddressLine(language, path, kind, name, signature));
}

std::string FingerprintStableSrcID(std::string_view text) {
  return detail::prefixedBase36("src", text, 12);
}

std::string FingerprintSourceSnippet(std::string_view text) {
  return detail::prefixedBase36("src", text, 12);
}

std::string SHA256Utf8(std::string_view text) {
  return "sha256:" + base::Sha256Hex(text);
}

namespace detail {

std::string prefixedBase36(std::string_view prefix, std::string_view text, size_t count) {
  base::Sha256Digest digest = base::Sha256(text);
  std::string digits = base::Base36(std::span<const uint8_t>(digest.data(), digest.size()));
  if (digits.size() > count) digits.resize(count);
  return std::string(prefix) + ":" + digits;
}

}  // namespace detail

}  // namespace tessivane::indexer::core
