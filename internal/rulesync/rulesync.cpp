#include "internal/rulesync/rulesync.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "internal/base/http_client.h"
#include "internal/base/strings.h"
#include "internal/gen/rulesv1connect/rules_client.h"
#include "internal/workbudget/workbudget.h"
#include "tessivane/rules/v1/rules.pb.h"

namespace tessivane::rulesync {

namespace rulesv1 = ::tessivane::rules::v1;

namespace {

constexpr size_t kBatchSize = 200;
constexpr auto kPause = std::chrono::milliseconds(120);
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(16);
constexpr int kAttempts = 4;
constexpr auto kHTTPTimeout = std::chrono::milliseconds(30000);

std::atomic<std::shared_ptr<connect::HTTPClient>>& sharedTransport() {
  static std::atomic<std::shared_ptr<connect::HTTPClient>> t;
  return t;
}

// Sends through the shared transport when one is installed at the time of the request, through
// its own pooled client otherwise; every exchange is bounded by the client's overall time-out.
class gatedTransport : public connect::HTTPClient {
 public:
  gatedTransport() {
    base::HttpClientOptions opts;
    opts.max_idle_handles = static_cast<size_t>(std::max(1, workbudget::NetworkWorkers()));
    own_ = std::make_shared<base::HttpClient>(opts);
  }
  base::Result<base::HttpResponse> Do(const base::Context& ctx,
                                      const base::HttpRequest& request) override {
    base::HttpRequest req = request;
    if (req.timeout.count() == 0 || req.timeout > kHTTPTimeout) req.timeout = kHTTPTimeout;
    if (auto shared = sharedTransport().load()) return shared->Do(ctx, req);
    return own_->Do(ctx, req);
  }

 private:
  std::shared_ptr<base::HttpClient> own_;
};

bool rateLimited(const base::Error& err) {
  const std::string& text = err.message();
  return base::Contains(text, "429") || base::Contains(base::ToLower(text), "too many requests");
}

// Waits `d` unless the context ends first; false when it ended.
bool pause(base::Sleeper* sleeper, const base::Context& ctx, std::chrono::nanoseconds d) {
  return sleeper->Sleep(ctx, d).has_value();
}

}  // namespace

void UseSharedTransport(std::shared_ptr<connect::HTTPClient> transport) {
  sharedTransport().store(std::move(transport));
}

std::shared_ptr<Client> Dial(std::string_view base_url, TokenFunc token,
                             std::optional<base::Logger> log) {
  if (base::TrimSpace(base_url).empty()) return nullptr;
  auto c = std::make_shared<Client>();
  c->rpc_ = rulesv1connect::NewRulesServiceClient(std::make_shared<gatedTransport>(),
                                                  base::TrimSpace(base_url));
  c->token_ = std::move(token);
  if (log) c->log_ = *log;
  return c;
}

base::HttpHeaders Client::authHeaders() const {
  base::HttpHeaders h;
  if (token_) {
    std::string tok(base::TrimSpace(token_()));
    if (!tok.empty()) h.Set("Authorization", "Bearer " + tok);
  }
  return h;
}

void Client::SyncUpsert(const base::Context& ctx, const std::vector<data::ContractCheck>& checks,
                        std::string_view project_id) const {
  if (!rpc_ || checks.empty()) return;
  rulesv1connect::Req<rulesv1::UpsertRulesRequest> req;
  for (const auto& c : checks) *req.msg.add_rules() = ToRule(project_id, c);
  req.header = authHeaders();
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, timeout_);
  auto resp = rpc_->UpsertRules(cctx, req);
  cancel();
  if (!resp)
    log_.Warn("rulesync: upsert failed",
              {{"err", resp.error()}, {"count", static_cast<int64_t>(checks.size())}});
}

void Client::SyncDelete(const base::Context& ctx, std::string_view id_in) const {
  std::string id(base::TrimSpace(id_in));
  if (!rpc_ || id.empty()) return;
  rulesv1connect::Req<rulesv1::DeleteRuleRequest> req;
  req.msg.set_id(id);
  req.header = authHeaders();
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, timeout_);
  auto resp = rpc_->DeleteRule(cctx, req);
  cancel();
  if (!resp) log_.Warn("rulesync: delete failed", {{"err", resp.error()}, {"id", id}});
}

void Client::SyncDeleteBatch(const base::Context& ctx, const std::vector<std::string>& raw) const {
  if (!rpc_) return;
  std::vector<std::string> ids;
  for (const auto& id : raw)
    if (auto t = base::TrimSpace(id); !t.empty()) ids.emplace_back(t);

  for (size_t start = 0; start < ids.size(); start += kBatchSize) {
    const size_t end = std::min(ids.size(), start + kBatchSize);
    const auto count = static_cast<int64_t>(end - start);
    std::chrono::nanoseconds backoff = kFirstBackoff;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      rulesv1connect::Req<rulesv1::DeleteRulesRequest> req;
      for (size_t i = start; i < end; ++i) req.msg.add_ids(ids[i]);
      req.header = authHeaders();
      auto [cctx, cancel] = base::Context::WithTimeout(ctx, timeout_);
      auto resp = rpc_->DeleteRules(cctx, req);
      cancel();
      if (resp) break;
      const base::Error& err = resp.error();
      if (connect::CodeOf(err) == connect::Code::kUnimplemented) {
        singleDeletes(
            ctx, std::vector<std::string>(ids.begin() + static_cast<ptrdiff_t>(start), ids.end()));
        return;
      }
      if (!rateLimited(err)) {
        log_.Warn("rulesync: batch delete failed, skipping chunk",
                  {{"err", err}, {"count", count}});
        break;
      }
      const auto wait = std::min<std::chrono::nanoseconds>(backoff, kMaxBackoff);
      log_.Warn("rulesync: batch delete rate-limited, backing off",
                {{"count", count}, {"backoff", wait}, {"attempt", attempt}});
      if (!pause(sleeper_, ctx, wait)) return;
      backoff *= 2;
    }
    if (end < ids.size() && !pause(sleeper_, ctx, kPause)) return;
  }
}

