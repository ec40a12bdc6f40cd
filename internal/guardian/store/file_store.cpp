#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/guardian/store/store.h"
#include "internal/paths/folders.h"

namespace tessivane::guardian::store {

namespace {

// Serialises the scratch-write-rename sequence of every file store of the process.
std::mutex& saveMutex() {
  static std::mutex mu;
  return mu;
}

base::Error fileStoreError(std::string_view what, base::Error cause) {
  return base::Wrap(std::move(cause), "guardian/file-store: " + std::string(what));
}

// Applies `fn` to every key the record holds: provider keys, the memory-service key, the GitHub
// token, the Brave Search key and the gateway's client key.
template <typename Fn>
base::Status eachSecret(Config& cfg, Fn&& fn) {
  for (auto& p : cfg.LLMProviders) TRY_STATUS(fn(p.APIKey));
  TRY_STATUS(fn(cfg.RecolloAPIKey));
  TRY_STATUS(fn(cfg.GithubToken));
  TRY_STATUS(fn(cfg.BraveSearchKey));
  TRY_STATUS(fn(cfg.Gateway.APIKey));
  return {};
}

base::Result<Config> sealSecrets(Config cfg, const cryptobox::FieldCipher& cipher) {
  TRY_STATUS(eachSecret(cfg, [&](std::string& secret) -> base::Status {
    if (secret.empty()) return {};
    if (!cipher.HasKey()) return base::Fail("no machine key to seal the configuration's keys");
    ASSIGN_OR_RETURN(secret, cipher.EncryptField(secret));
    return {};
  }));
  return cfg;
}

base::Status openSecrets(Config& cfg, const cryptobox::FieldCipher& cipher) {
  // Values without the sealed prefix (files written before keys were sealed) pass unchanged.
  return eachSecret(cfg, [&](std::string& secret) -> base::Status {
    ASSIGN_OR_RETURN(secret, cipher.DecryptField(secret));
    return {};
  });
}

// Creates "<base>.<random>.tmp" in `dir`, owner-only; returns its descriptor and path.
base::Result<std::pair<int, std::string>> createScratch(const std::string& dir,
                                                        const std::string& base) {
  std::string pattern = base::filepath::Join(dir, base + ".XXXXXX.tmp");
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), 4, O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", pattern, errno));
  return std::make_pair(fd, std::string(buf.data()));
}

base::Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", name, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

std::string envLower(const base::Environment& env, std::string_view key) {
  return base::ToLower(base::TrimSpace(env.Getenv(key)));
}

}  // namespace

FileStore::FileStore(std::string path, FileFormat format, cryptobox::FieldCipher cipher)
    : path_(std::move(path)), format_(format), cipher_(std::move(cipher)) {}

Description FileStore::Describe() const {
  Description d;
  d.Kind = format_ == FileFormat::YAML ? "file-yaml" : "file-gob";
  d.Location = path_;
  d.Capabilities.HumanReadable = format_ == FileFormat::YAML;
  return d;
}

base::Result<Config> FileStore::Load(const base::Context&) const {
  auto data = base::ReadFile(path_);
  if (!data) {
    if (base::IsNotExist(data.error())) return NewConfig();
    return base::Fail(fileStoreError("read " + base::Quote(path_), data.error()));
  }
  if (data->empty()) return NewConfig();
  base::Result<Config> cfg =
      format_ == FileFormat::YAML ? UnmarshalYAML(*data) : UnmarshalBinary(*data);
  if (!cfg) {
    std::string what = format_ == FileFormat::YAML ? "parse yaml " : "parse gob ";
    return base::Fail(fileStoreError(what + base::Quote(path_), cfg.error()));
  }
  if (auto st = openSecrets(*cfg, cipher_); !st) {
    return base::Fail(fileStoreError("open sealed keys in " + base::Quote(path_), st.error()));
  }
  if (cfg->SchemaVersion == 0) cfg->SchemaVersion = kSchemaVersion;
  return cfg;
}

base::Status FileStore::Save(const base::Context&, Config* cfg) const {
  if (!cfg) return base::Fail("guardian/file-store: cannot save nil config");
  cfg->SchemaVersion = kSchemaVersion;
  cfg->UpdatedAt = std::chrono::system_clock::now();
  if (cfg->CreatedAt == base::Time{}) cfg->CreatedAt = cfg->UpdatedAt;

  const std::string dir = base::filepath::Dir(path_);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Fail(fileStoreError("mkdir", st.error()));
  }

  auto sealed = sealSecrets(*cfg, cipher_);
  if (!sealed) return base::Fail(fileStoreError("marshal", sealed.error()));
  std::string bytes;
  if (format_ == FileFormat::YAML) {
    auto text = MarshalYAML(*sealed);
    if (!text) return base::Fail(fileStoreError("marshal", text.error()));
    bytes = std::move(*text);
  } else {
    bytes = MarshalBinary(*sealed);
  }

  std::lock_guard lock(saveMutex());
  auto scratch = createScratch(dir, base::filepath::Base(path_));
  if (!scratch) {
    return base::Fail(fileStoreError("create scratch in " + base::Quote(dir), scratch.error()));
  }
  auto [fd, name] = *scratch;
  // The scratch file goes on every way out; after the rename there is nothing left to remove.
  struct Cleanup {
    const std::string& name;
    ~Cleanup() { ::unlink(name.c_str()); }
  } cleanup{name};

  if (auto st = writeAll(fd, bytes, name); !st) {
    ::close(fd);
    return base::Fail(fileStoreError("write " + base::Quote(name), st.error()));
  }
  if (::fchmod(fd, mode_) != 0) {
    auto err = base::PathError("chmod", name, errno);
    ::close(fd);
    return base::Fail(fileStoreError("chmod " + base::Quote(name), err));
  }
  if (::fsync(fd) != 0) {
    auto err = base::PathError("sync", name, errno);
    ::close(fd);
    return base::Fail(fileStoreError("sync " + base::Quote(name), err));
  }
  if (::close(fd) != 0) {
    return base::Fail(
        fileStoreError("close " + base::Quote(name), base::PathError("close", name, errno)));
  }
  if (auto st = base::Rename(name, path_); !st) {
    return base::Fail(
        fileStoreError("rename " + base::Quote(name) + " -> " + base::Quote(path_), st.error()));
  }
  return {};
}

