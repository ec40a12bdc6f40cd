#include "internal/agentloop/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/file_kv.h"
#include "internal/agentloop/graph.h"
#include "internal/agentloop/loop_file.h"
#include "internal/agentloop/text_util.h"
#include "internal/base/context.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace tessivane::agentloop {

using detail::ojson;

// ---- RunMeta JSON ----

ojson ToJSON(const RunMeta& m) {
  ojson j = ojson::object();
  j["run_id"] = m.RunID;
  j["goal"] = m.Goal;
  j["status"] = m.Status;
  if (!m.LLMs.empty()) j["llms"] = m.LLMs;
  j["llm_calls"] = m.LLMCalls;
  j["tokens"] = ToJSON(m.Tokens);
  if (m.MaxParallel != 0) j["max_parallel"] = m.MaxParallel;
  if (!m.RecolloProject.empty()) j["recollo_project"] = m.RecolloProject;
  if (!m.Workdir.empty()) j["workdir"] = m.Workdir;
  if (!m.ModelID.empty()) j["model_id"] = m.ModelID;
  if (!m.RoleModels.empty()) {
    ojson rm = ojson::object();
    for (const auto& [k, v] : m.RoleModels) rm[k] = v;
    j["role_models"] = std::move(rm);
  }
  if (!m.PlanArtifactSHA256.empty()) j["plan_artifact_sha256"] = m.PlanArtifactSHA256;
  if (!IsZero(m.CreatedAt)) j["created_at"] = detail::FormatTime(m.CreatedAt);
  j["updated_at"] = detail::FormatTime(m.UpdatedAt);
  return j;
}

base::Status FromJSON(const nlohmann::json& j, RunMeta& out) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into agentloop.RunMeta");
  detail::FieldReader r(j);
  r.Str("run_id", out.RunID);
  r.Str("goal", out.Goal);
  r.Str("status", out.Status);
  r.StrList("llms", out.LLMs);
  r.Int("llm_calls", out.LLMCalls);
  if (const auto* t = r.Raw("tokens")) {
    if (auto st = FromJSON(*t, out.Tokens); !st) r.Fail(st.error().message());
  }
  r.Int("max_parallel", out.MaxParallel);
  r.Str("recollo_project", out.RecolloProject);
  r.Str("workdir", out.Workdir);
  r.Str("model_id", out.ModelID);
  r.StrMap("role_models", out.RoleModels);
  r.Str("plan_artifact_sha256", out.PlanArtifactSHA256);
  r.TimeVal("created_at", out.CreatedAt);
  r.TimeVal("updated_at", out.UpdatedAt);
  if (r.err()) return base::Fail(*r.err());
  return base::Ok();
}

// ---- helpers ----

namespace detail {

std::string sanitize(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '/' || c == '\\' || c == ' ' || c == ':') c = '_';
  return out;
}

int countFiles(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return 0;
  int n = 0;
  for (const auto& e : *entries)
    if (!e.is_dir) ++n;
  return n;
}

}  // namespace detail

namespace {

std::string Sprintf06(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06d", n);
  return buf;
}

bool IsSnapshotKey(std::string_view key) {
  return key.ends_with("/snapshot") || key.find("/checkpoint/") != std::string_view::npos;
}

// Number value of a meta entry: machine integers and doubles (truncated toward zero).
std::optional<int64_t> MetaNumber(const nlohmann::json& meta, const char* key) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(key);
  if (it == meta.end()) return std::nullopt;
  return detail::NumberValue(*it);
}

}  // namespace

// ---- wrappers ----

class Recorder::RecStore : public agentloop::Store {
 public:
  RecStore(std::shared_ptr<FileKV> inner, std::shared_ptr<Recorder> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}

  base::Result<std::optional<std::string>> Get(const base::Context& ctx,
                                               std::string_view key) override {
    return inner_->Get(ctx, key);
  }
  base::Status Set(const base::Context& ctx, std::string_view key,
                   std::string_view value) override {
    TRY_STATUS(inner_->Set(ctx, key, value));
    if (IsSnapshotKey(key)) rec_->mirrorSnapshot(value);
    return base::Ok();
  }
  base::Status Delete(const base::Context& ctx, std::string_view key) override {
    return inner_->Delete(ctx, key);
  }
  base::Result<std::vector<std::string>> List(const base::Context& ctx,
                                              std::string_view prefix) override {
    return inner_->List(ctx, prefix);
  }

