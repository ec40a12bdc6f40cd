#include "internal/cryptobox/cryptobox.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/cryptobox/keychain_runner.h"

namespace tessivane::cryptobox {
namespace {

using base::Error;
using base::Result;
using base::Status;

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

std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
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

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint32_t(uint8_t(data[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict standard Base64 as Go's StdEncoding reads it: padding required, line ends skipped,
// anything else outside the alphabet is an error naming the byte's offset.
Result<Bytes> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto corrupt = [](std::size_t at) {
    return base::Fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  while (i < text.size()) {
    int quad[4];
    std::size_t got = 0;
    std::size_t pad_at = std::string_view::npos;
    std::size_t last = i;
    while (got < 4 && i < text.size()) {
      char c = text[i];
      if (c == '\n' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '=') {
        pad_at = i;
        break;
      }
      int v = value(c);
      if (v < 0) return corrupt(i);
      quad[got++] = v;
      last = i;
      ++i;
    }
    if (pad_at != std::string_view::npos) {
      // Padding: "xx==" or "xxx=" and then the end of the input (line ends aside).
      if (got < 2) return corrupt(pad_at);
      std::size_t need = 4 - got;
      std::size_t j = pad_at;
      std::size_t seen = 0;
      while (j < text.size() && seen < need) {
        if (text[j] == '\n' || text[j] == '\r') {
          ++j;
          continue;
        }
        if (text[j] != '=') return corrupt(j);
        ++seen;
        ++j;
      }
      if (seen < need) return corrupt(text.size());
      while (j < text.size() && (text[j] == '\n' || text[j] == '\r')) ++j;
      if (j < text.size()) return corrupt(j);
      uint32_t v = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12);
      if (got == 3) v |= uint32_t(quad[2]) << 6;
      out += char((v >> 16) & 0xff);
      if (got == 3) out += char((v >> 8) & 0xff);
      return out;
    }
    if (got == 0) break;
    if (got < 4) return corrupt(got == 1 ? last : i);
    uint32_t v = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12) | (uint32_t(quad[2]) << 6) |
                 uint32_t(quad[3]);
    out += char((v >> 16) & 0xff);
    out += char((v >> 8) & 0xff);
    out += char(v & 0xff);
  }
  return out;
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
  ASSIGN_OR_RETURN(Bytes key, Base64Decode(trimSpace(out.output)));
  return std::optional<Bytes>(std::move(key));
}

Status KeychainKeyStore::Set(std::string_view key) const {
  auto out = runKeychain(keychain_,
                         {"add-generic-password", "-s", std::string(kKeychainService), "-a",
                          std::string(kKeychainAccount), "-w", Base64Encode(key), "-U"},
                         true);
  if (!out || out->exit_code != 0) {
    std::string captured = out ? std::string(trimSpace(out->output)) : "";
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
  ASSIGN_OR_RETURN(Bytes key, Base64Decode(trimSpace(*text)));
  return std::optional<Bytes>(std::move(key));
}

// The key file is replaced atomically and is owner-only from its first byte on.
Status FileKeyStore::Set(std::string_view key) const {
  TRY_STATUS(base::MkdirAll(base::filepath::Dir(Path), 0700));
  return base::WriteFileAtomic(Path, Base64Encode(key), 0600);
}

Result<Bytes> LoadOrCreateKey(const KeyStore& store) {
  ASSIGN_OR_RETURN(std::optional<Bytes> existing, store.Get());
  if (existing && existing->size() == kKeySize) return *existing;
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
      std::string captured = out ? std::string(trimSpace(out->output)) : "";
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
