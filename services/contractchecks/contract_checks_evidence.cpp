// Judge evidence: the statically derived context about one function that the judge's prompt
// carries beside its numbered source (the function's spec as facts, the declarations of its
// signature's types, the specs of the functions it calls, the intents of the file's other
// functions and the bindings it uses), each section capped, and the per-run cache that reads and
// parses each source file at most once.
#include <algorithm>
#include <cstdlib>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/semantic/semantic.h"
#include "internal/treesitterlang/treesitterlang.h"
#include "internal/verify/astmirror/astmirror.h"
#include "internal/verify/extract/extract.h"
#include "internal/verify/file_role.h"
#include "internal/verify/oracle/prompt_parts.h"
#include "internal/verify/parse/parse.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

// Lower-case words never taken as type names.
const std::set<std::string, std::less<>>& evidencePrimitiveTypes() {
  static const std::set<std::string, std::less<>> words = {
      "string",  "number", "int",    "int8",   "int16",   "int32",   "int64",   "uint",
      "uint8",   "uint16", "uint32", "uint64", "float",   "float32", "float64", "bool",
      "boolean", "byte",   "rune",   "any",    "unknown", "void",    "null",    "undefined",
      "never",   "object", "list",   "map",    "set",     "array",   "promise", "record",
      "date",    "error",  "err",    "self",   "this",    "none",    "true",    "false"};
  return words;
}

bool identByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

fileEvidenceCache::Lines linesOf(std::string text) {
  fileEvidenceCache::Lines l;
  l.text = std::move(text);
  for (auto piece : base::Split(l.text, "\n")) l.lines.emplace_back(piece);
  l.ok = true;
  return l;
}

// Closes a parse result on every exit.
struct closeParse {
  parse::Result* r;
  ~closeParse() { r->Close(); }
};

}  // namespace

// ---- Sources
// --------------------------------------------------------------------------------------

fileEvidenceCache::Lines readSourceLines(std::string_view root, std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty() || base::filepath::IsAbs(p)) return {};
  p = base::filepath::Clean(p);
  if (p == "." || p == ".." || base::HasPrefix(p, "../")) return {};
  auto text = readProjectFile(root, p);
  if (!text) return {};
  return linesOf(std::move(*text));
}

fileEvidenceCache::Lines readSourceLinesWith(fileEvidenceCache* cache, std::string_view root,
                                             std::string_view path) {
  if (cache) return cache->sourceLines(path);
  return readSourceLines(root, path);
}

fileEvidenceCache::Lines fileEvidenceCache::sourceLines(std::string_view file) {
  std::string key(base::TrimSpace(file));
  if (key.empty()) return {};
  {
    std::lock_guard lk(mu_);
    if (auto it = sources_.find(key); it != sources_.end())
      return it->second ? *it->second : Lines{};
  }
  Lines read = readSourceLines(root_, key);
  std::lock_guard lk(mu_);
  if (auto it = sources_.find(key); it != sources_.end()) return it->second ? *it->second : Lines{};
  if (sources_.size() >= fileSourceCacheBound) sources_.clear();
  if (!read.ok) {
    sources_.emplace(key, std::nullopt);
    return {};
  }
  return *sources_.emplace(key, std::move(read)).first->second;
}

std::vector<core::FunctionDependency> fileEvidenceCache::environmentFor(
    std::string_view path, std::string_view name,
    const std::function<std::vector<core::FunctionDependency>()>& compute) {
  std::string key = std::string(path) + '\0' + std::string(name);
  {
    std::lock_guard lk(mu_);
    if (auto it = envs_.find(key); it != envs_.end()) return it->second;
  }
  auto env = compute();
  std::lock_guard lk(mu_);
  return envs_.emplace(key, std::move(env)).first->second;
}

// ---- Evidence of a file
// ---------------------------------------------------------------------------

std::pair<const symbolEvidence*, bool> fileEvidence::lookup(std::string_view name, int line) const {
  std::string n(base::TrimSpace(name));
  if (n.empty() || ambiguous.count(n)) return {nullptr, false};
  auto it = bySymbol.find(n);
  if (it == bySymbol.end()) return {nullptr, false};
  const symbolEvidence& s = it->second;
  if (line <= 0 || s.StartLine <= 0) return {&s, true};
  if (std::abs(line - s.StartLine) <= 200) return {&s, true};
  return {nullptr, false};
}

