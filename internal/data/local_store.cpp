#include "internal/data/local_store.h"

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/paths/folders.h"
#include "internal/paths/project_state.h"

namespace tessivane::data {

using base::Result;

Result<Store> OpenDefault() {
  return OpenDefault(base::RealSystem::Get());
}

Result<Store> OpenDefault(const base::System& sys) {
  ASSIGN_OR_RETURN(std::string dir, paths::DataDir(sys));
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "ensure data dir"));
  }
  return Open(base::filepath::Join(dir, "tessivane.db"));
}

Result<LocalStore> OpenLocalStore() {
  return OpenLocalStore(base::RealSystem::Get());
}

Result<LocalStore> OpenLocalStore(const base::System& sys) {
  LocalStore ls;
  ASSIGN_OR_RETURN(ls.Central, OpenDefault(sys));
  ls.Pool = NewProjectPool(ls.Central, [&sys](std::string_view root) {
    return paths::EnsureProjectStateDir(sys, root);
  });
  auto cipher = [&]() -> Result<cryptobox::FieldCipher> {
    ASSIGN_OR_RETURN(std::string appData, paths::AppDataDir(sys));
    ASSIGN_OR_RETURN(cryptobox::Bytes key, cryptobox::MachineKey(appData));
    ASSIGN_OR_RETURN(auto aead, cryptobox::NewAEAD(key));
    return cryptobox::FieldCipher(aead);
  }();
  if (cipher) {
    ls.Cipher = *cipher;
  } else {
    detail::logLine("[data] field cipher unavailable: " + cipher.error().message());
  }
  return ls;
}

void LocalStore::Close() {
  if (Pool) Pool->CloseAll();
  if (auto st = Central.Close(); !st) {
    detail::logLine("[data] close central database: " + st.error().message());
  }
}

}  // namespace tessivane::data
