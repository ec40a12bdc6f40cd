#include "internal/agentloop/loop_library.h"

#include <algorithm>
#include <map>

#include "internal/agentloop/builtin_flows.h"
#include "internal/agentloop/builtin_loops.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/loop_validate.h"
#include "internal/agentloop/subflows.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string q(std::string_view s) {
  return base::Quote(s);
}

// One lock per library folder, shared by every library value opened on it.
std::shared_ptr<std::recursive_mutex> folderLock(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::recursive_mutex>> locks;
  std::string key = base::filepath::Clean(dir);
  if (auto abs = base::filepath::Abs(key)) key = *abs;
  std::lock_guard lock(mu);
  auto& l = locks[key];
  if (!l) l = std::make_shared<std::recursive_mutex>();
  return l;
}

bool isTerminalKind(const std::string& kind) {
  return kind == KindStart || kind == KindEnd || kind == KindFail;
}

std::vector<NodeYAML> unlockedNodes(const std::vector<NodeYAML>& nodes) {
  auto out = cloneNodeYAMLs(nodes);
  for (auto& n : out)
    if (!isTerminalKind(n.Kind)) n.Locked = false;
  return out;
}

std::string nodeText(const NodeYAML& n) {
  LoopSpec one;
  one.Nodes.push_back(n);
  return LoopSpecJSON(one)["nodes"][0].dump();
}

const std::map<std::string, std::string>& loopAliases() {
  static const std::map<std::string, std::string> m = {{"coding-task-ui-testing", "coding-tasks"}};
  return m;
}

const std::map<std::string, std::string>& flowAliases() {
  static const std::map<std::string, std::string> m = {
      {"code-single-task-ui", "code-single-task"}, {"final-verification-ui", "final-verification"}};
  return m;
}

const std::vector<std::string> kRetiredLoops = {
    "figma-mcp-ui-build", "coding-task-ui-testing", "rule-fixing",  "ui-building",
    "full-stack-feature", "research-web",           "figma-to-code"};
const std::vector<std::string> kRetiredFlows = {"research-3-sources", "test-3-platforms",
                                                "code-single-task-ui", "final-verification-ui"};

template <typename Spec, typename Load>
base::Result<Spec> getEntry(const std::string& dir, const std::string& id, const char* what,
                            const std::map<std::string, std::string>& aliases,
                            const base::Error& notFound, const char* notFoundText, Load load) {
  if (!validLoopSpecID(id))
    return base::Fail("agentloop: invalid " + std::string(what) + " id " + q(id));
  auto path = [&](const std::string& x) { return base::filepath::Join({dir, x + ".yaml"}); };
  auto got = load(path(id));
  if (got || !base::IsNotExist(got.error())) return got;
  auto it = aliases.find(std::string(base::TrimSpace(id)));
  if (it != aliases.end() && it->second != id) {
    auto alias = load(path(it->second));
    if (alias) return alias;
  }
  return base::Fail(base::WrapAs(notFound, std::string(notFoundText) + ": " + id));
}

template <typename Spec, typename Load>
base::Result<std::vector<Spec>> listEntries(const std::string& dir, Load load) {
  ASSIGN_OR_RETURN(auto entries, base::ReadDir(dir));
  std::vector<Spec> out;
  for (const auto& e : entries) {
    if (e.is_dir || !e.name.ends_with(".yaml")) continue;
    if (base::IsDir(base::filepath::Join({dir, e.name}))) continue;
    auto s = load(base::filepath::Join({dir, e.name}));
    if (s) out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(), [](const Spec& a, const Spec& b) {
    if (a.Builtin != b.Builtin) return a.Builtin;
    return a.Name < b.Name;
  });
  return out;
}

template <typename Spec, typename Load>
base::Status removeRetired(const std::string& dir, const std::vector<std::string>& ids,
                           const char* what, Load load) {
  for (const auto& id : ids) {
    const std::string path = base::filepath::Join({dir, id + ".yaml"});
    auto s = load(path);
    if (!s || !s->Builtin) continue;
    if (auto st = base::Remove(path); !st && !base::IsNotExist(st.error()))
      return base::Fail(
          base::Wrap(st.error(), "remove retired builtin " + std::string(what) + " " + q(id)));
  }
  return base::Ok();
}

}  // namespace

const base::Error& ErrLoopNotFound() {
  static const base::Error e = base::Error::Sentinel("agentloop: loop spec not found");
  return e;
}

const base::Error& ErrFlowNotFound() {
  static const base::Error e = base::Error::Sentinel("agentloop: flow not found");
  return e;
}