void Client::singleDeletes(const base::Context& ctx, const std::vector<std::string>& ids) const {
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    std::chrono::nanoseconds backoff = kFirstBackoff;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      rulesv1connect::Req<rulesv1::DeleteRuleRequest> req;
      req.msg.set_id(id);
      req.header = authHeaders();
      auto [cctx, cancel] = base::Context::WithTimeout(ctx, timeout_);
      auto resp = rpc_->DeleteRule(cctx, req);
      cancel();
      if (resp) break;
      if (!rateLimited(resp.error())) {
        log_.Warn("rulesync: delete failed", {{"err", resp.error()}, {"id", id}});
        break;
      }
      const auto wait = std::min<std::chrono::nanoseconds>(backoff, kMaxBackoff);
      log_.Warn("rulesync: delete rate-limited, backing off",
                {{"id", id}, {"backoff", wait}, {"attempt", attempt}});
      if (!pause(sleeper_, ctx, wait)) return;
      backoff *= 2;
    }
    if (i + 1 < ids.size() && !pause(sleeper_, ctx, kPause)) return;
  }
}

base::Result<std::vector<data::ContractCheck>> Client::ListRules(
    const base::Context& ctx, std::string_view project_root) const {
  if (!rpc_) return std::vector<data::ContractCheck>{};
  rulesv1connect::Req<rulesv1::ListRulesRequest> req;
  req.msg.set_project_root(std::string(project_root));
  req.header = authHeaders();
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, timeout_);
  auto resp = rpc_->ListRules(cctx, req);
  cancel();
  if (!resp) return std::unexpected(resp.error());
  std::vector<data::ContractCheck> out;
  for (const auto& r : resp->msg.rules()) out.push_back(FromRule(r));
  return out;
}

base::Result<std::vector<data::ContractCheck>> Client::ListRulesByProjectID(
    const base::Context& ctx, std::string_view project_id) const {
  if (!rpc_) return std::vector<data::ContractCheck>{};
  rulesv1connect::Req<rulesv1::ListRulesRequest> req;
  req.msg.set_project_id(std::string(project_id));
  req.header = authHeaders();
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, timeout_);
  auto resp = rpc_->ListRules(cctx, req);
  cancel();
  if (!resp) return std::unexpected(resp.error());
  std::vector<data::ContractCheck> out;
  for (const auto& r : resp->msg.rules()) out.push_back(FromRule(r));
  return out;
}

rulesv1::Rule ToRule(std::string_view project_id, const data::ContractCheck& c) {
  rulesv1::Rule r;
  r.set_id(c.ID);
  r.set_project_root(c.ProjectRoot);
  r.set_scope_type(c.ScopeType);
  r.set_scope_id(c.ScopeID);
  r.set_file_path(c.FilePath);
  r.set_kind(c.Kind);
  r.set_text(c.Text);
  r.set_status(c.Status);
  r.set_detail(c.Detail);
  r.set_test_file_path(c.TestFilePath);
  r.set_test_name(c.TestName);
  r.set_source_fingerprint(c.SourceFingerprint);
  r.set_position(static_cast<int32_t>(c.Position));
  r.set_created_at(c.CreatedAt);
  r.set_updated_at(c.UpdatedAt);
  r.set_last_run_at(c.LastRunAt);
  r.set_enabled(c.Enabled);
  r.set_project_id(std::string(project_id));
  r.set_source(c.Source);
  r.set_rule_hash(c.RuleHash);
  r.set_node_hash(c.NodeHash);
  r.set_category(c.Category);
  r.set_severity(static_cast<int32_t>(c.Severity));
  r.set_blocking(c.Blocking);
  r.set_line_start(static_cast<int32_t>(c.LineStart));
  r.set_line_end(static_cast<int32_t>(c.LineEnd));
  r.set_dismissal(c.Dismissal);
  r.set_dismissed_at(c.DismissedAt);
  r.set_dismissed_by(c.DismissedBy);
  return r;
}

data::ContractCheck FromRule(const rulesv1::Rule& r) {
  data::ContractCheck c;
  c.ID = r.id();
  c.ProjectRoot = r.project_root();
  c.ScopeType = r.scope_type();
  c.ScopeID = r.scope_id();
  c.FilePath = r.file_path();
  c.Kind = r.kind();
  c.Text = r.text();
  c.Status = r.status();
  c.Detail = r.detail();
  c.TestFilePath = r.test_file_path();
  c.TestName = r.test_name();
  c.SourceFingerprint = r.source_fingerprint();
  c.Position = r.position();
  c.CreatedAt = r.created_at();
  c.UpdatedAt = r.updated_at();
  c.LastRunAt = r.last_run_at();
  c.Enabled = r.enabled();
  c.Source = r.source();
  c.RuleHash = r.rule_hash();
  c.NodeHash = r.node_hash();
  c.Category = r.category();
  c.Severity = r.severity();
  c.Blocking = r.blocking();
  c.LineStart = r.line_start();
  c.LineEnd = r.line_end();
  c.Dismissal = r.dismissal();
  c.DismissedAt = r.dismissed_at();
  c.DismissedBy = r.dismissed_by();
  return c;
}

}  // namespace tessivane::rulesync
