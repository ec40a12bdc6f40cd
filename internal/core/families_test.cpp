#include "internal/core/families.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/base/json.h"
#include "internal/core/codec.h"

namespace tessivane::core {
namespace {

TEST(Families, Vocabulary) {
  EXPECT_EQ(CanonicalFamilies(),
            (std::vector<NodeFamily>{"UI", "Logic", "Data", "Interface", "Store", "Resource",
                                     "Test", "External"}));
  auto table = CanonicalSubtypesByFamily();
  ASSERT_EQ(table.size(), 8u);
  EXPECT_EQ(table["Logic"].size(), 14u);
  EXPECT_EQ(table["Data"].front(), "Data/struct");
  table["UI"].clear();
  table.erase("Data");
  EXPECT_EQ(CanonicalSubtypesByFamily()["UI"].front(), "UI/view");
  EXPECT_EQ(CanonicalSubtypesByFamily().count("Data"), 1u);

  EXPECT_TRUE(IsCanonicalFamily("Store"));
  EXPECT_FALSE(IsCanonicalFamily("store"));
  EXPECT_TRUE(IsCanonicalSubtype("Resource", "Resource/favicon"));
  EXPECT_FALSE(IsCanonicalSubtype("UI", "Resource/favicon"));
  EXPECT_EQ(DefaultSubtypeForFamily("External"), "External/package");
  EXPECT_EQ(DefaultSubtypeForFamily("Widgets"), "");

  EXPECT_EQ(HumanFacingEdgeKinds(), (std::vector<EdgeKind>{"contains", "calls", "passes"}));
  EXPECT_TRUE(IsHumanFacingEdge("calls"));
  EXPECT_FALSE(IsHumanFacingEdge(" calls"));
  EXPECT_FALSE(IsHumanFacingEdge("Calls"));
}

TEST(Families, ResolveArchitectureFamily) {
  struct Case {
    std::string family, kind, subtype, want;
  } cases[] = {
      {"  data ", "interface", "UI/view", "Data"},
      {"Widgets", "type", "Store/whatever", "Store"},
      {"", "", "/view", "Logic"},
      {"", "class", "noslash", "Data"},
      {"", "", "", "Logic"},
      {"", "  interface ", "", "Interface"},
      {"", "Interface", "", "Logic"},
      {"", "contract", "", "Test"},
      {"", "ui-component", "", "UI"},
      {"", "", " ui/anything ", "UI"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveArchitectureFamily(c.family, c.kind, c.subtype), c.want)
        << c.family << "|" << c.kind << "|" << c.subtype;
}

TEST(Families, FromInventoryNodeAndNodeKind) {
  InventoryNode n;
  n.Kind = "method";
  n.LogicKind = "class";
  EXPECT_EQ(FamilyFromInventoryNode(n), "Data");
  n.Kind = "whatever";
  n.LogicKind = "interface";
  EXPECT_EQ(FamilyFromInventoryNode(n), "Interface");
  n.Subtype = "Test/unit";
  EXPECT_EQ(FamilyFromInventoryNode(n), "Test");
  n.Family = "EXTERNAL";
  EXPECT_EQ(FamilyFromInventoryNode(n), "External");
  n = InventoryNode{};
  n.Kind = " type";  // not trimmed here
  EXPECT_EQ(FamilyFromInventoryNode(n), "Logic");

  EXPECT_EQ(FamilyFromNodeKind("contract", "class"), "Test");
  EXPECT_EQ(FamilyFromNodeKind("function", "type"), "Data");
}

TEST(Families, DefaultSubtypeForNodeKind) {
  struct Case {
    std::string kind, logic, want;
  } cases[] = {
      {"app", "", "Logic/service"},
      {"subsystem", "class", "Logic/service"},
      {"method", "", "Logic/function"},
      {"type", "", "Data/type_alias"},
      {"class", "", "Data/class"},
      {"contract", "", "Test/unit"},
      {"interface", "", "Interface/interface"},
      {"ui-component", "", "UI/view"},
      {"logic", "type", "Data/type_alias"},
      {"logic", "class", "Data/class"},
      {"logic", "function", "Logic/function"},
      {"logic", "interface", "Interface/interface"},
      {"logic", "", "Logic/service"},
      {"unknown", "", "Logic/function"},
      {"unknown", "class", "Data/struct"},
      {"unknown", "interface", "Interface/interface"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DefaultSubtypeForNodeKind(c.kind, c.logic), c.want) << c.kind << "|" << c.logic;
}

TEST(Families, Counts) {
  IAEFamilyCounts counts;
  EXPECT_EQ(counts.Total(), 0);
  counts.Add("ui");
  counts.Add("Widgets");
  EXPECT_EQ(counts, IAEFamilyCounts{});
  counts.Add("UI");
  counts.Add("External");
  counts.Add("External");
  EXPECT_EQ(counts.Get("External"), 2);
  EXPECT_EQ(counts.Get("UI"), 1);
  EXPECT_EQ(counts.Get("nope"), 0);
  EXPECT_EQ(counts.Total(), 3);
  IAEFamilyCounts huge;  // as read back from a crafted file
  huge.UI = huge.Logic = std::numeric_limits<int64_t>::max();
  huge.Add("UI");
  EXPECT_EQ(huge.Get("UI"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(huge.Total(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(base::Marshal(ToJson(counts)).value(),
            R"({"UI":1,"Logic":0,"Data":0,"Interface":0,"Store":0,"Resource":0,"Test":0,)"
            R"("External":2})");

  InventoryNode n;
  n.ID = "n1";
  n.LineStart = 3;
  n.SystemKind = "service";
  EXPECT_EQ(base::Marshal(ToJson(n)).value(),
            R"({"id":"n1","kind":"","family":"","subtype":"","name":"","lineStart":3,)"
            R"("systemKind":"service"})");
}

}  // namespace
}  // namespace tessivane::core
