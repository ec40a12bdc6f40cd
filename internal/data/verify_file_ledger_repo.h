// The verification file ledger: per project and file, the digest of the file's verification
// inputs as of its last verification (`verify_file_ledger`). The empty file path holds the
// digest of the project-wide inputs. Leaves are opaque here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/data/project_pool.h"

namespace tessivane::data {

class VerifyFileLedgerRepo {
 public:
  explicit VerifyFileLedgerRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}

  // False for a repository made from a missing one.
  explicit operator bool() const { return pool_ != nullptr; }

  base::Result<std::map<std::string, std::string>> Load(std::string_view root) const;
  base::Status Replace(std::string_view root,
                       const std::map<std::string, std::string>& leaves) const;
  base::Status Upsert(std::string_view root,
                      const std::map<std::string, std::string>& leaves) const;
  base::Status Delete(std::string_view root, const std::vector<std::string>& paths) const;
  base::Status Clear(std::string_view root) const;

 private:
  ProjectPoolPtr pool_;
};

}  // namespace tessivane::data