std::shared_ptr<const fileEvidence> fileEvidenceCache::forFile(const base::Context& ctx,
                                                               std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return nullptr;
  std::shared_ptr<fileEvidenceEntry> entry;
  bool slim;
  {
    std::lock_guard lk(mu_);
    auto& e = files_[p];
    if (!e) e = std::make_shared<fileEvidenceEntry>();
    entry = e;
    slim = slim_;
  }
  std::call_once(entry->once, [&] {
    auto built = buildFileEvidence(ctx, root_, p);
    if (built && slim) {
      auto lean = std::make_shared<fileEvidence>(*built);
      for (auto& [name, sym] : lean->bySymbol) {
        sym.Spec = verify::Spec{};
        sym.CalleeSpecs.reset();
        sym.Idents.clear();
      }
      built = std::move(lean);
    }
    entry->fe = std::move(built);
  });
  return entry->fe;
}

std::optional<symbolEvidence> fileEvidenceCache::symbolFor(const base::Context& ctx,
                                                           std::string_view path,
                                                           std::string_view name, int line) {
  auto fe = forFile(ctx, path);
  if (!fe) return std::nullopt;
  auto [sym, ok] = fe->lookup(name, line);
  if (!ok) return std::nullopt;
  return *sym;
}

std::shared_ptr<const fileEvidence> buildFileEvidence(const base::Context& ctx,
                                                      std::string_view root,
                                                      std::string_view path) {
  std::string p = base::filepath::Clean(std::string(base::TrimSpace(path)));
  if (p.empty() || p == "." || p == ".." || base::HasPrefix(p, "../") || base::HasPrefix(p, "/"))
    return nullptr;
  return buildFileEvidenceFromSources(ctx, root, {parse::FileSource{p, std::nullopt}});
}

std::shared_ptr<const fileEvidence> buildFileEvidenceFromSources(
    const base::Context& ctx, std::string_view root,
    const std::vector<parse::FileSource>& sources) {
  parse::Options opts;
  opts.Concurrency = 1;
  opts.Root = std::string(root);
  auto parsed = parse::ParseFiles(ctx, sources, opts);
  closeParse guard{&parsed.Result};
  if (parsed.Err || parsed.Result.Files.empty()) return nullptr;
  const auto& file = parsed.Result.Files.front();
  if (!file || file->Err || file->Symbols.empty()) return nullptr;

  std::unique_ptr<astmirror::Node> fileMirror;
  std::optional<core::SemanticFile> model;
  if (auto [descriptor, found] = treesitterlang::ForPath(file->File); found && file->Tree) {
    fileMirror = astmirror::Build(file->Tree->Root());
    if (fileMirror)
      model = semantic::Build(file->File, file->Src, fileMirror.get(), nullptr, descriptor);
  }

  auto fe = std::make_shared<fileEvidence>();
  std::map<std::string, verify::Spec> specs;
  std::vector<std::pair<const parse::Symbol*, std::string>> order;
  for (const auto& sym : file->Symbols) {
    if (!sym) continue;
    treesitter::Node node = sym->HashNode.IsNull() ? sym->Node : sym->HashNode;
    auto mirror = astmirror::Build(node);
    if (!mirror) continue;
    auto extraction =
        extract::Analyze(sym->Lang, file->Src, mirror.get(), sym->Name, sym->Params, sym->Doc);
    symbolEvidence ev;
    ev.Name = sym->Name;
    ev.QualifiedName = sym->QualifiedName;
    ev.StartLine = sym->Span.StartLine;
    ev.EndLine = sym->Span.EndLine;
    ev.Spec = bindEvidenceTypeSpecs(file->Types, std::move(extraction.Spec));
    ev.Idents = verify::oracle::BodyIdents(parse::NodeText(sym->Node, file->Src));
    if (model)
      if (auto [env, ok] = semantic::EnvironmentFor(*model, sym->StartByte, sym->EndByte); ok)
        ev.Environment = std::move(env.Dependencies);
    if (fe->bySymbol.count(sym->Name)) fe->ambiguous.insert(sym->Name);
    specs[sym->Name] = ev.Spec;
    order.emplace_back(sym.get(), sym->QualifiedName);
    fe->bySymbol[sym->Name] = std::move(ev);
  }
  for (const auto& [sym, qualified] : order) {
    auto it = fe->bySymbol.find(sym->Name);
    if (it == fe->bySymbol.end() || it->second.QualifiedName != qualified) continue;
    for (const auto& callee : sym->CalleeNames) {
      std::string calleeBase = calleeBaseName(callee);
      if (calleeBase.empty() || calleeBase == sym->Name || fe->ambiguous.count(calleeBase))
        continue;
      auto spec = specs.find(calleeBase);
      if (spec == specs.end()) continue;
      if (!it->second.CalleeSpecs) it->second.CalleeSpecs.emplace();
      (*it->second.CalleeSpecs)[calleeBase] = spec->second;
    }
  }
  return fe;
}

