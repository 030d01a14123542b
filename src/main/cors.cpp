/*
 * Handles browser cross-origin rules around an inner HTTP service. A preflight is answered before
 * the inner service is reached; other requests pass through, and their answers get headers on the
 * way back. Both steps read one shared policy, and both use the same helper to name the origin.
 */
#include "src/main/cors.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "src/main/middleware.h"

namespace tavrin::cors {

namespace {

// The headers browsers may be told to send: Authorization is never covered
// by "*", so the ones a preflight asks for are named back to it.
constexpr const char* kDefaultHeaders = "Authorization, Content-Type";
constexpr const char* kMethods = "GET, POST, OPTIONS";

// Expects an origin the policy already allows. The header can name only one origin, so with a list
// the asking one is echoed, and Vary tells caches that the answer depends on it.
void allow_origin(http::Response& response, const std::string& origin, const Policy& policy) {
  response.headers.emplace_back("Access-Control-Allow-Origin", policy.any() ? "*" : origin);
  if (!policy.any()) response.headers.emplace_back("Vary", "Origin");
}

}  // namespace

bool Policy::any() const { return std::find(origins.begin(), origins.end(), "*") != origins.end(); }

bool Policy::allows(const std::string& origin) const {
  return any() || std::find(origins.begin(), origins.end(), origin) != origins.end();
}

std::optional<http::Response> preflight(const http::Request& request, const Policy& policy) {
  if (request.method != "OPTIONS") return std::nullopt;
  const auto origin = request.header("Origin");
  const auto method = request.header("Access-Control-Request-Method");
  // OPTIONS alone isn't enough; without both headers the request goes on to the inner service.
  if (!origin || !method) return std::nullopt;
  if (!policy.allows(*origin)) {
    const nlohmann::json body = {{"error", "this server does not take cross-origin requests from " + *origin}};
    // No allow header is sent, which is what makes the browser block the page's request.
    return http::Response{403, "application/json", body.dump(), {{"Vary", "Origin"}}};
  }
  http::Response response{204, "", "", {}};
  allow_origin(response, *origin, policy);
  response.headers.emplace_back("Access-Control-Allow-Methods", kMethods);
  const auto asked = request.header("Access-Control-Request-Headers");
  // A header that is present but empty also gets the default list.
  response.headers.emplace_back("Access-Control-Allow-Headers", asked && !asked->empty() ? *asked : kDefaultHeaders);
  response.headers.emplace_back("Access-Control-Max-Age", "600");
  return response;
}

void add_headers(const http::Request& request, http::Response& response, const Policy& policy) {
  // preflight has already put these headers on its own answer, and adding them again would
  // duplicate them.
  if (request.method == "OPTIONS" && request.header("Access-Control-Request-Method")) return;  // answered above
  const auto origin = request.header("Origin");
  if (origin && policy.allows(*origin)) {
    allow_origin(response, *origin, policy);
  } else if (!policy.any()) {
    response.headers.emplace_back("Vary", "Origin");  // a cache must not give this answer to an allowed origin
  }
}

http::Service with_cors(http::Service inner, Policy policy) {
  // Two callbacks need the policy after this function returns, so they share ownership of one
  // constant copy.
  auto shared = std::make_shared<const Policy>(std::move(policy));
  return middleware::wrap(
      std::move(inner),
      {[shared](const http::Request& request) { return preflight(request, *shared); }, nullptr,
       [shared](const http::Request& request, http::Response& response) { add_headers(request, response, *shared); }});
}

}  // namespace tavrin::cors
