// Port records: a local back end that listens on a port announces itself to other local
// processes with one JSON file in the backends folder of the product home folder, and removes it
// when it stops. Publishers also reap the records of processes that died.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/system.h"

namespace tessivane::portreg {

struct Record {
  int SchemaVersion = 0;  // 1 when 0
  std::string Role;       // required
  std::string WindowID;
  std::string ProjectRoot;
  int PID = 0;         // the publisher's own pid when 0
  std::string Scheme;  // "http" when empty
  std::string Host;    // "127.0.0.1" when empty
  int Port = 0;
  std::string BaseURL;
  std::string APIPath;
  std::string HealthURL;
  std::string StartedAt;
  std::string StartToken;  // identity of the owner's process start; none on Linux
};

// The records folder: "backends" in the product home folder.
base::Result<std::string> Dir();
base::Result<std::string> Dir(const base::System& sys);

// Fills the defaults, reaps stale records and writes the record atomically.
base::Status Publish(Record rec);
base::Status Publish(Record rec, const base::System& sys);

// Deletes the record of the role and window; a missing record is no error.
base::Status Remove(std::string_view role, std::string_view window_id);
base::Status Remove(std::string_view role, std::string_view window_id, const base::System& sys);

namespace detail {
// The record's file name without ".json".
std::string key(std::string_view role, std::string_view window_id);
// Whether a process with the pid exists (signal 0).
bool pidExists(int pid);
}  // namespace detail

}  // namespace tessivane::portreg
