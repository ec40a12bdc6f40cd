// The pieces of the SQLite store that the single-file import shares.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/data/store.h"
#include "internal/verify/store/store.h"

namespace tessivane::verify::store::detail {

// Both cache tables, created where missing.
extern const char* const kCreateSQL;

// Whether a new record replaces the stored payload.
using SupersedeFunc = std::function<base::Result<bool>(const std::string& stored)>;

// Payloads of one kind by hash, asked in chunks inside one read transaction.
base::Result<Lookup<std::string>> sqliteGetPayloads(const base::Context& ctx,
                                                    const data::DBHandle& db, std::string_view kind,
                                                    const std::vector<Hash>& hashes);

// Inserts the payload under (kind, key); an identical row is left alone; a differing row is a
// conflict without a rule, kept or replaced as the rule says with one. A remote write never
// replaces a differing row.
base::Status sqlitePutImmutable(data::Tx& tx, std::string_view kind, const std::string& payload,
                                bool remote, const SupersedeFunc* rule, const Hash& key);

}  // namespace tessivane::verify::store::detail
