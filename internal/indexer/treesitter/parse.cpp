// The per-file parse behind the indexer core's tree-sitter hook: grammar choice, a pool of
// parsers, records with stable ids, parents, snippets, fingerprints and parse defects, the file's
// semantic model, and each function's effects and purity taken from that model.
#include <mutex>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/indexer/treesitter/treesitter.h"
#include "internal/semantic/semantic.h"
#include "internal/treesitterlang/treesitterlang.h"
#include "internal/verify/astmirror/astmirror.h"

namespace tessivane::indexer::treesitter {
namespace detail {
namespace {

// Inputs above this size are not parsed (the core then uses its own fallback).
constexpr size_t kMaxParseBytes = 8 << 20;
// A parse that runs longer than this is stopped and counts as failed.
constexpr auto kParseTimeLimit = std::chrono::seconds(30);

class parserPool {
 public:
  TSParser* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        TSParser* p = idle_.back();
        idle_.pop_back();
        return p;
      }
    }
    return ts_parser_new();
  }
  void put(TSParser* p) {
    ts_parser_reset(p);
    std::lock_guard lock(mu_);
    idle_.push_back(p);
  }

 private:
  std::mutex mu_;
  std::vector<TSParser*> idle_;
};

parserPool& pool() {
  static parserPool* p = new parserPool();  // lives for the process
  return *p;
}

class parserLease {
 public:
  explicit parserLease(TSParser* p) : p_(p) {}
  parserLease(const parserLease&) = delete;
  parserLease& operator=(const parserLease&) = delete;
  ~parserLease() { release(); }
  TSParser* get() const { return p_; }
  void release() {
    if (p_) pool().put(p_);
    p_ = nullptr;
  }

 private:
  TSParser* p_;
};

std::unique_ptr<parserLease> borrowParser(const TSLanguage* grammar) {
  auto lease = std::make_unique<parserLease>(pool().take());
  if (lease->get()) ts_parser_set_language(lease->get(), grammar);
  return lease;
}

core::TreeSitterParseResult failed() { return {{}, {}, "failed"}; }

}  // namespace

std::pair<extractionLanguage, const TSLanguage*> grammarForPath(std::string_view path) {
  auto [d, ok] = treesitterlang::ForPath(path);
  if (!ok || !d.Grammar) return {langNone, nullptr};
  const TSLanguage* g = d.Grammar();
  if (!g) return {langNone, nullptr};
  if (d.SymbolAdapter == "go") return {langGo, g};
  if (d.SymbolAdapter == "python") return {langPython, g};
  if (d.SymbolAdapter == "javascript") {
    if (d.Dialect == "ts") return {langTypeScript, g};
    if (d.Dialect == "jsx" || d.Dialect == "tsx" || d.Dialect == "vue-sfc") return {langTSX, g};
    return {langJavaScript, g};
  }
  return {langGeneric, g};
}

// Everything outside <script> elements becomes blank (newlines kept), so offsets, rows and
// columns stay those of the file. Tag names match in any case; an unterminated script element
// contributes nothing.
std::string vueScriptOnlySource(std::string_view src) {
  std::string out(src.size(), ' ');
  for (size_t i = 0; i < src.size(); ++i)
    if (src[i] == '\n') out[i] = '\n';
  std::string lower(src);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  size_t pos = 0;
  for (;;) {
    size_t open = lower.find("<script", pos);
    if (open == std::string::npos) break;
    size_t gt = lower.find('>', open);
    if (gt == std::string::npos) break;
    size_t close = lower.find("</script", gt + 1);
    if (close == std::string::npos) break;
    std::copy(src.begin() + gt + 1, src.begin() + close, out.begin() + gt + 1);
    pos = close;
  }
  return out;
}

std::string slugifyModuleID(std::string_view module_name) {
  std::string lower = base::ToLower(module_name);
  std::string out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    auto [r, n] = base::DecodeRune(rest);
    if (n == 0) n = 1;
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9'))
      out += static_cast<char>(r);
    else
      out += '-';
    rest.remove_prefix(n);
  }
  return std::string(base::Trim(out, "-"));
}

std::optional<core::ParseDefect> ownedParseDefect(
    const std::vector<treesitterutil::ParseDefect>& regions, std::string_view src,
    int64_t start_byte, int64_t end_byte) {
  if (regions.empty() || end_byte <= start_byte) return std::nullopt;
  for (const auto& r : regions) {
    if (r.StartByte < start_byte || r.EndByte > end_byte) continue;
    treesitterutil::ParseDefect c =
        treesitterutil::ClassifyParseDefect(r, src, start_byte, end_byte);
    return core::ParseDefect{c.Kind, c.StartByte, c.EndByte, c.LineStart, c.LineEnd, c.Witness};
  }
  return std::nullopt;
}

bool isSemanticFunctionSymbol(std::string_view kind) {
  return kind == "method" || kind == "function" || kind == "ui-component";
}

const std::string& rawIdentityName(const rawSymbol& s) {
  return s.identityName.empty() ? s.name : s.identityName;
}

}  // namespace detail

using namespace detail;

