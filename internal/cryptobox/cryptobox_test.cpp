#include "internal/cryptobox/cryptobox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/temp_dir.h"

namespace tessivane::cryptobox {
namespace {

using base::Base64Encode;

std::string testKey(char fill = 'k') {
  return std::string(kKeySize, fill);
}

FieldCipher testCipher(char fill = 'k') {
  auto aead = NewAEAD(testKey(fill));
  EXPECT_TRUE(aead.has_value());
  return FieldCipher(*aead);
}

TEST(AeadTest, RejectsKeysOfTheWrongLength) {
  auto r = NewAEAD(std::string(16, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cryptobox: key must be 32 bytes, got 16");
}

TEST(AeadTest, SealsWithFreshNonceAndOpens) {
  auto aead = *NewAEAD(testKey());
  auto a = *aead->Encrypt("hello");
  auto b = *aead->Encrypt("hello");
  EXPECT_EQ(a.size(), kNonceSize + 5 + kTagSize);
  EXPECT_NE(a, b);
  EXPECT_EQ(*aead->Decrypt(a), "hello");
  EXPECT_EQ(*aead->Decrypt(*aead->Encrypt("")), "");

  auto shortValue = aead->Decrypt("short");
  ASSERT_FALSE(shortValue);
  EXPECT_EQ(shortValue.error().message(), "cryptobox: ciphertext too short");

  std::string tampered = a;
  tampered[kNonceSize] ^= 1;
  auto bad = aead->Decrypt(tampered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cryptobox: open: cipher: message authentication failed");

  auto other = *NewAEAD(testKey('z'));
  EXPECT_FALSE(other->Decrypt(a));
}

TEST(FieldCipherTest, PlainValuesPassWithOrWithoutKey) {
  FieldCipher none;
  FieldCipher keyed = testCipher();
  for (const char* v : {"", "kx.enc.v", "plain text", "KX.ENC.V1:abc"}) {
    EXPECT_EQ(*none.DecryptField(v), v);
    EXPECT_EQ(*keyed.DecryptField(v), v);
  }
  EXPECT_EQ(*none.EncryptField("secret"), "secret");
  EXPECT_EQ(*keyed.EncryptField(""), "");
}

TEST(FieldCipherTest, RoundTripAndFailures) {
  FieldCipher c = testCipher();
  auto enc = *c.EncryptField("héllo wörld");
  EXPECT_TRUE(enc.starts_with("kx.enc.v1:"));
  EXPECT_NE(enc, *c.EncryptField("héllo wörld"));
  EXPECT_EQ(*c.DecryptField(enc), "héllo wörld");

  auto noKey = FieldCipher().DecryptField(enc);
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(base::Is(noKey.error(), ErrEncryptedButNoCipher()));
  EXPECT_EQ(noKey.error().message(), "cryptobox: value is encrypted but no key is configured");

  auto exactPrefix = c.DecryptField("kx.enc.v1:");
  ASSERT_FALSE(exactPrefix);
  EXPECT_EQ(exactPrefix.error().message(), "cryptobox: ciphertext too short");

  EXPECT_FALSE(c.DecryptField("kx.enc.v1:@@@@"));

  auto wrongKey = testCipher('q').DecryptField(enc);
  ASSERT_FALSE(wrongKey);
  EXPECT_TRUE(wrongKey.error().message().starts_with("cryptobox: open: "));
}

TEST(FileKeyStoreTest, CreatesOwnerOnlyKeyAndReplacesShortKey) {
  base::TempDir dir;
  std::string path = MachineKeyFilePath(dir.path());
  EXPECT_EQ(path, dir.path() + "/keys/content.key");
  FileKeyStore store(path);
  EXPECT_EQ(store.Name(), "file");
  EXPECT_FALSE(store.Get()->has_value());

  auto key = LoadOrCreateKey(store);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), kKeySize);
  EXPECT_EQ(*base::ReadFile(path), Base64Encode(*key));
  EXPECT_EQ(base::Stat(path)->perm(), 0600u);
  EXPECT_EQ(base::Stat(dir.path() + "/keys")->perm(), 0700u);
  EXPECT_EQ(*LoadOrCreateKey(store), *key);

  // A 16-byte key (with a line end, as an editor leaves it) is replaced by a new 32-byte key;
  // the old file stays beside it under a name that says when and why, and the log says where.
  const std::string shortKey = Base64Encode(std::string(16, 'a')) + "\n";
  Keychain missing{dir.path() + "/no-such-tool", {}};
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(base::WriteFile(path, shortKey, 0644));
    base::LogCapture log;
    auto replaced = MachineKey(dir.path(), missing);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), kKeySize);
    EXPECT_NE(*replaced, *key);
    EXPECT_EQ(base::Stat(path)->perm(), 0600u);
    std::vector<std::string> kept;
    auto entries = base::ReadDir(dir.path() + "/keys");
    ASSERT_TRUE(entries);
    for (const auto& e : *entries)
      if (e.name.starts_with("content.key.replaced-")) kept.push_back(e.name);
    ASSERT_EQ(kept.size(), static_cast<size_t>(round));  // a second one does not overwrite
    for (const auto& name : kept) {
      EXPECT_TRUE(name.find("-wrong-length-16") != std::string::npos) << name;
      EXPECT_EQ(*base::ReadFile(dir.path() + "/keys/" + name), shortKey);
    }
    EXPECT_NE(log.Text().find("kept it aside"), std::string::npos) << log.Text();
  }