base::Status validateLockedGraph(const std::vector<NodeYAML>& stored,
                                 const std::vector<NodeYAML>& updated) {
  std::map<std::string, const NodeYAML*> byID;
  for (const auto& n : updated) byID[n.ID] = &n;
  for (const auto& s : stored) {
    if (!s.Locked || !isTerminalKind(s.Kind)) continue;
    auto it = byID.find(s.ID);
    if (it == byID.end())
      return base::Fail("agentloop: locked node " + q(s.ID) + " is required and cannot be removed");
    NodeYAML a = cloneNodeYAML(s), b = cloneNodeYAML(*it->second);
    a.Position.reset();
    b.Position.reset();
    if (nodeText(a) != nodeText(b))
      return base::Fail("agentloop: locked node " + q(s.ID) + " cannot be edited");
  }
  return base::Ok();
}

// ---- loops ----

base::Result<LoopLibrary> NewLoopLibrary(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return base::Fail("agentloop: loop library dir required");
  TRY_STATUS(base::MkdirAll(dir, 0755));
  return LoopLibrary(dir);
}

LoopLibrary::LoopLibrary(std::string dir) : dir_(std::move(dir)), mu_(folderLock(dir_)) {}

std::string LoopLibrary::Path(const std::string& id) const {
  return base::filepath::Join({dir_, id + ".yaml"});
}

base::Result<std::vector<LoopSpec>> LoopLibrary::List() const {
  return listEntries<LoopSpec>(dir_, [](const std::string& p) { return LoadLoopSpec(p); });
}

base::Result<LoopSpec> LoopLibrary::Get(const std::string& id) const {
  return getEntry<LoopSpec>(dir_, id, "loop", loopAliases(), ErrLoopNotFound(),
                            "agentloop: loop spec not found",
                            [](const std::string& p) { return LoadLoopSpec(p); });
}

base::Status LoopLibrary::CheckOverwrite(const LoopSpec& spec) const {
  auto stored = Get(spec.ID);
  if (!stored) return base::Ok();
  if (stored->Builtin)
    return base::Fail("agentloop: " + q(spec.ID) +
                      " is a builtin loop and read-only \u2014 duplicate it to customize");
  return validateLockedGraph(stored->Nodes, spec.Nodes);
}

base::Status LoopLibrary::Save(LoopSpec* spec, const std::optional<StrictValidation>& opts) {
  if (!spec) return base::Fail("agentloop: nil spec");
  std::lock_guard lock(*mu_);
  TRY_STATUS(CheckOverwrite(*spec));
  spec->Nodes = unlockedNodes(spec->Nodes);
  spec->Builtin = false;
  if (spec->Version <= 0) spec->Version = 1;
  TRY_STATUS(ValidateLoopSpecStrict(spec, opts ? *opts : StrictValidation{}));
  return base::WriteFileAtomic(Path(spec->ID), MarshalLoopSpecYAML(*spec), 0644);
}

base::Status LoopLibrary::Delete(const std::string& id) {
  std::lock_guard lock(*mu_);
  ASSIGN_OR_RETURN(auto stored, Get(id));
  if (stored.Builtin)
    return base::Fail("agentloop: " + q(id) + " is a builtin loop and cannot be deleted");
  return base::Remove(Path(id));
}

base::Result<LoopSpec> LoopLibrary::Duplicate(const std::string& src, const std::string& id,
                                              const std::string& name,
                                              const std::optional<StrictValidation>& opts) {
  std::lock_guard lock(*mu_);
  ASSIGN_OR_RETURN(LoopSpec copy, Get(src));
  if (Get(id)) return base::Fail("agentloop: loop " + q(id) + " already exists");
  copy.ID = id;
  std::string trimmed(base::TrimSpace(name));
  copy.Name = trimmed.empty() ? copy.Name + " (copy)" : trimmed;
  copy.Builtin = false;
  copy.Version = 1;
  copy.OwnerID.clear();
  copy.PublishedURL.clear();
  TRY_STATUS(Save(&copy, opts));
  return copy;
}

base::Status LoopLibrary::SeedBuiltins() {
  std::lock_guard lock(*mu_);
  for (const auto& l : BuiltinLoopSpecs()) {
    if (auto st = ValidateLoopSpecStrict(&l, StrictValidation{}); !st)
      return base::Fail(base::Wrap(st.error(), "builtin loop " + q(l.ID) + " invalid"));
    TRY_STATUS(base::WriteFileAtomic(Path(l.ID), MarshalLoopSpecYAML(l), 0644));
  }
  return removeRetired<LoopSpec>(dir_, kRetiredLoops, "loop",
                                 [](const std::string& p) { return LoadLoopSpec(p); });
}

