#include <gtest/gtest.h>

#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

// A language with an entry in a family table reads only that entry, even an empty one; the
// others read the generic set.
TEST(Vocabulary, FamilyOrGenericLookup) {
  struct Case {
    bool (*fn)(std::string_view, std::string_view);
    std::string lang, name;
    bool want;
  } cases[] = {
      {isMutatorMethod, "js", "push", true},
      {isMutatorMethod, "py", "setdefault", true},
      {isMutatorMethod, "go", "append", false},  // empty entry: no Go method mutates
      {isMutatorMethod, "c", "push", false},
      {isMutatorMethod, "cpp", "push_back", true},
      {isMutatorMethod, "java", "push_back", false},
      {isMutatorMethod, "kotlin", "getOrPut", true},
      {isMutatingFunction, "go", "sort.Ints", true},
      {isMutatingFunction, "kotlin", "copy", false},  // empty entry
      {isMutatingFunction, "rust", "std.mem.swap", true},
      {isMutatingFunction, "c", "memcpy", true},
      {isReadOnlyMethod, "js", "includes", true},
      {isReadOnlyMethod, "c", "size", false},
      {isReadOnlyMethod, "rust", "len", true},
      {isReadOnlyFunction, "js", "JSON.stringify", true},
      {isReadOnlyFunction, "js", "Math.max", false},
      {isReadOnlyFunction, "java", "Math.max", true},
      {isReadOnlyFunction, "c", "strlen", true},
      {isWrapperCallee, "rust", "Box.new", true},
      {isWrapperCallee, "java", "List.of", true},
      {isWrapperCallee, "js", "Object.freeze", false},  // no entry: no wrappers
      {isWrapperCallee, "c", "malloc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.lang, c.name), c.want) << c.lang << " " << c.name;
}

}  // namespace
}  // namespace tessivane::extract::detail