FileFormat FormatFromPath(std::string_view path, const base::Environment& env) {
  std::string ext = base::ToLower(base::filepath::Ext(path));
  if (ext == ".yaml" || ext == ".yml") return FileFormat::YAML;
  if (envLower(env, "TESSIVANE_GUARDIAN_FORMAT") == "yaml") return FileFormat::YAML;
  return FileFormat::Binary;
}

base::Result<std::string> DefaultDir() {
  return DefaultDir(base::RealSystem::Get());
}

base::Result<std::string> DefaultDir(const base::System& sys) {
  const std::string raw = sys.Env().Getenv("TESSIVANE_GUARDIAN_DIR");
  std::string_view dir = base::TrimSpace(raw);
  if (!dir.empty()) return base::filepath::Clean(dir);
  ASSIGN_OR_RETURN(std::string appData, paths::AppDataDir(sys));
  return base::filepath::Join(appData, "guardian");
}

base::Result<std::shared_ptr<Store>> SelectBackend() {
  return SelectBackend(base::RealSystem::Get());
}

base::Result<std::shared_ptr<Store>> SelectBackend(const base::System& sys) {
  // The machine key lives with the application data (the guardian folder when that cannot be
  // resolved); without it the store still reads clear-text files but refuses to save keys.
  auto keyDir = paths::AppDataDir(sys);
  if (!keyDir) keyDir = DefaultDir(sys);
  cryptobox::FieldCipher cipher;
  auto aead = [&]() -> base::Result<std::shared_ptr<const cryptobox::AEAD>> {
    if (!keyDir) return base::Fail(keyDir.error());
    ASSIGN_OR_RETURN(cryptobox::Bytes key, cryptobox::MachineKey(*keyDir));
    return cryptobox::NewAEAD(key);
  }();
  if (aead) {
    cipher = cryptobox::FieldCipher(*aead);
  } else {
    base::Logf("guardian", "machine key unavailable, keys cannot be saved: {}",
               aead.error().message());
  }
  return SelectBackend(sys, std::move(cipher));
}

base::Result<std::shared_ptr<Store>> SelectBackend(const base::System& sys,
                                                   cryptobox::FieldCipher cipher) {
  const base::Environment& env = sys.Env();
  auto dir = DefaultDir(sys);
  if (!dir) return base::Fail(base::Wrap(dir.error(), "guardian/store: resolve dir"));
  if (auto st = base::MkdirAll(*dir, 0700); !st) {
    return base::Fail(base::Wrap(st.error(), "guardian/store: mkdir " + base::Quote(*dir)));
  }
  std::string kind = envLower(env, "TESSIVANE_GUARDIAN_STORE");
  std::string path;
  if (kind.empty() || kind == "file") {
    const std::string rawFile = env.Getenv("TESSIVANE_GUARDIAN_FILE");
    std::string_view file = base::TrimSpace(rawFile);
    if (!file.empty()) {
      path = std::string(file);
    } else if (envLower(env, "TESSIVANE_GUARDIAN_FORMAT") == "yaml") {
      path = base::filepath::Join(*dir, "config.yaml");
    } else {
      path = base::filepath::Join(*dir, "config.gob");
    }
  } else if (kind == "file-yaml") {
    path = base::filepath::Join(*dir, "config.yaml");
  } else if (kind == "icloud" || kind == "keychain" || kind == "1password" ||
             kind == "onepassword" || kind == "encrypted-file") {
    return base::Fail("guardian/store: backend " + base::Quote(kind) +
                      " is not yet implemented; set TESSIVANE_GUARDIAN_STORE=file or unset to "
                      "use the default gob FileStore");
  } else {
    return base::Fail("guardian/store: unknown TESSIVANE_GUARDIAN_STORE value " +
                      base::Quote(kind));
  }
  FileFormat format = FormatFromPath(path, env);
  return std::make_shared<FileStore>(std::move(path), format, std::move(cipher));
}

}  // namespace tessivane::guardian::store
