#include <gtest/gtest.h>

#include "internal/verify/pathcond/pathcond.h"

namespace tessivane::pathcond {
namespace {

Atom eq(std::string root, Value v, bool neg = false, std::string path = "") {
  Atom a;
  a.Kind = AtomEq;
  a.Term = {std::move(root), std::move(path)};
  a.Val = std::move(v);
  a.Neg = neg;
  return a;
}
Atom of(AtomKind k, std::string root, bool neg = false, std::string path = "") {
  Atom a;
  a.Kind = k;
  a.Term = {std::move(root), std::move(path)};
  a.Neg = neg;
  return a;
}
Atom typeOf(std::string root, std::string typ, bool neg = false) {
  Atom a = of(AtomTypeof, std::move(root), neg);
  a.Typ = std::move(typ);
  return a;
}
Atom opaque(std::string id) {
  Atom a;
  a.Kind = AtomOpaque;
  a.ID = std::move(id);
  return a;
}
Cond cond(std::vector<Atom> atoms) {
  return Cond{}.And(Cond{std::move(atoms)});
}

const Value n1{"number", "1"};

TEST(Logic, Strings) {
  EXPECT_EQ(Cond{}.String(), "true");
  EXPECT_TRUE(Cond{}.And(Cond{}).Lits.empty());
  EXPECT_EQ(cond({eq("x", n1), of(AtomNullish, "opts", true, "a")}).String(),
            "!nullish(opts.a) & x===1");
  EXPECT_EQ(atomString(typeOf("v", "string", true)), "!typeof v==='string'");
  EXPECT_EQ(atomString(eq("s", {"string", "ok"}, true)), "!s==='ok'");
  EXPECT_EQ(atomString(eq("s", {})), "s===?");
  EXPECT_EQ(atomString(of(AtomTruthy, "this", false, "a.b")), "truthy(this.a.b)");
  EXPECT_EQ(atomString(opaque("g(x)#1")), "opaque(g(x)#1)");
  // The negated form sorts right after the positive one; x before x.a.
  EXPECT_EQ(cond({of(AtomTruthy, "x", false, "a"), of(AtomTruthy, "x", true), of(AtomTruthy, "x")})
                .String(),
            "truthy(x) & !truthy(x) & truthy(x.a)");
}

TEST(Logic, AndCapAndDuplicates) {
  Cond twelve;
  for (int i = 0; i < 12; ++i) twelve = twelve.And(Cond{{eq("p" + std::to_string(i), n1)}});
  ASSERT_EQ(twelve.Lits.size(), 12u);
  Cond more = twelve.And(Cond{{eq("a", n1)}});
  EXPECT_EQ(more.Lits, twelve.Lits);
  Cond dup = cond({eq("x", n1)}).And(Cond{{eq("x", {"number", "1.0"})}});
  EXPECT_EQ(dup.Lits.size(), 1u);
}

TEST(Logic, Values) {
  struct Case {
    std::string text;
    bool number;
  };
  for (const Case& c : std::vector<Case>{{"1.5", true},
                                         {"-2", true},
                                         {"+3", true},
                                         {".5", true},
                                         {"1e3", true},
                                         {"-0", true},
                                         {"0.5", true},
                                         {"0e1", true},
                                         {"012", false},
                                         {"0x1F", false},
                                         {"0b1", false},
                                         {"1e400", false},
                                         {"Infinity", false},
                                         {"NaN", false},
                                         {"1_000", false},
                                         {"", false}})
    EXPECT_EQ(numberOf(c.text, nullptr), c.number) << c.text;
  EXPECT_TRUE(SameValue(n1, {"number", "1.0"}));
  EXPECT_FALSE(SameValue(n1, {"number", "01"}));
  EXPECT_FALSE(SameValue(n1, {"string", "1"}));
  EXPECT_TRUE(DistinctValue(n1, {"string", "1"}));
  EXPECT_TRUE(DistinctValue({"null", "null"}, {"undefined", "undefined"}));
  EXPECT_FALSE(DistinctValue({"emptyArray", "[]"}, {"emptyArray", "[]"}));
  EXPECT_FALSE(DistinctValue({"string", "a\\n"}, {"string", "b"}));
  EXPECT_FALSE(SameValue({"string", "a\\n"}, {"string", "a\\x0a"}));
  EXPECT_EQ(truthyValue({"number", "-0"}), std::make_pair(false, true));
  EXPECT_EQ(truthyValue({"number", "0.0"}), std::make_pair(false, true));
  EXPECT_EQ(truthyValue({"number", "0x1"}), std::make_pair(false, false));
}

TEST(Logic, Consistency) {
  EXPECT_FALSE(cond({of(AtomTruthy, "x"), of(AtomTruthy, "x", true)}).Consistent());
  EXPECT_FALSE(cond({eq("x", n1), eq("x", {"number", "2"})}).Consistent());
  EXPECT_FALSE(cond({typeOf("x", "string"), of(AtomNullish, "x")}).Consistent());
  EXPECT_FALSE(cond({eq("x", n1), eq("x", {"string", "1"})}).Consistent());
  EXPECT_TRUE(cond({eq("x", n1), eq("y", {"number", "2"})}).Consistent());
  EXPECT_TRUE(Cond{}.Consistent());
}

TEST(Logic, Entailment) {
  auto entails = [](Atom h, Atom w) { return Entails(Cond{{h}}, Cond{{w}}); };
  EXPECT_TRUE(entails(eq("x", {"null", "null"}), of(AtomNullish, "x")));
  EXPECT_TRUE(entails(eq("x", {"number", "0"}), of(AtomTruthy, "x", true)));
  EXPECT_TRUE(entails(eq("x", {"number", "0"}), of(AtomNullish, "x", true)));
  EXPECT_TRUE(entails(eq("x", {"string", ""}), of(AtomTruthy, "x", true)));
  EXPECT_TRUE(entails(eq("x", {"emptyArray", "[]"}), of(AtomTruthy, "x")));
  EXPECT_FALSE(entails(typeOf("x", "object"), of(AtomNullish, "x", true)));
  EXPECT_TRUE(entails(typeOf("x", "undefined"), of(AtomNullish, "x")));
  EXPECT_TRUE(entails(typeOf("x", "string"), typeOf("x", "number", true)));
  EXPECT_TRUE(entails(of(AtomTruthy, "x"), of(AtomNullish, "x", true)));
  EXPECT_TRUE(entails(of(AtomNullish, "x"), of(AtomTruthy, "x", true)));
  EXPECT_FALSE(entails(of(AtomNullish, "x", true), of(AtomTruthy, "x")));
  EXPECT_FALSE(entails(eq("x", n1), of(AtomTruthy, "y")));
  EXPECT_TRUE(Entails(Cond{}, Cond{}));
  EXPECT_FALSE(Entails(Cond{}, Cond{{eq("x", n1)}}));
}

TEST(Logic, ContradictsAndPrefix) {
  EXPECT_TRUE(Contradicts(Cond{{eq("x", n1)}}, Cond{{eq("x", {"number", "2"})}}));
  EXPECT_FALSE(Contradicts(Cond{{eq("x", n1)}}, Cond{{eq("y", n1)}}));
  // Seven atoms each: the joint length exceeds 12, so only each side is tested.
  Cond a, b;
  for (int i = 0; i < 7; ++i) {
    a = a.And(Cond{{eq("p" + std::to_string(i), n1)}});
    b = b.And(Cond{{eq("p" + std::to_string(i), {"number", "2"})}});
  }
  EXPECT_FALSE(Contradicts(a, b));
  Cond bad = cond({eq("x", n1), eq("x", {"number", "2"})});
  for (int i = 0; i < 6; ++i) bad = bad.And(Cond{{eq("q" + std::to_string(i), n1)}});
  EXPECT_TRUE(Contradicts(a, bad));

  EXPECT_TRUE(PrefixRelated(Cond{{of(AtomTruthy, "x")}}, Cond{{of(AtomTruthy, "x", false, "a")}}));
  EXPECT_TRUE(PrefixRelated(
      Cond{{of(AtomTruthy, "o", false, "a"), of(AtomTruthy, "o", false, "a.b")}}, Cond{}));
  EXPECT_FALSE(PrefixRelated(Cond{{of(AtomTruthy, "o", false, "a")}},
                             Cond{{of(AtomTruthy, "o", false, "ab")}}));
  EXPECT_FALSE(PrefixRelated(Cond{{opaque("x#1")}}, Cond{{of(AtomTruthy, "x", false, "a")}}));
}

}  // namespace
}  // namespace tessivane::pathcond