 private:
  std::shared_ptr<FileKV> inner_;
  std::shared_ptr<Recorder> rec_;
};

class Recorder::RecordingLLM : public LLM {
 public:
  RecordingLLM(std::shared_ptr<LLM> inner, std::string role, std::shared_ptr<Recorder> rec)
      : inner_(std::move(inner)), role_(std::move(role)), rec_(std::move(rec)) {}

  std::string Name() const override { return inner_->Name(); }

  base::Result<CompletionResponse> Complete(const base::Context& ctx,
                                            const CompletionRequest& req) override {
    const Time started = detail::NowUTC();
    const auto t0 = std::chrono::steady_clock::now();
    auto res = inner_->Complete(ctx, req);

    int seq = 0;
    {
      std::lock_guard lock(rec_->mu_);
      seq = ++rec_->llmSeq_;
      if (res) {
        rec_->usage_.Input += res->Usage.Input;
        rec_->usage_.Output += res->Usage.Output;
      }
      ++rec_->calls_;
    }
    if (res) {
      nlohmann::json meta = res->Meta.is_object() ? res->Meta : nlohmann::json::object();
      meta["llm_seq"] = seq;
      res->Meta = std::move(meta);
    }

    const std::string name = inner_->Name();
    const int64_t duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    const std::string err_text = res ? std::string() : res.error().message();

    ojson record = ojson::object();
    record["seq"] = seq;
    record["role"] = role_;
    record["llm"] = name;
    record["started_at"] = detail::FormatTime(started);
    record["duration_ms"] = duration_ms;
    record["request"] = ToJSON(req);
    if (res) record["response"] = ToJSON(*res);
    if (!err_text.empty()) record["error"] = err_text;

    const std::string label = role_.empty() ? "default" : detail::sanitize(role_);
    const std::string file =
        base::filepath::Join(rec_->dir_, "llm", Sprintf06(seq) + "_" + label + ".json");
    (void)base::WriteFile(file, detail::EncodeIndent(record), 0644);

    std::function<void(const LLMCallTelemetry&)> cb;
    {
      std::lock_guard lock(rec_->mu_);
      cb = rec_->onLLMCall_;
    }
    if (cb) {
      LLMCallTelemetry t;
      t.Seq = seq;
      t.Role = role_;
      t.DurationMS = duration_ms;
      t.Error = err_text;
      t.NodeID = MetaString(req.Meta, "node");
      t.TaskID = MetaString(req.Meta, "task");
      const nlohmann::json empty;
      const nlohmann::json& rmeta = res ? res->Meta : empty;
      t.Model = MetaString(rmeta, "model");
      if (auto n = MetaNumber(rmeta, "effective_system_chars")) {
        t.SystemChars = *n;
      } else {
        t.SystemChars = static_cast<int64_t>(req.System.size());
      }
      if (auto n = MetaNumber(rmeta, "effective_message_chars")) {
        t.MessageChars = *n;
      } else {
        int64_t sum = 0;
        for (const auto& m : req.Messages) sum += static_cast<int64_t>(m.Content.size());
        t.MessageChars = sum;
      }
      if (res) {
        t.TokensInput = res->Usage.Input;
        t.TokensOutput = res->Usage.Output;
      }
      t.ToolCalls = MetaNumber(rmeta, "tool_calls").value_or(0);
      cb(t);
    }
    return res;
  }

 private:
  std::shared_ptr<LLM> inner_;
  std::string role_;
  std::shared_ptr<Recorder> rec_;
};

class Recorder::RecordingRouter : public LLMRouter {
 public:
  RecordingRouter(std::shared_ptr<LLMRouter> inner, std::shared_ptr<Recorder> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}

  std::shared_ptr<LLM> For(const std::string& role) override {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(role); it != cache_.end()) return it->second;
    auto wrapped = std::make_shared<RecordingLLM>(inner_->For(role), role, rec_);
    cache_[role] = wrapped;
    return wrapped;
  }

 private:
  std::shared_ptr<LLMRouter> inner_;
  std::shared_ptr<Recorder> rec_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<LLM>> cache_;
};

// ---- Recorder ----

