// Field cipher and machine key: AES-256-GCM over a 32-byte key that never leaves the machine, the
// "kx.enc.v1:" field value format, and the key stores (keychain tool or a key file).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::cryptobox {

// Byte strings (keys, sealed values, plaintexts) are held in std::string.
using Bytes = std::string;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::string_view kFieldPrefix = "kx.enc.v1:";

// "cryptobox: value is encrypted but no key is configured" (match with base::Is).
const base::Error& ErrEncryptedButNoCipher();

// One AES-256-GCM cipher. A sealed value is nonce || ciphertext || tag; no associated data.
// Read-only after construction; safe for concurrent use.
class AEAD {
 public:
  base::Result<Bytes> Encrypt(std::string_view plaintext) const;
  base::Result<Bytes> Decrypt(std::string_view sealed) const;

 private:
  friend base::Result<std::shared_ptr<const AEAD>> NewAEAD(std::string_view key);
  explicit AEAD(std::string_view key) : key_(key) {}
  Bytes key_;
};

base::Result<std::shared_ptr<const AEAD>> NewAEAD(std::string_view key);

// Encrypts and decrypts single column values. A cipher without an AEAD passes plain values
// through and refuses encrypted ones.
class FieldCipher {
 public:
  FieldCipher() = default;
  explicit FieldCipher(std::shared_ptr<const AEAD> aead) : aead_(std::move(aead)) {}

  bool HasKey() const { return aead_ != nullptr; }
  base::Result<std::string> EncryptField(std::string_view value) const;
  base::Result<std::string> DecryptField(std::string_view value) const;

 private:
  std::shared_ptr<const AEAD> aead_;
};

// Where the machine key is kept.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key, nullopt when there is none.
  virtual base::Result<std::optional<Bytes>> Get() const = 0;
  virtual std::string Name() const = 0;
  virtual base::Status Set(std::string_view key) const = 0;
  // Called before a stored key of the wrong length (`bytes` long) is replaced: a store that can
  // keep the old key beside the new one does so. Failing stops the replacement.
  virtual base::Status KeepReplaced(std::size_t bytes) const {
    (void)bytes;
    return base::Ok();
  }
};

// The outcome of one run of the keychain tool.
struct CommandOutput {
  int exit_code = 0;   // the exit status; -1 when the tool did not exit normally
  std::string output;  // standard output, or standard output and error together when asked
};

// Runs argv (argv[0] is the tool) and reports its exit status and output. Only a failure to run
// the tool at all is an error; a non-zero exit status is reported in CommandOutput.
using CommandRunner = std::function<base::Result<CommandOutput>(
    const std::vector<std::string>& argv, bool combine_stderr)>;

// The keychain command-line tool: its path and how it is run. Tests point `tool` at a fake.
struct Keychain {
  std::string tool = "/usr/bin/security";
  CommandRunner run;  // empty: the process runner of base
};

inline constexpr std::string_view kKeychainService = "com.tessivane.app";
inline constexpr std::string_view kKeychainAccount = "jxmijewck-lyxcxpw-gir";
inline constexpr int kKeychainItemNotFound = 44;

class KeychainKeyStore : public KeyStore {
 public:
  explicit KeychainKeyStore(Keychain keychain = {}) : keychain_(std::move(keychain)) {}
  base::Result<std::optional<Bytes>> Get() const override;
  std::string Name() const override { return "keychain"; }
  base::Status Set(std::string_view key) const override;

 private:
  Keychain keychain_;
};

class FileKeyStore : public KeyStore {
 public:
  explicit FileKeyStore(std::string path) : Path(std::move(path)) {}
  base::Result<std::optional<Bytes>> Get() const override;
  std::string Name() const override { return "file"; }
  base::Status Set(std::string_view key) const override;
  // Keeps the old file beside the key file as "content.key.replaced-<UTC time>-wrong-length-<n>",
  // so values sealed with it stay recoverable, and logs where it went.
  base::Status KeepReplaced(std::size_t bytes) const override;

  std::string Path;
};

// The key of `store`, or a new random key saved there when it holds none of the right length.
base::Result<Bytes> LoadOrCreateKey(const KeyStore& store);

// The machine key for the application data folder: the keychain when its tool is usable, else
// (or when the keychain fails) the file folder/keys/content.key.
base::Result<Bytes> MachineKey(std::string_view folder, const Keychain& keychain = {});

// Removes the machine key from the keychain (when usable) and the key file.
base::Status DeleteMachineKey(std::string_view folder, const Keychain& keychain = {});

// The key file of the application data folder.
std::string MachineKeyFilePath(std::string_view folder);

namespace detail {
// Whether the keychain tool exists and is executable.
bool keychainAvailable(const Keychain& keychain);
}  // namespace detail

}  // namespace tessivane::cryptobox