// ---- flows ----

base::Result<FlowLibrary> NewFlowLibrary(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return base::Fail("agentloop: flow library dir required");
  TRY_STATUS(base::MkdirAll(dir, 0755));
  return FlowLibrary(dir);
}

FlowLibrary::FlowLibrary(std::string dir) : dir_(std::move(dir)), mu_(folderLock(dir_)) {}

std::string FlowLibrary::Path(const std::string& id) const {
  return base::filepath::Join({dir_, id + ".yaml"});
}

base::Result<std::vector<FlowSpec>> FlowLibrary::List() const {
  return listEntries<FlowSpec>(dir_, [](const std::string& p) { return LoadFlowSpec(p); });
}

base::Result<FlowSpec> FlowLibrary::Get(const std::string& id) const {
  return getEntry<FlowSpec>(dir_, id, "flow", flowAliases(), ErrFlowNotFound(),
                            "agentloop: flow not found",
                            [](const std::string& p) { return LoadFlowSpec(p); });
}

FlowResolver FlowLibrary::Resolver() const {
  FlowLibrary lib = *this;
  return [lib](const std::string& id) -> base::Result<std::optional<FlowSpec>> {
    ASSIGN_OR_RETURN(auto f, lib.Get(id));
    return std::optional<FlowSpec>(std::move(f));
  };
}

base::Status FlowLibrary::Save(FlowSpec* flow, const FlowResolver& resolve) {
  if (!flow) return base::Fail("agentloop: nil flow");
  std::lock_guard lock(*mu_);
  if (auto stored = Get(flow->ID)) {
    if (stored->Builtin)
      return base::Fail("agentloop: " + q(flow->ID) +
                        " is a builtin flow and read-only \u2014 duplicate it to customize");
    TRY_STATUS(validateLockedGraph(stored->Nodes, flow->Nodes));
  }
  flow->Nodes = unlockedNodes(flow->Nodes);
  flow->Builtin = false;
  if (flow->Version <= 0) flow->Version = 1;
  const FlowSpec self = *flow;
  FlowResolver fallback = resolve ? resolve : Resolver();
  FlowResolver bySelf = [self,
                         fallback](const std::string& id) -> base::Result<std::optional<FlowSpec>> {
    if (id == self.ID) return std::optional<FlowSpec>(self);
    return fallback(id);
  };
  TRY_STATUS(ValidateFlowSpecWithResolver(flow, bySelf));
  return base::WriteFileAtomic(Path(flow->ID), MarshalFlowSpecYAML(*flow), 0644);
}

base::Status FlowLibrary::Delete(const std::string& id) {
  std::lock_guard lock(*mu_);
  ASSIGN_OR_RETURN(auto stored, Get(id));
  if (stored.Builtin)
    return base::Fail("agentloop: " + q(id) + " is a builtin flow and cannot be deleted");
  return base::Remove(Path(id));
}

base::Result<FlowSpec> FlowLibrary::Duplicate(const std::string& src, const std::string& id,
                                              const std::string& name,
                                              const FlowResolver& resolve) {
  std::lock_guard lock(*mu_);
  ASSIGN_OR_RETURN(FlowSpec copy, Get(src));
  if (Get(id)) return base::Fail("agentloop: flow " + q(id) + " already exists");
  copy.ID = id;
  std::string trimmed(base::TrimSpace(name));
  copy.Name = trimmed.empty() ? copy.Name + " (copy)" : trimmed;
  copy.Builtin = false;
  copy.Version = 1;
  TRY_STATUS(Save(&copy, resolve));
  return copy;
}

base::Status FlowLibrary::SeedBuiltins() {
  std::lock_guard lock(*mu_);
  auto flows = BuiltinFlowSpecs();
  for (const auto& f : flows)
    TRY_STATUS(base::WriteFileAtomic(Path(f.ID), MarshalFlowSpecYAML(f), 0644));
  auto resolve = Resolver();
  for (const auto& f : flows)
    if (auto st = ValidateFlowSpecWithResolver(&f, resolve); !st)
      return base::Fail(base::Wrap(st.error(), "builtin flow " + q(f.ID) + " invalid"));
  return removeRetired<FlowSpec>(dir_, kRetiredFlows, "flow",
                                 [](const std::string& p) { return LoadFlowSpec(p); });
}

}  // namespace tessivane::agentloop
