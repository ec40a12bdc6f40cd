#include "internal/verify/decl_facts.h"

#include <gtest/gtest.h>

namespace tessivane::verify {
namespace {

TEST(DeclPassing, FirstLines) {
  using O = std::optional<std::string>;
  const struct {
    const char* decl;
    O passing;
    O writable;
  } cases[] = {
      {"type Point struct {\n\tX int\n}", "value", "false"},
      {"type Celsius float64", "value", "false"},
      {"type Index map[string]int", "reference", "true"},
      {"type Ref *Node", "pointer", "true"},
      {"export type Handler = (req: Request) => void", "reference", "true"},
      {"type Names = readonly string[]", "reference", "false"},
      {"type User = Person", std::nullopt, std::nullopt},
      {"interface Shape {", "reference", "true"},
      {"class Color(Enum):", "value", "false"},
      {"class Repo(Base):", "reference", "true"},
      {"enum Direction {", "value", "false"},
      {"func main() {", std::nullopt, std::nullopt},
      {"type Dir = 'up' | \"down\" | `x` | 1.5 | -2", "value", "false"},
      {"type Key = string | number", "value", "false"},
      {"type K = string | Person", std::nullopt, std::nullopt},
      {"type =Alias", std::nullopt, std::nullopt},
      {"export declare type Only", std::nullopt, std::nullopt},
      {"type Grid =[3]int", "value", "false"},
      {"type Pair = [number, number]", "value", "false"},
      {"type Ro = Readonly<Thing>", "reference", "false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeclPassing(c.decl), c.passing) << c.decl;
    EXPECT_EQ(DeclWritable(c.decl), c.writable) << c.decl;
  }
}

TEST(BuiltinTypeFacts, Tables) {
  const struct {
    const char* lang;
    const char* name;
    const char* by;
    const char* writable;
  } cases[] = {
      {"go", "sync.Mutex", "value", "false"},
      {"go", " unsafe.Pointer ", "pointer", "true"},
      {"go", "context.Context", "reference", "true"},
      {"js", "Map", "reference", "true"},
      {"js", "DOMRectReadOnly", "reference", "false"},
      {"js", "String", "value", "false"},
      {"py", "Path", "value", "false"},
      {"py", "collections.deque", "reference", "true"},
      {"ts", "Map", nullptr, nullptr},
      {"go", "map", nullptr, nullptr},
      {"go", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto f = BuiltinTypeFacts(c.lang, c.name);
    if (!c.by) {
      EXPECT_FALSE(f) << c.lang << " " << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.lang << " " << c.name;
    EXPECT_EQ(f->by, c.by);
    EXPECT_EQ(f->writable, c.writable);
  }
}

}  // namespace
}  // namespace tessivane::verify