std::string calleeBaseName(std::string_view name) {
  auto n = base::TrimSpace(name);
  if (n.empty()) return "";
  auto dot = n.rfind('.');
  if (dot == std::string_view::npos) return std::string(n);
  return std::string(base::TrimSpace(n.substr(dot + 1)));
}

std::vector<std::string> evidenceTypeNames(std::string_view text) {
  std::vector<std::string> out;
  const auto& skip = evidencePrimitiveTypes();
  size_t i = 0;
  while (i < text.size()) {
    if (!identByte(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && identByte(text[j])) ++j;
    std::string run(text.substr(i, j - i));
    if (!skip.count(base::ToLower(run))) out.push_back(std::move(run));
    i = j;
  }
  return out;
}

verify::Spec bindEvidenceTypeSpecs(const std::vector<parse::TypeDecl>& decls, verify::Spec spec) {
  if (decls.empty()) return spec;
  std::map<std::string, const parse::TypeDecl*> byName;
  std::set<std::string> duplicate;
  for (const auto& d : decls) {
    if (d.Name.empty() || d.Body.empty()) continue;
    if (!byName.emplace(d.Name, &d).second) duplicate.insert(d.Name);
  }
  std::vector<std::string> typeTexts;
  if (spec.Inputs)
    for (const auto& in : *spec.Inputs) typeTexts.push_back(in.Type);
  typeTexts.push_back(spec.Output.Type);
  std::vector<verify::TypeSpec> taken;
  std::set<std::string> seen;
  for (const auto& text : typeTexts)
    for (auto& name : evidenceTypeNames(text)) {
      if (seen.count(name) || duplicate.count(name)) continue;
      auto it = byName.find(name);
      if (it == byName.end()) continue;
      seen.insert(name);
      taken.push_back({it->second->Name, it->second->Kind, it->second->Body});
    }
  spec.Types = std::move(taken);
  return spec;
}

// ---- The bundle
// -----------------------------------------------------------------------------------

judgeEvidence capJudgeEvidence(judgeEvidence ev) {
  ev.StaticFacts = llm::CompactUTF8Section(ev.StaticFacts, 1280);
  ev.TypeSpecs = llm::CompactUTF8Section(ev.TypeSpecs, 1536);
  ev.CalleeContracts = llm::CompactUTF8Section(ev.CalleeContracts, 1024);
  ev.UsedBindings = llm::CompactUTF8Section(ev.UsedBindings, 768);
  ev.Changes.clear();
  return ev;
}

judgeEvidence ContractChecksService::buildJudgeEvidence(
    const base::Context& ctx, fileEvidenceCache* cache, std::string_view root,
    std::string_view filePath, std::string_view name, std::string_view scopeID, int firstLine,
    const std::vector<core::FunctionDependency>& deps) const {
  judgeEvidence ev;
  ev.CalleeIntents = formatJudgeCalleeIntents(extractedIntentsInFile(root, filePath, scopeID));
  ev.UsedBindings = formatUsedBindings(deps);
  if (cache)
    if (auto sym = cache->symbolFor(ctx, filePath, name, firstLine)) {
      std::string role = verify::FileRole(filePath, "");
      ev.StaticFacts = verify::oracle::RenderStaticFactsWithRole(sym->Spec, role);
      ev.TypeSpecs = verify::oracle::renderTypeSpecs(
          sym->Spec.Types ? *sym->Spec.Types : std::vector<verify::TypeSpec>{}, sym->Idents);
      if (sym->CalleeSpecs)
        ev.CalleeContracts = verify::oracle::renderCalleeContracts(*sym->CalleeSpecs, sym->Idents);
      if (!sym->Environment.empty()) ev.UsedBindings = formatUsedBindings(sym->Environment);
    }
  return capJudgeEvidence(std::move(ev));
}

}  // namespace tessivane::services
