// The project's attestation signer: an Ed25519 key whose 32-byte seed lives in "signing.key" of
// the "verify" folder of the project's state folder, created on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/system.h"
#include "internal/verify/attest/attest.h"

namespace tessivane::services {

// The signer of the 32-byte seed at `path`; none when the file is missing, unreadable or of any
// other length.
std::optional<verify::attest::Signer> readSigner(const std::string& path);

// The signer of the seed at `path`, creating the seed (folder 0700, file 0600, published whole
// by a hard link) when the path is free. An existing file is never replaced, so a damaged one
// gives none. Concurrent creators agree on one seed. None on any failure.
std::optional<verify::attest::Signer> loadOrCreateSigner(const std::string& path);

// loadOrCreateSigner of the project's "verify/signing.key"; none when the project's state folder
// cannot be had.
std::optional<verify::attest::Signer> projectSignerForRoot(std::string_view root);
std::optional<verify::attest::Signer> projectSignerForRoot(const base::System& sys,
                                                           std::string_view root);

}  // namespace tessivane::services
