#pragma once
// Cross-origin requests from browser pages (--cors-allow-origin): the
// preflight is answered here, before the access key is asked for, since a
// browser sends it without one; every answer to an allowed origin carries
// Access-Control-Allow-Origin. Without the option this layer is not there.

#include <optional>
#include <string>
#include <vector>

#include "src/main/http.h"

namespace tavrin::cors {

// The origins allowed ("*": any), as --cors-allow-origin gives them.
struct Policy {
  std::vector<std::string> origins;

  bool any() const;
  bool allows(const std::string& origin) const;
};

// A preflight (OPTIONS with Origin and Access-Control-Request-Method): 204
// with the allow headers for an allowed origin, 403 with a JSON error for
// another. None for any other request, which goes on to the application.
std::optional<http::Response> preflight(const http::Request& request, const Policy& policy);

// Adds Access-Control-Allow-Origin (and Vary: Origin, unless any origin is
// allowed) to the answer of a request from an allowed origin.
void add_headers(const http::Request& request, http::Response& response, const Policy& policy);

http::Service with_cors(http::Service inner, Policy policy);

}  // namespace tavrin::cors
