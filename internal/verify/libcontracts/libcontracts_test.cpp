#include "internal/verify/libcontracts/libcontracts.h"

#include <gtest/gtest.h>

namespace tessivane::verify::libcontracts {
namespace {

CallSite site(std::string callee, std::optional<ReceiverFact> recv = std::nullopt) {
  CallSite s;
  s.Callee = std::move(callee);
  s.Receiver = std::move(recv);
  return s;
}

struct Fn {
  std::string lang;
  std::vector<CallSite> sites;
  std::vector<Param> params = {};
  std::vector<LocalFact> locals = {};
  std::map<std::string, Binding> imports = {};
  std::map<std::string, std::string> returns = {};
};

std::vector<LibraryContract> resolve(const Fn& f) {
  return ResolveWith(f.lang, f.sites, f.params, f.locals, {}, f.returns, {}, f.imports);
}

std::string one(const Fn& f) {
  auto got = resolve(f);
  if (got.size() != 1) return "<" + std::to_string(got.size()) + ">";
  return got[0].Library + " -> " + got[0].Returns;
}

TEST(Table, RowCountsAndRuleColumns) {
  std::map<std::string, int> perFamily;
  int noRaises = 0;
  for (const Entry& e : Table()) {
    perFamily[e.Lang]++;
    noRaises += e.Raises.empty();
  }
  EXPECT_EQ(Table().size(), 265u);
  EXPECT_EQ(perFamily, (std::map<std::string, int>{
                           {"py", 54}, {"js", 48}, {"go", 28}, {"rust", 74}, {"java", 61}}));
  EXPECT_EQ(noRaises, 163);
  const Entry* loads = nullptr;
  for (const Entry& e : Table())
    if (e.Lang == "py" && e.Name == "json.loads") loads = &e;
  ASSERT_NE(loads, nullptr);
  EXPECT_EQ(loads->key(), "json.loads");
  EXPECT_EQ(loads->Nullable, "true");
  EXPECT_EQ(loads->Space, "unbounded");
  EXPECT_EQ(loads->Effects, "pure");
}

TEST(ResolveWith, PathsThroughImportsAndRoots) {
  struct Case {
    std::string name;
    Fn fn;
    std::string want;
  };
  Param jsonParam;
  jsonParam.Name = "json";
  std::vector<Case> cases = {
      {"py import",
       {"py", {site("json.loads")}, {}, {}, {{"json", {"json", ""}}}},
       "json.loads -> Any"},
      {"py unimported", {"py", {site("json.loads")}}, "<0>"},
      {"py bare loads", {"py", {site("loads")}}, "<0>"},
      {"py shadowed",
       {"py", {site("json.loads")}, {jsonParam}, {}, {{"json", {"json", ""}}}},
       "<0>"},
      {"py Path.home",
       {"py", {site("Path.home")}, {}, {}, {{"Path", {"pathlib", "Path"}}}},
       "pathlib.Path.home -> Path"},
      {"ts node:fs",
       {"ts", {site("fs.readFileSync")}, {}, {}, {{"fs", {"node:fs", "*"}}}},
       "fs.readFileSync -> string | Buffer"},
      {"go filepath",
       {"go", {site("filepath.Join")}, {}, {}, {{"filepath", {"path/filepath", ""}}}},
       "filepath.Join -> string"},
      {"go wrong module",
       {"go", {site("filepath.Join")}, {}, {}, {{"filepath", {"filepath", ""}}}},
       "<0>"},
      {"rust path",
       {"rust", {site("std.fs.read_to_string")}},
       "std::fs::read_to_string -> Result<String, io::Error>"},
      {"rust local crate", {"rust", {site("mycrate.fs.read")}}, "<0>"},
      {"java qualified",
       {"java", {site("java.nio.file.Files.readAllBytes")}},
       "java.nio.file.Files.readAllBytes -> byte[]"},
      {"java imported", {"java", {site("Files.readAllBytes")}}, "<0>"},
      {"ts Math.max", {"ts", {site("Math.max")}}, "<0>"},
  };
  for (const Case& c : cases) EXPECT_EQ(one(c.fn), c.want) << c.name;
}

TEST(ResolveWith, ReceiverTypes) {
  Param list;
  list.Name = "users";
  list.Type = "List<User>";
  Param map;
  map.Name = "byId";
  map.Type = "Map<String, User>";
  std::vector<std::pair<Fn, std::string>> cases = {
      {{"rust", {site("x.unwrap", ReceiverFact{"local", "x"})}, {}, {{"x", "Option<String>", ""}}},
       "Option::unwrap -> T"},
      {{"rust",
        {site("cfg.lock", ReceiverFact{"local", "cfg"})},
        {},
        {{"cfg", "Arc<Mutex<Config>>", ""}}},
       "Mutex::lock -> LockResult<MutexGuard<T>>"},
      {{"rust", {site("x.take", ReceiverFact{"local", "x"})}, {}, {{"x", "Option<Vec<u8>>", ""}}},
       "Option::take -> Option<Vec<u8>>"},
      {{"rust",
        {site("x.as_deref", ReceiverFact{"local", "x"})},
        {},
        {{"x", "Option<String>", ""}}},
       "Option::as_deref -> Option<&str>"},
      {{"java", {site("users.get", ReceiverFact{"param", "users"})}, {list}},
       "java.util.List.get -> E"},
      {{"java",
        {site("byId.get", ReceiverFact{"param", "byId"}),
         site("byId.get(k).getName", ReceiverFact{"call", "byId.get"})},
        {map}},
       "java.util.Map.get -> V"},
      {{"go", {site("sort.Slice")}, {}, {}, {{"sort", {"sort", ""}}}}, "sort.Slice -> "},
      {{"py",
        {site("p.read_text", ReceiverFact{"call", "Path.home"})},
        {},
        {},
        {{"Path", {"pathlib", "Path"}}}},
       "pathlib.Path.read_text -> str"},
  };
  for (const auto& [fn, want] : cases) EXPECT_EQ(one(fn), want) << fn.sites[0].Callee;
}

}  // namespace
}  // namespace tessivane::verify::libcontracts
