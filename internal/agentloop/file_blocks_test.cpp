#include "internal/agentloop/file_blocks.h"

#include <gtest/gtest.h>

namespace tessivane::agentloop {
namespace {

struct Case {
  const char* name;
  const char* reply;
  std::vector<FileBlock> want;
};

TEST(ParseFileBlocksTest, Forms) {
  const Case cases[] = {
      {"prose, file and deletion",
       "Here you go.\n<<<FILE a.go>>>\npackage a\n<<<END>>>\nthen\n<<<DELETE b.go>>>\n",
       {{"a.go", "package a", false}, {"b.go", "", true}}},
      {"short end marker", "<<<FILE a.go>>>\nx\n  <<<END>>  \ny", {{"a.go", "x", false}}},
      {"no end marker", "<<<FILE a.go>>>\nx\n\ny", {{"a.go", "x\n\ny", false}}},
      {"empty path drops the body", "<<<FILE>>>\n<<<FILE b.go>>>\nz\n<<<END>>>", {}},
      {"wrapping fence stripped",
       "<<<FILE a.go>>>\n\n```go\ncode\n  more\n```\n\n<<<END>>>",
       {{"a.go", "code\n  more", false}}},
      {"closing fence with info kept",
       "<<<FILE a.go>>>\n```go\ncode\n```go\n<<<END>>>",
       {{"a.go", "```go\ncode\n```go", false}}},
      {"fenced file header",
       "```file: src/a.ts \n  let x;\n<<<END>>>\n```\nafter",
       {{"src/a.ts", "  let x;\n<<<END>>>", false}}},
      {"bare header", "<<<src/app.ts>>>\nbody\n<<<END>>>", {{"src/app.ts", "body", false}}},
      {"bare header needs a slash or extension", "<<<README>>>\n<<<src/my file.ts>>>\nx", {}},
      {"FILE prefix wins", "<<<FILE.md>>>\nx\n<<<END>>>", {{".md", "x", false}}},
      {"inner header is content",
       "<<<FILE a.go>>>\n<<<FILE b.go>>>\nq\n<<<END>>>",
       {{"a.go", "<<<FILE b.go>>>\nq", false}}},
      {"carriage returns stay in bodies",
       "<<<FILE a.go>>>\r\nx\r\n<<<END>>>\r\n",
       {{"a.go", "x\r", false}}},
      {"nothing", "just prose", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseFileBlocks(c.reply), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessivane::agentloop
