#include "internal/analytics/analytics.h"

#include <mutex>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/paths/folders.h"
#include "internal/paths/runtime_bundle.h"

namespace tessivane::analytics {
namespace {

struct packageState {
  std::shared_mutex mu;
  std::shared_ptr<Client> defaultClient;
  std::string override;
  std::string staffDomain;
};

packageState& pkg() {
  static packageState s;
  return s;
}

std::string currentOverride() {
  std::shared_lock lk(pkg().mu);
  return pkg().override;
}

std::string typeOrExternal(const std::string& t) {
  return t.empty() ? "external" : t;
}

void merge(base::Json& into, const base::Json& from) {
  if (!from.is_object()) return;
  for (const auto& [k, v] : from.items()) into[k] = v;
}

const base::Json& emptyProps() {
  static const base::Json empty = base::Json::object();
  return empty;
}

}  // namespace

void SetStaffEmailDomain(std::string_view domain) {
  std::unique_lock lk(pkg().mu);
  pkg().staffDomain = base::ToLower(base::TrimSpace(domain));
}

std::pair<bool, std::string> ClassifyInternal(std::string_view email,
                                              std::string_view override_text) {
  std::string o = base::ToLower(base::TrimSpace(override_text));
  if (o == "off" || o == "none" || o == "false" || o == "external") return {false, "external"};
  if (o == "internal") return {true, "employee"};
  if (o == "employee" || o == "tester" || o == "automation") return {true, o};
  std::string domain;
  {
    std::shared_lock lk(pkg().mu);
    domain = pkg().staffDomain;
  }
  std::string e = base::ToLower(base::TrimSpace(email));
  if (!domain.empty() && base::HasSuffix(e, "@" + domain)) return {true, "employee"};
  return {false, "external"};
}

void SetInternalOverride(std::string_view text) {
  std::unique_lock lk(pkg().mu);
  pkg().override = std::string(text);
}

Client::Client(std::unique_ptr<Sink> sink, std::string anon_id,
               std::shared_ptr<const base::Json> base, bool debug)
    : ph_(std::move(sink)), anonID_(std::move(anon_id)), debug_(debug), base_(std::move(base)) {}

std::shared_ptr<Client> New(std::string_view api_key, std::string_view endpoint,
                            std::string_view app_version, std::string_view build_id,
                            std::string_view anon_id, std::chrono::milliseconds flush_interval,
                            std::optional<base::Logger> sink_log, bool debug) {
  auto props = std::make_shared<base::Json>(base::Json::object());
  (*props)["source"] = "backend";
  (*props)["$os"] = std::string(paths::kBuildOS);
  (*props)["arch"] = std::string(paths::kBuildArch);
  if (!app_version.empty()) {
    (*props)["$app_version"] = std::string(app_version);
    (*props)["app_version"] = std::string(app_version);
  }
  if (!build_id.empty()) (*props)["app_build"] = std::string(build_id);

  std::unique_ptr<Sink> sink;
  if (!api_key.empty()) {
    PostHogOptions opts;
    opts.APIKey = std::string(api_key);
    opts.Endpoint = endpoint.empty() ? std::string(kDefaultEndpoint) : std::string(endpoint);
    if (flush_interval.count() > 0) opts.Interval = flush_interval;
    if (sink_log) opts.Log = *sink_log;
    if (auto s = NewPostHogSink(std::move(opts))) sink = std::move(*s);
  }
  return std::make_shared<Client>(std::move(sink), std::string(anon_id), std::move(props), debug);
}

bool Client::Enabled() const {
  std::shared_lock lk(mu_);
  return ph_ != nullptr;
}

void Client::TrackFor(std::string_view user_id, std::string_view email, std::string_view event,
                      const base::Json& caller) {
  if (event.empty()) return;
  Sink* sink;
  std::string anon, type;
  bool internal;
  std::shared_ptr<const base::Json> defaults;
  {
    std::shared_lock lk(mu_);
    sink = ph_.get();
    anon = anonID_;
    internal = internal_;
    type = typeOrExternal(internalType_);
    defaults = base_;
  }
  if (!sink) return;

  auto props = std::make_shared<base::Json>(base::Json::object());
  if (defaults) merge(*props, *defaults);
  merge(*props, caller);
  (*props)["analytics_source"] = "backend";
  (*props)["is_identified"] = !user_id.empty();
  (*props)["is_internal"] = internal;
  (*props)["internal_user_type"] = type;
  if (!user_id.empty()) (*props)["user_id"] = std::string(user_id);
  if (!email.empty()) (*props)["email"] = std::string(email);
  base::Json set = {{"is_internal", internal}, {"internal_user_type", type}};
  if (!email.empty()) set["email"] = std::string(email);
  (*props)["$set"] = std::move(set);

  std::string distinct(user_id);
  if (distinct.empty()) distinct = anon;
  if (distinct.empty()) distinct = "anonymous";
  if (debug_)
    base::Logf("", "[analytics] {} distinct={} internal={}({}) props={}", event, distinct, internal,
               type, caller.is_object() ? caller.size() : 0);
  sink->Enqueue({"capture", distinct, std::string(event), "", std::move(props),
                 std::chrono::system_clock::now()});
}

void Client::Track(std::string_view event, const base::Json& props) {
  std::string user, email;
  {
    std::shared_lock lk(mu_);
    user = distinctID_;
    email = email_;
  }
  TrackFor(user, email, event, props);
}

void Client::Track(std::string_view event) {
  Track(event, emptyProps());
}

void Client::Identify(std::string_view user_id, std::string_view email, const base::Json& caller) {
  auto [internal, type] = ClassifyInternal(email, currentOverride());
  bool aliasDue = false;
  Sink* sink;
  std::string anon;
  {
    std::unique_lock lk(mu_);
    distinctID_ = std::string(user_id);
    email_ = std::string(email);
    internal_ = internal;
    internalType_ = type;
    aliasDue = !aliased_ && !anonID_.empty() && user_id != anonID_;
    if (aliasDue) aliased_ = true;
    sink = ph_.get();
    anon = anonID_;
  }
  if (!sink || user_id.empty()) return;
  const auto now = std::chrono::system_clock::now();
  if (aliasDue) sink->Enqueue({"alias", std::string(user_id), "", anon, nullptr, now});
  auto props = std::make_shared<base::Json>(base::Json::object());
  if (!email.empty()) {
    (*props)["email"] = std::string(email);
    (*props)["$email"] = std::string(email);
  }
  (*props)["is_internal"] = internal;
  (*props)["internal_user_type"] = typeOrExternal(type);
  merge(*props, caller);
  sink->Enqueue({"identify", std::string(user_id), "", "", std::move(props), now});
}

void Client::Identify(std::string_view user_id, std::string_view email) {
  Identify(user_id, email, emptyProps());
}

void Client::Reset() {
  std::unique_lock lk(mu_);
  distinctID_.clear();
  email_.clear();
}

std::pair<std::string, std::string> Client::CurrentUser() const {
  std::shared_lock lk(mu_);
  return {distinctID_, email_};
}

void Client::SetInternal(bool internal, std::string_view type) {
  std::unique_lock lk(mu_);
  internal_ = internal;
  internalType_ = type.empty() ? (internal ? "employee" : "external") : std::string(type);
}

std::pair<bool, std::string> Client::IsInternal() const {
  std::shared_lock lk(mu_);
  return {internal_, typeOrExternal(internalType_)};
}

base::Status Client::Close() {
  Sink* sink;
  {
    std::shared_lock lk(mu_);
    sink = ph_.get();
  }
  if (!sink) return base::Ok();
  return sink->Close();
}

void SetDefault(std::shared_ptr<Client> c) {
  std::unique_lock lk(pkg().mu);
  pkg().defaultClient = std::move(c);
}

std::shared_ptr<Client> Default() {
  std::shared_lock lk(pkg().mu);
  return pkg().defaultClient;
}

bool Enabled() {
  auto c = Default();
  return c && c->Enabled();
}

void Track(std::string_view event, const base::Json& props) {
  if (auto c = Default()) c->Track(event, props);
}

void Track(std::string_view event) {
  if (auto c = Default()) c->Track(event);
}

void Identify(std::string_view user_id, std::string_view email, const base::Json& props) {
  if (auto c = Default()) c->Identify(user_id, email, props);
}

void Reset() {
  if (auto c = Default()) c->Reset();
}

}  // namespace tessivane::analytics
