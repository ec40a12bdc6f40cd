#include "services/agentloop/url_parts.h"

#include <arpa/inet.h>

#include <cctype>

#include "internal/base/strings.h"

namespace tessivane::services {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return base::Fail("invalid URL escape " + base::Quote(s.substr(i)));
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return base::Fail("invalid URL escape " + base::Quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string urlParts::Query(std::string_view name) const {
  for (auto pair : base::Split(RawQuery, "&")) {
    if (pair.empty()) continue;
    auto kv = base::Cut(pair, "=");
    std::string_view k = kv ? kv->first : pair;
    std::string_view v = kv ? kv->second : std::string_view();
    auto key = unescape(k, true);
    if (!key || *key != name) continue;
    auto value = unescape(v, true);
    return value ? *value : std::string();
  }
  return "";
}

base::Result<urlParts> parseURL(std::string_view raw) {
  urlParts out;
  const size_t sep = raw.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return base::Fail("parse " + base::Quote(raw) + ": missing protocol scheme");
  out.Scheme = base::ToLower(raw.substr(0, sep));
  for (char c : out.Scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return base::Fail("parse " + base::Quote(raw) +
                        ": first path segment in URL cannot contain colon");
  std::string_view rest = raw.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return base::Fail("parse " + base::Quote(raw) + ": missing ']' in host");
    out.Host = base::ToLower(authority.substr(1, close - 1));
  } else {
    out.Host = base::ToLower(authority.substr(0, authority.find(':')));
  }
  for (char c : out.Host)
    if (c == ' ' || c == '%' || static_cast<unsigned char>(c) < 0x20)
      return base::Fail("parse " + base::Quote(raw) + ": invalid character in host name");
  ASSIGN_OR_RETURN(out.Path, unescape(path, false));
  return out;
}

bool loopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Status checkCredentialTransport(std::string_view url) {
  auto parts = parseURL(url);
  if (!parts) return base::Fail(parts.error());
  if (parts->Scheme == "https") return base::Ok();
  if (parts->Scheme == "http" && loopbackHost(parts->Host)) return base::Ok();
  return base::Fail("refusing to send a key to " + base::Quote(url) +
                    ": keys travel only over https (or to a loopback address)");
}

}  // namespace tessivane::services
