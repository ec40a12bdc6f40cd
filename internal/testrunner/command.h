// Running one test command and collecting what it printed.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/hostpath/hostpath.h"

namespace tessivane::testrunner::detail {

struct Captured {
  std::string out;
  std::string err;
  int exit_code = 0;  // the non-zero status, -1 for a signal, else 0
  std::string error;  // a failure other than a non-zero exit, only while ctx is live
};

// Runs cmd with the test command settings, standard output and error collected apart.
Captured runTestCommand(const base::Context& ctx, hostpath::Cmd cmd);

// A closed, empty file "<prefix>*.json" in the system's temporary folder, removed with the
// object.
class TempReport {
 public:
  explicit TempReport(const std::string& prefix);
  ~TempReport();
  TempReport(const TempReport&) = delete;
  TempReport& operator=(const TempReport&) = delete;
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

}  // namespace tessivane::testrunner::detail
