#include "internal/cryptobox/cryptobox.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/base64.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/cryptobox/keychain_runner.h"

namespace tessivane::cryptobox {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::Base64Decode;
using base::Base64Encode;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

Result<Bytes> randomBytes(std::size_t n) {
  Bytes out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail("crypto/rand: random source failed");
  }
  return out;
}

Result<CommandOutput> runKeychain(const Keychain& kc, std::vector<std::string> args, bool combine) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(kc.tool);
  for (auto& a : args) argv.push_back(std::move(a));
  if (kc.run) return kc.run(argv, combine);
  return detail::runKeychainTool(argv, combine);
}

}  // namespace

const Error& ErrEncryptedButNoCipher() {
  static const Error err =
      Error::Sentinel("cryptobox: value is encrypted but no key is configured");
  return err;
}

Result<std::shared_ptr<const AEAD>> NewAEAD(std::string_view key) {
  if (key.size() != kKeySize) {
    return base::Fail(fmt::format("cryptobox: key must be {} bytes, got {}", kKeySize, key.size()));
  }
  return std::shared_ptr<const AEAD>(new AEAD(key));
}

Result<Bytes> AEAD::Encrypt(std::string_view plaintext) const {
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return base::Fail(base::Wrap(nonce.error(), "cryptobox: nonce"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail("cryptobox: new gcm: out of memory");
  const auto* k = reinterpret_cast<const unsigned char*>(key_.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce->data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1) {
    return base::Fail("cryptobox: new gcm: cipher setup failed");
  }
  Bytes out = *nonce;
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), dst, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return base::Fail("cryptobox: seal failed");
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1)
    return base::Fail("cryptobox: seal failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plaintext.size()) != 1) {
    return base::Fail("cryptobox: seal failed");
  }
  return out;
}

Result<Bytes> AEAD::Decrypt(std::string_view sealed) const {
  if (sealed.size() < kNonceSize) return base::Fail("cryptobox: ciphertext too short");
  auto openFailed = [] {
    return base::Fail(
        base::Wrap(Error("cipher: message authentication failed"), "cryptobox: open"));
  };
  if (sealed.size() < kNonceSize + kTagSize) return openFailed();
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail("cryptobox: new gcm: out of memory");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key_.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return base::Fail("cryptobox: new gcm: cipher setup failed");
  }
  Bytes out(body.size(), '\0');
  int len = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                                         &len, reinterpret_cast<const unsigned char*>(body.data()),
                                         static_cast<int>(body.size())) != 1) {
    return openFailed();
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return openFailed();
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) !=
      1) {
    return openFailed();
  }
  return out;
}

Result<std::string> FieldCipher::EncryptField(std::string_view value) const {
  if (!aead_ || value.empty()) return std::string(value);
  ASSIGN_OR_RETURN(Bytes sealed, aead_->Encrypt(value));
  return std::string(kFieldPrefix) + Base64Encode(sealed);
}

Result<std::string> FieldCipher::DecryptField(std::string_view value) const {
  if (value.size() < kFieldPrefix.size() || !value.starts_with(kFieldPrefix)) {
    return std::string(value);
  }
  if (!aead_) return base::Fail(ErrEncryptedButNoCipher());
  ASSIGN_OR_RETURN(Bytes sealed, Base64Decode(value.substr(kFieldPrefix.size())));
  ASSIGN_OR_RETURN(Bytes plain, aead_->Decrypt(sealed));
  return plain;
}

// ---- key stores ----

Result<std::optional<Bytes>> KeychainKeyStore::Get() const {
  ASSIGN_OR_RETURN(CommandOutput out,
                   runKeychain(keychain_,
                               {"find-generic-password", "-s", std::string(kKeychainService), "-a",
                                std::string(kKeychainAccount), "-w"},
                               false));
  if (out.exit_code == kKeychainItemNotFound) return std::optional<Bytes>();
  if (out.exit_code != 0) return base::Fail(fmt::format("exit status {}", out.exit_code));
  ASSIGN_OR_RETURN(Bytes key, Base64Decode(base::TrimSpace(out.output)));
  return std::optional<Bytes>(std::move(key));
}