base::Result<std::shared_ptr<Recorder>> NewRecorder(const std::string& base_dir,
                                                    const std::string& run_id) {
  const std::string dir = base::filepath::Join(base_dir, run_id);
  for (const char* sub : {"", "llm", "snapshots", "kv", "artifacts"}) {
    TRY_STATUS(base::MkdirAll(base::filepath::Join(dir, sub), 0755));
  }
  const std::string ev_path = base::filepath::Join(dir, "events.jsonl");
  const int fd = ::open(ev_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", ev_path, errno));
  // A writer killed in the middle of a line leaves it without its line feed; end it so the
  // next event starts a line of its own instead of being glued to the broken one.
  struct stat fst;
  if (::fstat(fd, &fst) == 0 && fst.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, fst.st_size - 1) == 1 && last != '\n') (void)!::write(fd, "\n", 1);
  }
  std::shared_ptr<Recorder> rec(new Recorder(dir));
  rec->evFd_ = fd;
  rec->llmSeq_ = detail::countFiles(base::filepath::Join(dir, "llm"));
  rec->snapSeq_ = detail::countFiles(base::filepath::Join(dir, "snapshots"));
  auto [meta, st] = ReadMeta(dir);
  if (st) {
    rec->calls_ = meta.LLMCalls;
    rec->usage_ = meta.Tokens;
  }
  return rec;
}

Recorder::~Recorder() {
  if (evFd_ >= 0) ::close(evFd_);
}

base::Status Recorder::Close() {
  std::lock_guard lock(mu_);
  if (evFd_ < 0) return base::Fail(base::ErrnoError(EINVAL));
  const int fd = evFd_;
  evFd_ = -1;
  if (::close(fd) != 0)
    return base::Fail(base::PathError("close", base::filepath::Join(dir_, "events.jsonl"), errno));
  return base::Ok();
}

base::Result<std::shared_ptr<agentloop::Store>> Recorder::Store() {
  const std::string kv = base::filepath::Join(dir_, "kv");
  TRY_STATUS(base::MkdirAll(kv, 0755));
  return std::shared_ptr<agentloop::Store>(
      std::make_shared<RecStore>(std::make_shared<FileKV>(kv), shared_from_this()));
}

void Recorder::OnLLMCall(std::function<void(const LLMCallTelemetry&)> fn) {
  std::lock_guard lock(mu_);
  onLLMCall_ = std::move(fn);
}

std::shared_ptr<LLM> Recorder::WrapLLM(std::shared_ptr<LLM> inner, std::string role) {
  return std::make_shared<RecordingLLM>(std::move(inner), std::move(role), shared_from_this());
}

std::shared_ptr<LLMRouter> Recorder::WrapRouter(std::shared_ptr<LLMRouter> inner) {
  return std::make_shared<RecordingRouter>(std::move(inner), shared_from_this());
}

void Recorder::mirrorSnapshot(std::string_view value) {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++snapSeq_;
  }
  (void)base::WriteFile(base::filepath::Join(dir_, "snapshots", Sprintf06(n) + ".json"), value,
                        0644);
}

void Recorder::Record(const Event& e) {
  writeEvent(e);
  writeArtifacts(e);
}

void Recorder::writeEvent(const Event& e) {
  std::string line = EncodeEvent(e) + "\n";
  std::lock_guard lock(mu_);
  if (evFd_ < 0) return;
  // One write of the whole line; a short write is continued so the line stays whole.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(evFd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  (void)::fsync(evFd_);
}

void Recorder::writeArtifacts(const Event& e) {
  if (e.Type != "node_passed" && e.Type != "node_failed") return;
  if (e.NodeID.empty() || e.Node.empty()) return;
  auto payload = detail::ParseJSON(e.Node);
  if (!payload) return;
  Node node;
  if (!FromJSON(*payload, node)) return;
  const std::string folder = base::filepath::Join(dir_, "artifacts", detail::sanitize(e.NodeID));
  if (!base::MkdirAll(folder, 0755)) return;

  nlohmann::json result = nlohmann::json::object();  // keys sorted
  result["attempts"] = node.Attempts;
  result["kind"] = node.Kind;
  result["last_err"] = node.LastErr;
  result["node"] = node.ID;
  result["outputs"] = node.Outputs.is_object() ? node.Outputs : nlohmann::json(nullptr);
  result["status"] = node.Status;
  result["title"] = node.Title;
  (void)base::WriteFile(base::filepath::Join(folder, "result.json"),
                        detail::EncodeIndent(ojson(result)), 0644);
  if (node.Outputs.is_object()) {
    if (auto it = node.Outputs.find("text"); it != node.Outputs.end() && it->is_string())
      (void)base::WriteFile(base::filepath::Join(folder, "output.txt"), it->get<std::string>(),
                            0644);
    if (auto it = node.Outputs.find("evidence"); it != node.Outputs.end() && it->is_string())
      (void)base::WriteFile(base::filepath::Join(folder, "evidence.txt"), it->get<std::string>(),
                            0644);
  }
}

