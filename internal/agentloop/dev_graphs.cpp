#include "internal/agentloop/dev_graphs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/agentloop/embedded_files.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/loop_yaml.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"

namespace tessivane::agentloop {
namespace {

constexpr std::string_view kRoot = "devgraphs/";
constexpr std::string_view kFlows = "devgraphs/flows/";
constexpr std::string_view kLibrary = "devgraphs/library/";

std::string flowJSON(const FlowSpec& f) {
  LoopSpec s;
  s.ID = f.ID;
  s.Name = f.Name;
  s.Description = f.Description;
  s.Version = f.Version;
  s.Builtin = f.Builtin;
  s.Agents = f.Agents;
  s.Nodes = f.Nodes;
  s.Edges = f.Edges;
  return LoopSpecJSON(s).dump();
}

base::Result<FlowSpec> parseFlow(std::string_view data) {
  auto f = detail::DecodeFlowSpecYAML(data);
  if (!f) return base::Fail(base::Wrap(f.error(), "agentloop: invalid flow yaml"));
  if (f->Version == 0) f->Version = 1;
  return f;
}

// Writes a new file with permission bits 0600; false when it already exists.
// Creates `path` with `data` unless something is already there. The bytes go to a temporary
// file first and are linked into place whole, so a failed write never leaves a truncated graph
// that later installs would keep.
base::Result<bool> createExclusive(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::vector<base::Error> errs;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      errs.push_back(base::PathError("write", path, errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (errs.empty() && ::fsync(fd) != 0) errs.push_back(base::PathError("sync", path, errno));
  if (::close(fd) != 0) errs.push_back(base::PathError("close", path, errno));
  if (!errs.empty()) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Join(std::move(errs)));
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (linkErr == EEXIST) return false;
    return base::Fail(base::PathError("open", path, linkErr));
  }
  return true;
}

}  // namespace

std::optional<std::string_view> developmentGraphFile(std::string_view path) {
  for (const auto& f : developmentGraphFiles())
    if (f.path == path) return f.data;
  return std::nullopt;
}

bool sameDevelopmentDefinition(const LoopSpec& a, const LoopSpec& b) {
  return LoopSpecJSON(a).dump() == LoopSpecJSON(b).dump();
}

bool sameDevelopmentDefinition(const FlowSpec& a, const FlowSpec& b) {
  return flowJSON(a) == flowJSON(b);
}

bool IsDevelopmentGraph(const LoopSpec* spec) {
  if (!spec || !validLoopSpecID(spec->ID)) return false;
  auto data = developmentGraphFile(std::string(kLibrary) + spec->ID + ".yaml");
  if (!data) return false;
  auto embedded = ParseLoopSpec(*data);
  if (!embedded) return false;
  return sameDevelopmentDefinition(*spec, *embedded);
}

bool IsDevelopmentFlow(const FlowSpec* flow) {
  if (!flow || !validLoopSpecID(flow->ID)) return false;
  auto data = developmentGraphFile(std::string(kFlows) + flow->ID + ".yaml");
  if (!data) return false;
  auto embedded = parseFlow(*data);
  if (!embedded) return false;
  FlowSpec given = *flow;
  given.Builtin = false;
  embedded->Builtin = false;
  return sameDevelopmentDefinition(given, *embedded);
}

base::Status InstallDevelopmentGraphs(const std::string& folder) {
  for (const auto& f : developmentGraphFiles()) {
    if (!f.path.starts_with(kRoot)) continue;
    std::string content(f.data);
    if (f.path.starts_with(kFlows)) {
      ASSIGN_OR_RETURN(FlowSpec flow, parseFlow(f.data));
      flow.Builtin = false;
      content = MarshalFlowSpecYAML(flow);
    }
    const std::string target =
        base::filepath::Join({folder, std::string(f.path.substr(kRoot.size()))});
    TRY_STATUS(base::MkdirAll(base::filepath::Dir(target), 0755));
    ASSIGN_OR_RETURN(bool written, createExclusive(target, content));
    (void)written;
  }
  return base::Ok();
}

}  // namespace tessivane::agentloop
