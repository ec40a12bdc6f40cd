// The parts of an absolute URL the agent-loop service's nodes look at: scheme, host, path and
// query parameters, and whether an address is loopback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessivane::services {

struct urlParts {
  std::string Scheme;  // lower case
  std::string Host;    // without port and brackets, lower case
  std::string Path;    // decoded
  std::string RawQuery;

  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]".
base::Result<urlParts> parseURL(std::string_view raw);

// Whether the host is "localhost", an address in 127.0.0.0/8, or ::1.
bool loopbackHost(std::string_view host);

// A credential may travel to `url` only over TLS, or to a loopback address.
base::Status checkCredentialTransport(std::string_view url);

}  // namespace tessivane::services
