#include "internal/agentloop/guardian_validator.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr size_t kMaxVerdictBytes = 8 << 20;

std::string cutEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(base::TruncateBytes(s, n)) + "…";
}

// The host of an http(s) URL, without brackets or port.
std::string urlHost(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos) return "";
  std::string_view rest = url.substr(pos + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? rest.size() : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool loopbackHost(const std::string& host) {
  const std::string h = base::ToLower(host);
  if (h == "localhost" || h == "::1") return true;
  in_addr addr{};
  return inet_pton(AF_INET, h.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// The credential a token reference names: "env:NAME" reads the environment variable NAME.
base::Result<std::string> resolveTokenRef(const std::string& ref) {
  if (ref.empty()) return std::string();
  if (!ref.starts_with("env:") || ref.size() == 4)
    return base::Fail("token must be a secret reference of the form env:NAME");
  const char* v = std::getenv(ref.substr(4).c_str());
  if (!v || !*v) return base::Fail("secret reference " + ref + " is not set");
  return std::string(v);
}

}  // namespace

bool evaluationURLAllowed(std::string_view url) {
  const std::string lower = base::ToLower(url);
  if (lower.starts_with("https://")) return !urlHost(url).empty();
  if (lower.starts_with("http://")) return loopbackHost(urlHost(url));
  return false;
}

std::vector<std::string> taskFileScope(const Graph& g, const std::string& task_id) {
  if (task_id.empty()) return {};
  std::set<std::string> paths;
  for (const auto& n : descendants(g, task_id))
    for (const auto& m : n->FileMods) paths.insert(m.Path);
  return {paths.begin(), paths.end()};
}

void registerGuardianValidator(ValidatorRegistry& reg) {
  reg.Register("guardian", [](const nlohmann::json& p) -> base::Result<std::shared_ptr<Validator>> {
    auto v = std::make_shared<GuardianValidator>();
    if (p.is_null() || (p.is_object() && p.empty())) return std::shared_ptr<Validator>(v);
    if (!p.is_object()) return base::Fail("json: cannot unmarshal into GuardianValidator");
    detail::FieldReader r(p);
    r.Str("label", v->Label);
    r.Str("url", v->URL);
    r.Str("token", v->Token);
    r.Str("scope", v->Scope);
    r.StrList("paths", v->Paths);
    r.Int("timeout_s", v->TimeoutS);
    if (r.err()) return std::unexpected(*r.err());
    return std::shared_ptr<Validator>(v);
  });
}

base::Result<ValidationResult> GuardianValidator::Validate(const base::Context& ctx,
                                                           const ValidateContext& vc) {
  ValidationResult res;
  res.Name = Name();
  auto fail = [&](std::string evidence) {
    res.Passed = false;
    res.Evidence = std::move(evidence);
    return res;
  };
  if (URL.empty()) return fail("guardian validator misconfigured: url is required");
  if (!evaluationURLAllowed(URL))
    return fail("guardian validator misconfigured: a non-loopback url must use https");
  auto token = resolveTokenRef(Token);
  if (!token) return fail("guardian validator misconfigured: " + token.error().message());
  const auto limit = std::chrono::seconds(TimeoutS > 0 ? TimeoutS : 600);

  base::OrderedJson body = base::OrderedJson::object();
  if (!vc.RunID.empty()) body["run_id"] = vc.RunID;
  std::vector<std::string> paths = Paths;
  if (vc.Node) {
    if (!vc.Node->ParentID.empty()) body["task_id"] = vc.Node->ParentID;
    if (!vc.Node->ID.empty()) body["node_id"] = vc.Node->ID;
    if (paths.empty() && vc.Graph) paths = taskFileScope(*vc.Graph, vc.Node->ParentID);
  }
  if (!vc.Workdir.empty()) body["workdir"] = vc.Workdir;
  body["scope"] = Scope.empty() ? "task" : Scope;
  if (!paths.empty()) body["paths"] = paths;
  auto encoded = base::Marshal(body);
  if (!encoded) return fail("marshal: " + encoded.error().message());

  base::HttpRequest req;
  req.method = "POST";
  req.url = URL;
  req.headers.Set("Content-Type", "application/json");
  if (!token->empty()) req.headers.Set("Authorization", "Bearer " + *token);
  req.body = *encoded;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  req.max_response_bytes = kMaxVerdictBytes;
  auto client = HTTPClient ? HTTPClient : std::make_shared<base::HttpClient>();
  auto [callCtx, cancel] = base::Context::WithTimeout(ctx, limit);
  auto resp = client->Do(callCtx, req);
  cancel();
  if (!resp) return fail("guardian unreachable (fail-closed): " + resp.error().message());
  std::string data =
      resp->body.size() > kMaxVerdictBytes ? resp->body.substr(0, kMaxVerdictBytes) : resp->body;
  if (resp->status < 200 || resp->status > 299)
    return fail("guardian HTTP " + std::to_string(resp->status) +
                " (fail-closed): " + cutEllipsis(data, 1000));
  auto parsed = detail::ParseJSON(data);
  const auto invalid = [&] {
    return fail("guardian returned invalid verdict JSON (fail-closed): " + cutEllipsis(data, 500));
  };
  if (!parsed || !parsed->is_object()) return invalid();
  bool passed = false;
  std::string verdictID, tree, summary;
  std::vector<std::string> failures;
  detail::FieldReader r(*parsed);
  r.Bool("passed", passed);
  r.Str("verdict_id", verdictID);
  r.Str("tree_hash", tree);
  r.Str("summary", summary);
  r.StrList("failures", failures);
  if (r.err()) return invalid();
  std::string ev = summary;
  if (!failures.empty())
    ev = summary + "\nfailures:\n  - " +
         base::Join(std::span<const std::string>(failures), "\n  - ");
  if (!verdictID.empty()) ev = "verdict_id=" + verdictID + " tree=" + tree + "\n" + ev;
  res.Passed = passed;
  res.Evidence = std::string(base::TrimSpace(ev));
  return res;
}

}  // namespace tessivane::agentloop
