// Start and stop of the local store for the program's composition root: the central database,
// the project pool over it and the field cipher of the machine key.
#pragma once

#include "internal/base/error.h"
#include "internal/base/system.h"
#include "internal/cryptobox/cryptobox.h"
#include "internal/data/project_pool.h"
#include "internal/data/store.h"

namespace tessivane::data {

struct LocalStore {
  Store Central;
  ProjectPoolPtr Pool;
  // Seals the settings' session token and opens rows of the encrypted era; without a machine
  // key it holds no key (the failure is logged).
  cryptobox::FieldCipher Cipher;

  // Closes the project databases first, then the central database. Safe to call twice.
  void Close();
};

// OpenDefault, then the pool over the central store, then the machine key's cipher.
base::Result<LocalStore> OpenLocalStore();
// The same with the folders of `sys` (its environment decides the application data folder);
// `sys` must outlive the store.
base::Result<LocalStore> OpenLocalStore(const base::System& sys);
// The central database in the data folder of `sys`.
base::Result<Store> OpenDefault(const base::System& sys);

}  // namespace tessivane::data
