// The verification parse: turns source files into per-file results with one symbol per function
// (span, signature, parameters, documentation, callees, parse defect). Files are parsed by a
// bounded pool of workers, each with its own tree-sitter parser; every walk over a tree is
// iterative and trees deeper than kMaxSyntaxDepth fail their file instead of being walked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/treesitter/treesitter.h"
#include "internal/treesitterutil/treesitterutil.h"
#include "internal/verify/types.h"

namespace tessivane::parse {

using treesitter::Node;
using treesitterutil::ParseDefect;

// A verification language ("go", "py", "ts", "tsx", "js", "vue-sfc", "java", ...); empty when a
// path is not parsed.
using Lang = std::string;

// Nesting beyond this many levels fails the file ("parse %s: syntax tree deeper than ...").
inline constexpr size_t kMaxSyntaxDepth = 10000;
// Files read from disk larger than this fail with a read error.
inline constexpr int64_t kMaxFileBytes = 16 << 20;

struct Options {
  int Concurrency = 0;  // 0 or less: the CPU worker count
  std::string Root;     // folder that files without text are read from; "" never reads
};

struct FileSource {
  std::string Path;
  std::optional<std::string> Src;  // nullopt: read from Root (when set)
};

// 1-based lines and columns; columns count bytes.
struct Span {
  int StartLine = 0;
  int StartCol = 0;
  int EndLine = 0;
  int EndCol = 0;
};

struct Symbol {
  std::string ID;
  std::string Name;
  std::string QualifiedName;
  parse::Lang Lang;
  std::string File;
  parse::Span Span;
  int64_t StartByte = 0;
  int64_t EndByte = 0;
  treesitter::Node Node;
  treesitter::Node HashNode;
  std::string Doc;
  std::string SignatureText;
  bool Exported = false;
  std::vector<std::string> Params;
  std::vector<std::string> CalleeNames;
  std::optional<std::vector<std::string>> MethodOnlyCallees;  // sorted; absent when none
  std::optional<ParseDefect> Defect;

  bool IsMethodOnlyCallee(std::string_view name) const;
};

// A type declaration with its function bodies elided; Body is at most 4096 bytes unless its
// first line alone is longer.
struct TypeDecl {
  std::string Name;
  std::string Kind;  // "class", "struct", "enum", "interface", "type" or "alias"
  std::string Body;
  std::string File;
};

// A top-level named value with a short literal-like initial value.
struct ConstDecl {
  std::string Name;
  std::string Kind;   // "const", "var", "let", "define", "static" or "final"
  std::string Value;  // compacted text, 1 to 48 bytes
  std::string File;
};

// One imported or re-exported name; also a Go package import (Exported empty).
struct ImportDecl {
  std::string Name;      // the name visible in this file; "*" for a wildcard
  std::string Exported;  // the name in the source module
  std::string Module;
  std::string File;
};

// A module-level variable and the type its initial value constructs (empty when none).
struct InstanceDecl {
  std::string Name;
  std::string Ctor;
  std::string File;
};

struct FileResult {
  std::string File;
  parse::Lang Lang;
  std::string Src;
  std::optional<treesitter::Tree> Tree;  // present when parsing succeeded, until Close
  std::vector<std::shared_ptr<Symbol>> Symbols;
  std::vector<verify::TestCaseRecord> Tests;
  std::vector<TypeDecl> Types;
  std::vector<ConstDecl> Consts;
  std::vector<ImportDecl> Imports;
  std::vector<ImportDecl> PackageImports;  // Go files only
  std::vector<ImportDecl> ReExports;
  std::vector<InstanceDecl> Instances;
  std::optional<base::Error> Err;
};

class Result {
 public:
  std::vector<std::shared_ptr<FileResult>> Files;

  // Releases every file's tree, once; later calls do nothing. Nodes of the symbols must not be
  // used afterwards.
  void Close();
  std::vector<std::shared_ptr<Symbol>> Symbols() const;
  // The test cases of all files, file after file.
  std::vector<verify::TestCaseRecord> TestCases() const;

 private:
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

struct ParseFilesResult {
  parse::Result Result;
  std::optional<base::Error> Err;  // the context's error at the end
};

// Parses every file that has a verification language; per-file failures are in each file's Err.
ParseFilesResult ParseFiles(const base::Context& ctx, const std::vector<FileSource>& files,
                            const Options& options);

Lang LangForPath(std::string_view path);
const TSLanguage* GrammarFor(std::string_view language);

// Node utilities every walker uses.
std::string NodeText(Node n, std::string_view source);
Span SpanOf(Node n);
// The comment block directly above `n` among the named children of `parent` (the walk passes the
// parent it came from; no parent is looked up in the tree).
std::string LeadingComment(Node n, Node parent, std::string_view source);

}  // namespace tessivane::parse
