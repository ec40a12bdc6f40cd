// The loop and flow libraries: one YAML file per entry in a folder, the built-in entries seeded
// read-only beside the user's own. Files are replaced atomically and each folder's writes are
// serialised, so a failed or concurrent save never leaves a truncated entry behind.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// "agentloop: loop spec not found" and "agentloop: flow not found".
const base::Error& ErrLoopNotFound();
const base::Error& ErrFlowNotFound();

class LoopLibrary {
 public:
  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& id) const;
  base::Result<std::vector<LoopSpec>> List() const;
  base::Result<LoopSpec> Get(const std::string& id) const;
  // Clears the built-in flag and the locks of non-terminal nodes on *spec, sets version 1 when it
  // is not positive, validates and writes it.
  base::Status Save(LoopSpec* spec, const std::optional<StrictValidation>& opts = std::nullopt);
  base::Status CheckOverwrite(const LoopSpec& spec) const;
  base::Status Delete(const std::string& id);
  base::Result<LoopSpec> Duplicate(const std::string& src, const std::string& id,
                                   const std::string& name,
                                   const std::optional<StrictValidation>& opts = std::nullopt);
  base::Status SeedBuiltins();

 private:
  friend base::Result<LoopLibrary> NewLoopLibrary(const std::string& dir);
  explicit LoopLibrary(std::string dir);
  std::string dir_;
  std::shared_ptr<std::recursive_mutex> mu_;
};

class FlowLibrary {
 public:
  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& id) const;
  base::Result<std::vector<FlowSpec>> List() const;
  base::Result<FlowSpec> Get(const std::string& id) const;
  base::Status Save(FlowSpec* flow, const FlowResolver& resolve = nullptr);
  base::Status Delete(const std::string& id);
  base::Result<FlowSpec> Duplicate(const std::string& src, const std::string& id,
                                   const std::string& name, const FlowResolver& resolve = nullptr);
  base::Status SeedBuiltins();
  // Get as a flow resolver.
  FlowResolver Resolver() const;

 private:
  friend base::Result<FlowLibrary> NewFlowLibrary(const std::string& dir);
  explicit FlowLibrary(std::string dir);
  std::string dir_;
  std::shared_ptr<std::recursive_mutex> mu_;
};

base::Result<LoopLibrary> NewLoopLibrary(const std::string& dir);
base::Result<FlowLibrary> NewFlowLibrary(const std::string& dir);

// Locked start, end and fail nodes of the stored graph stay, unchanged but for their position.
base::Status validateLockedGraph(const std::vector<NodeYAML>& stored,
                                 const std::vector<NodeYAML>& updated);

}  // namespace tessivane::agentloop