std::function<void()> Recorder::Attach(std::shared_ptr<base::Channel<Event>> events) {
  struct Pump {
    base::CancelFunc cancel;
    std::thread worker;
    std::once_flag once;
    // A stop function dropped without being called still ends the task.
    ~Pump() {
      if (worker.joinable()) {
        cancel();
        worker.join();
      }
    }
  };
  auto pump = std::make_shared<Pump>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  pump->cancel = cancel;
  auto self = shared_from_this();
  pump->worker = std::thread([self, events, ctx = ctx] {
    for (;;) {
      auto ev = events->Recv(ctx);
      if (!ev) return;  // stopped, or the channel was closed
      self->Record(*ev);
    }
  });
  return [self, events, pump] {
    std::call_once(pump->once, [&] {
      pump->cancel();
      if (pump->worker.joinable()) pump->worker.join();
      while (auto ev = events->TryRecv()) self->Record(*ev);
    });
  };
}

base::Status Recorder::WriteMeta(RunMeta meta) {
  {
    std::lock_guard lock(mu_);
    meta.LLMCalls = calls_;
    meta.Tokens = usage_;
  }
  bool readable = false;
  bool loaded = false;
  RunMeta old;
  auto ensure = [&] {
    if (loaded) return;
    loaded = true;
    auto [m, st] = ReadMeta(dir_);
    readable = static_cast<bool>(st);
    old = std::move(m);
  };
  if (IsZero(meta.CreatedAt)) {
    ensure();
    meta.CreatedAt = (readable && !IsZero(old.CreatedAt)) ? old.CreatedAt : detail::NowUTC();
  }
  if (meta.MaxParallel == 0 || meta.RecolloProject.empty() || meta.Workdir.empty() ||
      meta.ModelID.empty() || meta.RoleModels.empty() || meta.PlanArtifactSHA256.empty()) {
    ensure();
    if (readable) {
      if (meta.MaxParallel == 0) meta.MaxParallel = old.MaxParallel;
      if (meta.RecolloProject.empty()) meta.RecolloProject = old.RecolloProject;
      if (meta.Workdir.empty()) meta.Workdir = old.Workdir;
      if (meta.ModelID.empty()) meta.ModelID = old.ModelID;
      if (meta.RoleModels.empty()) meta.RoleModels = old.RoleModels;
      if (meta.PlanArtifactSHA256.empty()) meta.PlanArtifactSHA256 = old.PlanArtifactSHA256;
    }
  }
  meta.UpdatedAt = detail::NowUTC();
  ASSIGN_OR_RETURN(std::string text, base::MarshalIndent(ToJSON(meta)));
  // Replaced by rename: run lists read the file while it is rewritten, and a crash in the middle
  // of a write must not lose the run's record.
  return base::WriteFileAtomic(base::filepath::Join(dir_, "meta.json"), text, 0644);
}

base::Status Recorder::SaveLoop(Engine& engine) {
  return SaveLoopFile(ExportLoopFile(engine), base::filepath::Join(dir_, "loop.yaml"));
}

std::pair<RunMeta, base::Status> ReadMeta(const std::string& run_dir) {
  auto data = base::ReadFile(base::filepath::Join(run_dir, "meta.json"));
  if (!data) return {RunMeta{}, base::Fail(data.error())};
  auto j = detail::ParseJSON(*data);
  if (!j) return {RunMeta{}, base::Fail("invalid character in meta.json")};
  RunMeta m;
  auto st = FromJSON(*j, m);
  return {std::move(m), std::move(st)};
}

base::Result<std::vector<Event>> ReadEvents(const std::string& run_dir) {
  ASSIGN_OR_RETURN(auto data, base::ReadFile(base::filepath::Join(run_dir, "events.jsonl")));
  std::vector<Event> out;
  for (std::string_view piece : SplitLines(data)) {
    piece = TrimSpace(piece);
    if (piece.empty()) continue;
    if (auto e = DecodeEvent(piece)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace tessivane::agentloop
