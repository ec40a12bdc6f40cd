#include "internal/base/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tessivane::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase36Digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "hash: %s failed\n", what);
  std::abort();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's InvalidByteError text: "encoding/hex: invalid byte: %#U".
Error InvalidHexByte(unsigned char b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", b);
  std::string text = buf;
  if (b >= 0x20 && b < 0x7f) {
    text += " '";
    text.push_back(static_cast<char>(b));
    text += "'";
  } else if (b >= 0xa1 && b != 0xad) {  // printable Latin-1, written as UTF-8
    text += " '";
    text.push_back(static_cast<char>(0xc0 | (b >> 6)));
    text.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    text += "'";
  }
  return Error(std::move(text));
}

}  // namespace

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    Die("EVP_Digest");
  return out;
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  Sha256Digest digest{};
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    Die("EVP_DigestInit_ex");
}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

Sha256Hasher& Sha256Hasher::Update(std::span<const uint8_t> data) {
  if (!impl_->finished && !data.empty() &&
      EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1)
    Die("EVP_DigestUpdate");
  return *this;
}

Sha256Digest Sha256Hasher::Final() {
  if (!impl_->finished) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, impl_->digest.data(), &len) != 1) Die("EVP_DigestFinal_ex");
    impl_->finished = true;
  }
  return impl_->digest;
}

std::string Sha256Hasher::FinalHex() {
  return HexEncode(Final());
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest out;
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size())
    Die("HMAC");
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    int a = HexValue(hex[j - 1]), b = HexValue(hex[j]);
    if (a < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(hex[j - 1])));
    if (b < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(hex[j])));
    out.push_back(static_cast<char>((a << 4) | b));
  }
  if (hex.size() % 2 == 1) {
    if (HexValue(hex[j - 1]) < 0)
      return Fail(InvalidHexByte(static_cast<unsigned char>(hex[j - 1])));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base36(std::span<const uint8_t> data) {
  // Schoolbook division of the big-endian number by 36, collecting remainders.
  std::vector<uint8_t> num(data.begin(), data.end());
  size_t start = 0;
  std::string digits;
  for (;;) {
    while (start < num.size() && num[start] == 0) ++start;
    if (start == num.size()) break;
    unsigned rem = 0;
    for (size_t i = start; i < num.size(); ++i) {
      unsigned cur = (rem << 8) | num[i];
      num[i] = static_cast<uint8_t>(cur / 36);
      rem = cur % 36;
    }
    digits.push_back(kBase36Digits[rem]);
  }
  if (digits.empty()) return "0";
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  constexpr size_t kChunk = 1 << 20;
  for (size_t off = 0; off < n; off += kChunk) {
    size_t len = std::min(kChunk, n - off);
    if (RAND_bytes(out.data() + off, static_cast<int>(len)) != 1) Die("RAND_bytes");
  }
  return out;
}

std::string RandomHex(size_t n) {
  return HexEncode(RandomBytes(n));
}

std::string NewUUID() {
  std::vector<uint8_t> b = RandomBytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace tessivane::base
