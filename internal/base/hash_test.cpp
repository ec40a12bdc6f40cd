#include "internal/base/hash.h"

#include <gtest/gtest.h>

#include <set>

namespace tessivane::base {
namespace {

// Whether `s` has the shape of `layout`: 'h' a lower-case hex digit, 'v' one of "89ab", any
// other character itself.
bool HasShape(std::string_view s, std::string_view layout) {
  if (s.size() != layout.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (layout[i] == 'h'   ? !hex
        : layout[i] == 'v' ? std::string_view("89ab").find(c) == std::string_view::npos
                           : c != layout[i])
      return false;
  }
  return true;
}

TEST(HashTest, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HexEncode(Sha256(std::string("a\0b", 3))), Sha256Hex(std::string("a\0b", 3)));
}

TEST(HashTest, IncrementalMatchesOneShotAtEverySplit) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  for (size_t cut = 0; cut <= text.size(); cut += 7) {
    Sha256Hasher h;
    h.Update(text.substr(0, cut)).Update("").Update(text.substr(cut));
    EXPECT_EQ(h.FinalHex(), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
    h.Update("ignored after Final");
    EXPECT_EQ(h.Final(), Sha256(text));
  }
  Sha256Hasher moved_from;
  moved_from.Update("ab");
  Sha256Hasher moved = std::move(moved_from);
  moved.Update("c");
  EXPECT_EQ(moved.Final(), Sha256("abc"));
}

TEST(HashTest, HmacSha256Rfc4231) {
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HashTest, HexRoundTripAndGoErrors) {
  const std::string bytes("\x00\x01\x7f\x80\xff", 5);
  EXPECT_EQ(HexEncode(bytes), "00017f80ff");
  EXPECT_EQ(HexDecode("00017f80ff").value(), bytes);
  EXPECT_EQ(HexDecode("00017F80FF").value(), bytes);
  EXPECT_EQ(HexDecode("").value(), "");

  struct Case {
    const char* in;
    const char* error;
  };
  const Case bad[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00z", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& c : bad) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(HashTest, Base36IsTheBigEndianNumber) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* want;
  };
  const Case cases[] = {
      {{}, "0"},
      {{0, 0}, "0"},
      {{35}, "z"},
      {{36}, "10"},
      {{0, 0, 36}, "10"},
      {{1, 0}, "74"},
      {{0xff, 0xff, 0xff, 0xff}, "1z141z3"},  // 4294967295
  };
  for (const auto& c : cases) EXPECT_EQ(Base36(c.bytes), c.want);

  // The stable-identifier scheme: first 12 digits of base 36 of SHA-256("abc").
  EXPECT_EQ(Base36(Sha256("abc")).substr(0, 12), "4nb7oofka9ml");
  std::vector<uint8_t> max(32, 0xff);
  EXPECT_EQ(Base36(max).size(), 50u);
}

TEST(HashTest, RandomAndUuid) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  std::string hex = RandomHex(16);
  EXPECT_TRUE(HasShape(hex, std::string(32, 'h'))) << hex;
  EXPECT_NE(RandomHex(16), hex);

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(HasShape(id, "hhhhhhhh-hhhh-4hhh-vhhh-hhhhhhhhhhhh")) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tessivane::base
