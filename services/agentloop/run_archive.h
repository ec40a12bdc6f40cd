// A run folder as one ZIP archive (deflate entries named "<run id>/<relative path>", no times or
// permissions). Only regular files are taken; links, sockets and pipes are passed over. Entries
// are compressed and handed to the sink as they are made, so the archive is never held whole;
// each file contributes at most its first 40 MiB and the files together at most the total cap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessivane::services {

class AgentLoopService;

inline constexpr int64_t kRunArchiveFileCap = 41943040;           // 40 MiB per file
inline constexpr int64_t kRunArchiveTotalCap = int64_t{1} << 31;  // 2 GiB of file bytes
inline constexpr size_t kRunArchiveMaxEntries = 65535;

using ArchiveSink = std::function<base::Status(std::string_view)>;

struct runArchiveLimits {
  int64_t FileCap = kRunArchiveFileCap;
  int64_t TotalCap = kRunArchiveTotalCap;
};

// Writes the archive of `dir` with entry names under `name` to the sink.
base::Status zipRunFolder(const std::string& dir, const std::string& name, const ArchiveSink& sink,
                          runArchiveLimits limits = {});

// The archive of a run folder, written to `destination` (replaced atomically).
base::Status ZipSwarmRunTo(AgentLoopService& service, const std::string& run_id,
                           const std::string& destination);

}  // namespace tessivane::services