core::TreeSitterParseResult ParseDetailed(const core::ParseInput& input) {
  const std::string& path = input.RelativePath;
  const std::string& text = input.Text;
  auto [lang, grammar] = grammarForPath(path);
  if (lang == langNone || !grammar) return failed();
  if (text.size() > kMaxParseBytes) return failed();
  std::string buffer = text;
  const treesitterlang::Descriptor descriptor = treesitterlang::ForPath(path).first;
  if (descriptor.Dialect == "vue-sfc")
    buffer = vueScriptOnlySource(buffer);

  auto lease = borrowParser(grammar);
  if (!lease->get()) return failed();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kParseTimeLimit);
  auto parsed = ts::Tree::ParseWith(lease->get(), grammar, buffer, &ctx);
  cancel();
  if (!parsed) return failed();
  const ts::Tree& tree = *parsed;
  ts::Node root = tree.Root();
  if (root.IsNull()) return failed();
  std::string_view src = tree.Source();

  bool has_error = root.HasError();
  std::vector<treesitterutil::ParseDefect> regions;
  if (has_error) regions = treesitterutil::CollectParseDefects(root, src);

  std::string module_name = core::ModuleNameFromPath(path);
  std::string module_id = slugifyModuleID(module_name);
  std::string display = core::FileDisplayLabel(path);
  std::string language = core::LanguageFromPath(path);

  std::vector<std::string_view> lines = base::Split(text, "\n");
  core::LineIndex index = core::NewLineIndex(text);
  const auto line_count = static_cast<int64_t>(lines.size());

  auto model = std::make_shared<::tessivane::core::SemanticFile>();
  {
    std::unique_ptr<astmirror::Node> mirror = astmirror::Build(root);
    *model = semantic::Build(path, src, mirror.get(), nullptr, descriptor);
  }

  std::vector<rawSymbol> raws = extractSymbols(root, src, lang, path);
  std::vector<std::string> imports = extractImports(root, src, lang);

  std::vector<core::SymbolRecord> records;
  records.reserve(raws.size());
  std::unordered_map<std::string, std::string> ids;
  ids.reserve(raws.size());
  std::vector<semantic::FunctionSymbol> functions;
  functions.reserve(raws.size());
  for (const rawSymbol& r : raws) {
    core::SymbolRecord rec;
    rec.LineStart = index.LineAt(r.startByte);
    int64_t end_line = std::max(index.LineAt(r.endByte), rec.LineStart);
    rec.LineEnd = std::min(end_line, line_count);
    std::string snippet;
    if (rec.LineStart - 1 < line_count) {
      for (int64_t l = rec.LineStart; l <= rec.LineEnd; ++l) {
        if (l > rec.LineStart) snippet += "\n";
        snippet += lines[static_cast<size_t>(l - 1)];
      }
    }
    const std::string& identity = rawIdentityName(r);
    rec.SourceFingerprint = core::FingerprintSourceSnippet(
        r.kind + "|" + identity + "|" + r.signature + "|" + core::NormalizeContent(snippet));
    rec.SymbolID = core::ComputeStableSrcIDFromParts(language, path, r.kind, identity,
                                                     r.signature);
    ids.try_emplace(identity, rec.SymbolID);
    rec.ParseDefect = ownedParseDefect(regions, src, r.startByte, r.endByte);
    rec.ModuleID = module_id;
    rec.Name = r.name;
    rec.Kind = r.kind;
    rec.Exported = r.exported;
    rec.IsDefaultExport = r.isDefaultExport;
    rec.Language = language;
    rec.FilePath = path;
    rec.FileURI = input.FileURI;
    rec.Signature = r.signature;
    rec.Facts = r.facts;
    rec.SourceSnippet = std::move(snippet);
    if (isSemanticFunctionSymbol(r.kind)) {
      semantic::FunctionSymbol fn{rec.SymbolID, r.startByte, r.endByte, std::nullopt};
      if (r.facts) fn.Facts = *r.facts;
      functions.push_back(std::move(fn));
    }
    records.push_back(std::move(rec));
  }
  for (size_t i = 0; i < raws.size(); ++i) {
    if (raws[i].parentIdentityName.empty()) continue;
    auto it = ids.find(raws[i].parentIdentityName);
    if (it != ids.end() && !it->second.empty() && it->second != records[i].SymbolID)
      records[i].ParentSymbolID = it->second;
  }

  semantic::BindFunctionSymbols(model.get(), functions);
  std::unordered_map<std::string_view, const ::tessivane::core::FunctionEnvironment*> envs;
  envs.reserve(model->Functions.size());
  for (const auto& env : model->Functions)
    if (!env.SymbolID.empty()) envs.insert_or_assign(env.SymbolID, &env);
  for (auto& rec : records) {
    auto it = envs.find(rec.SymbolID);
    if (it == envs.end()) continue;
    rec.Effects = it->second->Effects;
    rec.Pure = it->second->Pure;
  }

  core::TreeSitterParseStatus status;
  if (!records.empty())
    status = has_error ? "recovered" : "success";
  else if (has_error)
    return failed();
  else
    status = "no-symbols";
  core::TreeSitterParseResult out;
  out.Output.Module = {module_id, module_name, display, path, 0, 0};
  out.Output.Symbols = std::move(records);
  out.Output.Semantic = std::move(model);
  out.Imports = std::move(imports);
  out.Status = std::move(status);
  return out;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::RegisterTreeSitterParser([](const core::ParseInput& in) {
      core::TreeSitterParseResult r = ParseDetailed(in);
      if (!core::Extracted(r.Status)) return core::TreeSitterParseResult{{}, {}, r.Status};
      return r;
    });
  });
}

}  // namespace tessivane::indexer::treesitter