Status KeychainKeyStore::Set(std::string_view key) const {
  auto out = runKeychain(keychain_,
                         {"add-generic-password", "-s", std::string(kKeychainService), "-a",
                          std::string(kKeychainAccount), "-w", Base64Encode(key), "-U"},
                         true);
  if (!out || out->exit_code != 0) {
    std::string captured = out ? std::string(base::TrimSpace(out->output)) : "";
    return base::Fail("cryptobox: keychain store failed: " + captured);
  }
  return base::Ok();
}

Result<std::optional<Bytes>> FileKeyStore::Get() const {
  auto text = base::ReadFile(Path);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::optional<Bytes>();
    return base::Fail(text.error());
  }
  ASSIGN_OR_RETURN(Bytes key, Base64Decode(base::TrimSpace(*text)));
  return std::optional<Bytes>(std::move(key));
}

// The key file is replaced atomically and is owner-only from its first byte on.
Status FileKeyStore::Set(std::string_view key) const {
  TRY_STATUS(base::MkdirAll(base::filepath::Dir(Path), 0700));
  return base::WriteFileAtomic(Path, Base64Encode(key), 0600);
}

Status FileKeyStore::KeepReplaced(std::size_t bytes) const {
  std::string stamp;
  for (char c : base::FormatRFC3339(base::SystemClock::Get().Now()))
    if (c != '-' && c != ':') stamp += c;
  const std::string stem = fmt::format("{}.replaced-{}-wrong-length-{}", Path, stamp, bytes);
  // A hard link leaves the key file in place until Set replaces it, and never overwrites an
  // earlier copy of the same second.
  std::string kept = stem;
  for (int i = 2; ::link(Path.c_str(), kept.c_str()) != 0; ++i) {
    if (errno != EEXIST || i > 100) {
      return base::Fail(
          base::Wrap(base::PathError("link", kept, errno), "cryptobox: keep replaced key file"));
    }
    kept = fmt::format("{}-{}", stem, i);
  }
  base::Log("cryptobox")
      .Warn("machine key file held a key of the wrong length; kept it aside and created a new key",
            {{"bytes", bytes}, {"kept", kept}});
  return base::Ok();
}

Result<Bytes> LoadOrCreateKey(const KeyStore& store) {
  ASSIGN_OR_RETURN(std::optional<Bytes> existing, store.Get());
  if (existing && existing->size() == kKeySize) return *existing;
  if (existing) TRY_STATUS(store.KeepReplaced(existing->size()));
  auto fresh = randomBytes(kKeySize);
  if (!fresh) return base::Fail(base::Wrap(fresh.error(), "cryptobox: generate key"));
  TRY_STATUS(store.Set(*fresh));
  return *fresh;
}

std::string MachineKeyFilePath(std::string_view folder) {
  return base::filepath::Join(std::string(folder), "keys", "content.key");
}

namespace detail {
bool keychainAvailable(const Keychain& keychain) {
  struct stat st {};
  if (keychain.tool.empty() || ::stat(keychain.tool.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(keychain.tool.c_str(), X_OK) == 0;
}
}  // namespace detail

Result<Bytes> MachineKey(std::string_view folder, const Keychain& keychain) {
  if (detail::keychainAvailable(keychain)) {
    auto key = LoadOrCreateKey(KeychainKeyStore(keychain));
    if (key) return key;
  }
  return LoadOrCreateKey(FileKeyStore(MachineKeyFilePath(folder)));
}

Status DeleteMachineKey(std::string_view folder, const Keychain& keychain) {
  std::vector<Error> errs;
  if (detail::keychainAvailable(keychain)) {
    auto out = runKeychain(keychain,
                           {"delete-generic-password", "-s", std::string(kKeychainService), "-a",
                            std::string(kKeychainAccount)},
                           true);
    if (!out || (out->exit_code != 0 && out->exit_code != kKeychainItemNotFound)) {
      std::string captured = out ? std::string(base::TrimSpace(out->output)) : "";
      errs.emplace_back("cryptobox: keychain delete failed: " + captured);
    }
  }
  if (auto removed = base::Remove(MachineKeyFilePath(folder));
      !removed && !base::IsNotExist(removed.error())) {
    errs.push_back(base::Wrap(removed.error(), "cryptobox: remove key file"));
  }
  if (errs.empty()) return base::Ok();
  return base::Fail(base::Join(std::move(errs)));
}

}  // namespace tessivane::cryptobox
