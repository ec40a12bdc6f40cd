// Test helper: parses one JavaScript or TypeScript function and derives its facts and path map.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/treesitter/treesitter.h"
#include "internal/verify/discharge/discharge.h"

namespace tessivane::discharge {

struct Fn {
  std::string src;
  std::unique_ptr<astmirror::Node> root;
  retshape::Facts facts;
  pathcond::Map paths;

  ClaimResult check(std::string_view claim, std::string_view name = "f") const {
    return Check(name, claim, facts);
  }
  ClaimResult withPaths(std::string_view claim, std::string_view name = "f") const {
    return CheckWithPaths(name, claim, paths, facts);
  }
};

// The first function declaration, arrow function or method of `src`.
inline Fn parseFn(std::string src, bool ts = false) {
  Fn fn;
  fn.src = std::move(src);
  auto tree = treesitter::Tree::Parse(
      ts ? treesitter::Grammar::kTypeScript : treesitter::Grammar::kJavaScript, fn.src);
  EXPECT_TRUE(tree.has_value());
  fn.root = astmirror::Build(tree->Root());
  const astmirror::Node* hit = nullptr;
  fn.root->Walk([&](const astmirror::Node& n) {
    if (hit == nullptr && (n.Type == "function_declaration" || n.Type == "arrow_function" ||
                           n.Type == "method_definition"))
      hit = &n;
    return hit == nullptr;
  });
  std::string lang = ts ? "ts" : "js";
  fn.facts = retshape::Analyze(lang, fn.src, hit);
  fn.paths = pathcond::Analyze(lang, fn.src, hit);
  return fn;
}

inline ClaimResult proven(std::string evidence, std::string detail) {
  return ClaimResult{"proven", std::move(evidence), std::move(detail), ""};
}
inline ClaimResult refuted(std::string evidence, std::string detail) {
  return ClaimResult{"refuted", std::move(evidence), std::move(detail), ""};
}
inline ClaimResult withheld(std::string evidence, std::string detail) {
  return ClaimResult{"unknown", std::move(evidence), std::move(detail), "refuted"};
}

inline void PrintTo(const ClaimResult& r, std::ostream* os) {
  *os << "{" << r.Decision << ", " << r.Evidence << ", \"" << r.Detail << "\", " << r.Withheld
      << "}";
}

}  // namespace tessivane::discharge