  ASSERT_TRUE(base::WriteFile(path, "not base64!", 0600));
  EXPECT_FALSE(store.Get());
}

// A stand-in for the keychain tool: keeps the item in a file next to it and logs its arguments.
class FakeKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = dir_.Write("bin/security", R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls"
[ -f "$here/fail" ] && { echo "keychain locked" >&2; exit 51; }
case "$1" in
  find-generic-password) [ -f "$here/item" ] || exit 44; cat "$here/item"; echo ;;
  add-generic-password) printf '%s' "$7" > "$here/item" ;;
  delete-generic-password) [ -f "$here/item" ] || exit 44; rm "$here/item" ;;
esac
)");
    ASSERT_TRUE(base::Chmod(tool_, 0700));
  }
  std::string file(const char* name) { return dir_.path() + "/bin/" + name; }
  Keychain keychain() { return Keychain{tool_, {}}; }

  base::TempDir dir_;
  std::string tool_;
};

TEST_F(FakeKeychain, MissingItemCreatesKeyInKeychainOnly) {
  auto key = MachineKey(dir_.path(), keychain());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), kKeySize);
  EXPECT_EQ(*base::ReadFile(file("item")), Base64Encode(*key));
  EXPECT_FALSE(base::Exists(MachineKeyFilePath(dir_.path())));
  EXPECT_EQ(*base::ReadFile(file("calls")),
            "find-generic-password -s com.tessivane.app -a jxmijewck-lyxcxpw-gir -w\n"
            "add-generic-password -s com.tessivane.app -a jxmijewck-lyxcxpw-gir -w " +
                Base64Encode(*key) + " -U\n");
  EXPECT_EQ(*MachineKey(dir_.path(), keychain()), *key);

  ASSERT_TRUE(DeleteMachineKey(dir_.path(), keychain()));
  EXPECT_FALSE(base::Exists(file("item")));
  // Nothing left to delete: status 44 and a missing file are both success.
  EXPECT_TRUE(DeleteMachineKey(dir_.path(), keychain()));
}

TEST_F(FakeKeychain, FailingKeychainFallsBackToFileAndDeleteReportsBoth) {
  ASSERT_TRUE(base::WriteFile(file("fail"), ""));
  auto store = KeychainKeyStore(keychain()).Set(testKey());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "cryptobox: keychain store failed: keychain locked");

  auto key = MachineKey(dir_.path(), keychain());
  ASSERT_TRUE(key);
  EXPECT_EQ(*FileKeyStore(MachineKeyFilePath(dir_.path())).Get().value(), *key);

  auto del = DeleteMachineKey(dir_.path(), keychain());
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "cryptobox: keychain delete failed: keychain locked");
  EXPECT_FALSE(base::Exists(MachineKeyFilePath(dir_.path())));
}

}  // namespace
}  // namespace tessivane::cryptobox
