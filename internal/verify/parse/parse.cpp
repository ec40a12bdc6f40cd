#include "internal/verify/parse/parse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "internal/base/confined_root.h"
#include "internal/base/strings.h"
#include "internal/treesitterlang/treesitterlang.h"
#include "internal/verify/parse/decls.h"
#include "internal/verify/parse/walkers.h"
#include "internal/workbudget/workbudget.h"

namespace tessivane::parse {

namespace {

using detail::langExtractor;

std::atomic<const langExtractor*> g_extractor_override{nullptr};

const langExtractor& extractorFor(std::string_view lang) {
  if (const langExtractor* e = g_extractor_override.load()) return *e;
  if (lang == "go") return detail::goExtractor();
  if (lang == "py") return detail::pyExtractor();
  if (lang == "ts" || lang == "tsx" || lang == "js") return detail::tsExtractor();
  return detail::genericExtractor();
}

std::string verificationLanguage(const treesitterlang::Descriptor& d) {
  std::string v(base::TrimSpace(d.VerifierLanguage));
  if (!v.empty()) return v;
  return std::string(base::TrimSpace(d.Dialect));
}

// Reads a regular file below the root: no links, no devices or pipes, at most kMaxFileBytes.
base::Result<std::string> readConfined(const base::ConfinedRoot& root, std::string_view rel) {
  auto fd = root.OpenAt(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return base::Fail(std::string("stat: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("not a regular file");
  if (st.st_size > kMaxFileBytes)
    return base::Fail("file larger than " + std::to_string(kMaxFileBytes) + " bytes");
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  char extra[4096];
  for (;;) {
    char* dst = have < out.size() ? out.data() + have : extra;
    size_t room = have < out.size() ? out.size() - have : sizeof(extra);
    ssize_t n = ::read(fd->get(), dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    if (dst == extra) {  // the file grew while it was read
      if (out.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFileBytes))
        return base::Fail("file larger than " + std::to_string(kMaxFileBytes) + " bytes");
      out.append(extra, static_cast<size_t>(n));
    }
    have += static_cast<size_t>(n);
  }
  out.resize(std::min(have, out.size()));
  return out;
}

std::string panicText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void attachParseDefects(FileResult& fr, std::string_view source) {
  if (!fr.Tree || fr.Symbols.empty()) return;
  Node root = fr.Tree->Root();
  if (!root.HasError()) return;
  auto regions = treesitterutil::CollectParseDefects(root, source);
  if (regions.empty()) return;
  for (auto& s : fr.Symbols) {
    if (s->StartByte >= s->EndByte) continue;
    for (const auto& r : regions) {
      if (r.StartByte >= s->StartByte && r.EndByte <= s->EndByte) {
        s->Defect = treesitterutil::ClassifyParseDefect(r, source, s->StartByte, s->EndByte);
        break;
      }
    }
  }
}

void finishSymbols(FileResult& fr) {
  for (auto& s : fr.Symbols) {
    s->Lang = fr.Lang;
    s->ID = s->File + "#" + s->QualifiedName + "#" + std::to_string(s->Span.StartLine);
    if (s->HashNode.IsNull()) s->HashNode = s->Node;
  }
}

// Parses `text` into the result's tree; false (with Err set) when that failed or the tree is
// too deep to walk.
bool parseInto(const base::Context& ctx, FileResult& fr, const TSLanguage* grammar,
               std::string_view text) {
  auto tree = treesitter::Tree::Parse(grammar, text, &ctx);
  if (!tree) {
    fr.Err = base::Wrap(tree.error(), "parse " + fr.File);
    return false;
  }
  if (treesitter::Depth(tree->Root(), kMaxSyntaxDepth) > kMaxSyntaxDepth) {
    fr.Err = base::Error("parse " + fr.File + ": syntax tree deeper than " +
                         std::to_string(kMaxSyntaxDepth) + " levels");
    return false;
  }
  fr.Tree.emplace(std::move(*tree));
  return true;
}

// Runs `fill` under the walker guard: a walker that throws fails the file, empties its symbols
// and keeps what was filled before.
template <typename F>
void guarded(FileResult& fr, F fill) {
  try {
    fill();
  } catch (...) {
    fr.Err = base::Error("parse " + fr.File +
                         ": extractor panic: " + panicText(std::current_exception()));
    fr.Symbols.clear();
  }
}

// The text with everything outside <script> elements blanked (newlines kept), so offsets, rows
// and columns stay those of the file.
std::string vueScriptOnlySource(std::string_view src) {
  std::string out(src.size(), ' ');
  for (size_t i = 0; i < src.size(); ++i)
    if (src[i] == '\n') out[i] = '\n';
  auto find_ci = [&](std::string_view needle, size_t from) -> size_t {
    if (needle.size() > src.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= src.size(); ++i) {
      bool match = true;
      for (size_t j = 0; j < needle.size() && match; ++j) {
        char a = src[i + j], b = needle[j];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        match = a == b;
      }
      if (match) return i;
    }
    return std::string_view::npos;
  };
  size_t pos = 0;
  for (;;) {
    size_t open = find_ci("<script", pos);
    if (open == std::string_view::npos) break;
    size_t gt = src.find('>', open);
    if (gt == std::string_view::npos) break;
    size_t close = find_ci("</script", gt + 1);
    if (close == std::string_view::npos) break;
    std::copy(src.begin() + gt + 1, src.begin() + close, out.begin() + gt + 1);
    pos = close;
  }
  return out;
}

std::shared_ptr<FileResult> parseVueSFC(const base::Context& ctx, const std::string& path,
                                        std::string src) {
  auto fr = std::make_shared<FileResult>();
  fr->File = path;
  fr->Lang = "vue-sfc";
  fr->Src = std::move(src);
  const TSLanguage* grammar = GrammarFor("vue-sfc");
  if (!grammar) {
    fr->Err = base::Error("parse: no grammar for vue-sfc");
    return fr;
  }
  std::string blanked = vueScriptOnlySource(fr->Src);
  if (!parseInto(ctx, *fr, grammar, blanked)) return fr;
  guarded(*fr, [&] {
    Node root = fr->Tree->Root();
    fr->Symbols = detail::tsExtractor().extract(root, fr->Tree->Source(), path);
    fr->Types = detail::collectTypeDecls("vue-sfc", root, fr->Tree->Source(), path);
  });
  attachParseDefects(*fr, fr->Tree->Source());
  finishSymbols(*fr);
  return fr;
}

std::shared_ptr<FileResult> parseOne(const base::Context& ctx, const std::string& path,
                                     std::string src, const Lang& lang) {
  if (lang == "vue-sfc") return parseVueSFC(ctx, path, std::move(src));
  auto fr = std::make_shared<FileResult>();
  fr->File = path;
  fr->Lang = lang;
  fr->Src = std::move(src);
  const TSLanguage* grammar = GrammarFor(lang);
  if (!grammar) {
    fr->Err = base::Error("parse: no grammar for " + lang);
    return fr;
  }
  const langExtractor& extractor = extractorFor(lang);
  if (!parseInto(ctx, *fr, grammar, fr->Src)) return fr;
  guarded(*fr, [&] {
    Node root = fr->Tree->Root();
    fr->Symbols = extractor.extract(root, fr->Src, path);
    fr->Tests = detail::extractSemanticTestCases(lang, root, fr->Src, path);
    fr->Types = detail::collectTypeDecls(lang, root, fr->Src, path);
    fr->Consts = detail::collectConstDecls(lang, root, fr->Src, path);
    fr->Imports = detail::collectImportDecls(lang, root, fr->Src, path);
    fr->ReExports = detail::collectReExports(lang, root, fr->Src, path);
    if (lang == "go") fr->PackageImports = detail::collectGoPackageImports(root, fr->Src, path);
    fr->Instances = detail::collectInstanceDecls(lang, root, fr->Src, path);
  });
  attachParseDefects(*fr, fr->Src);
  finishSymbols(*fr);
  return fr;
}

}  // namespace

void detail::setExtractorOverrideForTest(const langExtractor* e) {
  g_extractor_override.store(e);
}

bool Symbol::IsMethodOnlyCallee(std::string_view name) const {
  if (!MethodOnlyCallees) return false;
  return std::find(MethodOnlyCallees->begin(), MethodOnlyCallees->end(), name) !=
         MethodOnlyCallees->end();
}

void Result::Close() {
  if (closed_->exchange(true)) return;
  for (auto& f : Files)
    if (f) f->Tree.reset();
}

std::vector<std::shared_ptr<Symbol>> Result::Symbols() const {
  std::vector<std::shared_ptr<Symbol>> out;
  for (const auto& f : Files) out.insert(out.end(), f->Symbols.begin(), f->Symbols.end());
  return out;
}

std::vector<verify::TestCaseRecord> Result::TestCases() const {
  std::vector<verify::TestCaseRecord> out;
  for (const auto& f : Files) out.insert(out.end(), f->Tests.begin(), f->Tests.end());
  return out;
}

Lang LangForPath(std::string_view path) {
  std::string lower = base::ToLower(path);
  if (base::HasSuffix(lower, ".d.ts") || base::HasSuffix(lower, ".d.mts") ||
      base::HasSuffix(lower, ".d.cts"))
    return {};
  auto [d, found] = treesitterlang::ForPath(path);
  if (!found || !d.Grammar) return {};
  return verificationLanguage(d);
}

const TSLanguage* GrammarFor(std::string_view language) {
  auto [d, found] = treesitterlang::ForVerifierLanguage(language);
  if (!found || !d.Grammar) return nullptr;
  return d.Grammar();
}

std::string NodeText(Node n, std::string_view source) {
  if (n.IsNull()) return {};
  return std::string(n.Text(source));
}

Span SpanOf(Node n) {
  auto s = n.Start(), e = n.End();
  return {static_cast<int>(s.row) + 1, static_cast<int>(s.column) + 1, static_cast<int>(e.row) + 1,
          static_cast<int>(e.column) + 1};
}

std::string LeadingComment(Node n, Node parent, std::string_view source) {
  if (n.IsNull() || parent.IsNull()) return {};
  auto siblings = parent.NamedChildren();
  auto it = std::find(siblings.begin(), siblings.end(), n);
  if (it == siblings.end()) return {};
  std::vector<std::string> parts;
  int64_t ref_row = n.Start().row;
  while (it != siblings.begin()) {
    Node prev = *--it;
    if (!base::Contains(prev.Type(), "comment")) break;
    if (ref_row - static_cast<int64_t>(prev.End().row) > 1) break;
    parts.push_back(NodeText(prev, source));
    ref_row = prev.Start().row;
  }
  std::reverse(parts.begin(), parts.end());
  return base::Join(parts, "\n");
}

ParseFilesResult ParseFiles(const base::Context& ctx, const std::vector<FileSource>& files,
                            const Options& options) {
  std::vector<std::shared_ptr<FileResult>> slots(files.size());
  std::vector<std::pair<size_t, Lang>> tasks;
  bool needs_root = false;
  for (size_t i = 0; i < files.size(); ++i) {
    Lang lang = LangForPath(files[i].Path);
    if (lang.empty()) continue;
    if (!files[i].Src && !options.Root.empty()) needs_root = true;
    tasks.emplace_back(i, std::move(lang));
  }

  std::optional<base::Result<base::ConfinedRoot>> root;
  if (needs_root) root.emplace(base::ConfinedRoot::Open(options.Root));

  auto run = [&](size_t index, const Lang& lang) -> std::shared_ptr<FileResult> {
    const FileSource& file = files[index];
    std::string src;
    if (file.Src) {
      src = *file.Src;
    } else if (!options.Root.empty()) {
      base::Result<std::string> read = *root
                                           ? readConfined(**root, file.Path)
                                           : base::Result<std::string>(base::Fail((*root).error()));
      if (!read) {
        auto fr = std::make_shared<FileResult>();
        fr->File = file.Path;
        fr->Lang = lang;
        fr->Err = base::Wrap(read.error(), "parse: read " + file.Path);
        return fr;
      }
      src = std::move(*read);
    }
    return parseOne(ctx, file.Path, std::move(src), lang);
  };

  // A bounded pool: at most Concurrency (or the CPU worker count) files are read and parsed at
  // once, each by a worker that takes the next file when it is done with one.
  size_t workers = std::min<size_t>(workbudget::Clamp(options.Concurrency), tasks.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      size_t t = next.fetch_add(1);
      if (t >= tasks.size()) return;
      auto [index, lang] = tasks[t];
      try {
        slots[index] = run(index, lang);
      } catch (...) {
        auto fr = std::make_shared<FileResult>();
        fr->File = files[index].Path;
        fr->Lang = lang;
        fr->Err = base::Error("parse " + fr->File + ": " + panicText(std::current_exception()));
        slots[index] = std::move(fr);
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    for (size_t i = 1; i < workers; ++i) pool.emplace_back(work);
    if (workers > 0) work();
  }

  ParseFilesResult out;
  for (auto& s : slots)
    if (s) out.Result.Files.push_back(std::move(s));
  out.Err = ctx.Err();
  return out;
}

}  // namespace tessivane::parse
