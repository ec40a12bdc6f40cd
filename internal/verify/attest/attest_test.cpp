#include "internal/verify/attest/attest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"

namespace tessivane::verify::attest {
namespace {

std::span<const uint8_t> bytes(const Digest& d) {
  return d;
}

Seed fixedSeed(uint8_t fill) {
  Seed s;
  s.fill(fill);
  return s;
}

TEST(CanonicalTest, OrderAndRepeatsDoNotMatterButEmptyAndSeparatorsDo) {
  const auto base = Canonical("node", "verified", {"r1", "r2"});
  EXPECT_EQ(base, Canonical("node", "verified", {"r2", "r1", "r2", "r1"}));
  EXPECT_NE(base, Canonical("node", "verified", {"r1", "r2", ""}));
  EXPECT_NE(base, Canonical("nod", "everified", {"r1", "r2"}));

  // The count is of distinct items: recompute the digest by hand.
  base::Sha256Hasher h;
  h.Update(
      std::string_view("tessivane/verdict-attest/v1\0node\0verified\0"
                       "2\0r1\0r2",
                       49));
  EXPECT_EQ(base, h.Final());
}

TEST(CanonicalTest, WorkspaceSnapshotEndsWithTheGeneration) {
  base::Sha256Hasher h;
  h.Update(std::string_view("tessivane/workspace-snapshot-attest/v1\0", 39));
  h.Update(std::string_view("\0\0\0\x02ws\0\0\0\0\0\0\0\x03inv\0\0\0\x03sum", 24));
  h.Update(std::string_view("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(WorkspaceSnapshotCanonical("ws", "", "inv", "sum", 1), h.Final());
  EXPECT_NE(WorkspaceSnapshotCanonical("ws", "", "inv", "sum", 1),
            WorkspaceDetailsCanonical("ws", "inv", "sum", 1));
}

TEST(SignerTest, SeedLength) {
  for (size_t n : {31u, 64u}) {
    std::vector<uint8_t> seed(n, 1);
    auto s = NewSignerFromSeed(seed);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "attest: seed must be 32 bytes, got " + std::to_string(n));
  }
}

TEST(SignerTest, SameSeedSameKeyAndSignature) {
  const auto seed = fixedSeed(7);
  auto a = NewSignerFromSeed(seed);
  auto b = NewSignerFromSeed(seed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->PublicHex(), b->PublicHex());
  EXPECT_EQ(a->PublicHex().size(), 64u);
  const auto msg = Canonical("n", "s", {});
  EXPECT_EQ(a->SignBase64(bytes(msg)), b->SignBase64(bytes(msg)));

  auto fresh = GenerateSeed();
  ASSERT_TRUE(fresh);
  auto c = NewSignerFromSeed(*fresh);
  ASSERT_TRUE(c);
  EXPECT_NE(c->PublicHex(), a->PublicHex());
}

TEST(VerifyTest, AcceptsOnlyTheExactSignature) {
  auto signer = NewSignerFromSeed(fixedSeed(9));
  ASSERT_TRUE(signer);
  const auto msg = Canonical("node", "verified", {"r"});
  auto [sig, pub] = signer->SignBase64(bytes(msg));
  ASSERT_EQ(sig.size(), 88u);
  auto other = msg;
  other[5] ^= 1;
  auto raw = base::Base64Decode(sig);
  ASSERT_TRUE(raw);
  struct Case {
    std::string name, pub, sig;
    Digest message;
    bool want;
  } cases[] = {
      {"valid", pub, sig, msg, true},
      {"upper-case key", base::ToUpper(pub), sig, msg, true},
      {"no padding", pub, sig.substr(0, sig.size() - 2), msg, false},
      {"63 bytes", pub, base::Base64Encode(raw->substr(0, 63)), msg, false},
      {"other message", pub, sig, other, false},
      {"short key", pub.substr(2), sig, msg, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.pub, c.sig, bytes(c.message)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessivane::verify::attest
