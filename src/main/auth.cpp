/*
 * Puts an access-key check in front of an HTTP service. The key is taken from a variable's value
 * and then held by the wrapper; each request's Authorization header is reduced to its token and
 * compared with it. A request either gets a 401 here or goes on to the inner service. Health check
 * paths skip the comparison.
 */
#include "src/main/auth.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "src/lib/errors.h"
#include "src/main/middleware.h"

namespace tavrin::auth {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The message goes through the JSON library because it may hold quotes, as the missing-key text
// does; they must be escaped in the body.
http::Response refusal(std::string_view message) {
  const nlohmann::json body = {{"error", message}};
  return {401, "application/json", body.dump(), {{"WWW-Authenticate", "Bearer"}}};
}

}  // namespace

std::optional<std::string> key_from(const char* variable_value) {
  if (variable_value == nullptr) return std::nullopt;
  const std::string_view value(variable_value);
  // all_of is true for an empty range, so "" and "  " are caught by the same test. The cast
  // matters because isspace is undefined for negative char values.
  if (std::all_of(value.begin(), value.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
    throw StartupError(std::string(kKeyVariable) + " is set but empty; unset it to serve without an access key");
  }
  return std::string(value);
}

bool same_key(std::string_view supplied, std::string_view key) {
  // Every byte of the key is visited whatever was supplied; the length
  // difference is folded into the same accumulator instead of ending early.
  volatile std::uint8_t difference = supplied.size() == key.size() ? 0 : 1;
  const std::size_t n = supplied.size();
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Positions past the end of supplied count as 0, which keeps the read in bounds. For the key
    // "abc" and the supplied "abcd" all three visited bytes match, but the accumulator started at
    // 1 and OR can't clear it.
    const auto other = static_cast<std::uint8_t>(i < n ? supplied[i] : 0);
    difference = static_cast<std::uint8_t>(difference | (other ^ static_cast<std::uint8_t>(key[i])));
  }
  return difference == 0;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer";
  // The size test comes first so that the index is valid: "Bearer" alone has 6 characters and
  // stops here, and "Bearerabc" fails on the missing blank.
  if (authorization.size() <= scheme.size() || !blank(authorization[scheme.size()])) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return std::nullopt;
  }
  // The result is a view into authorization, so it must not outlive that text.
  std::string_view token = authorization.substr(scheme.size());
  while (!token.empty() && blank(token.front())) token.remove_prefix(1);
  while (!token.empty() && blank(token.back())) token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

namespace {

// The refusal for a request without a valid key; none when it may pass.
std::optional<http::Response> check_key(const http::Request& request, const std::string& key) {
  // The health checks answer an empty 200 and read nothing: probes need no key.
  for (std::string_view open : {"/healthcheck", "/health"}) {
    // One trailing slash is accepted: "/health/" is 8 characters against 7 + 1. "/healthy" and
    // "/health//" still need the key.
    if (request.path == open ||
        (request.path.size() == open.size() + 1 && request.path.starts_with(open) && request.path.back() == '/')) {
      return std::nullopt;
    }
  }
  const auto authorization = request.header("Authorization");
  if (!authorization) return refusal("this server needs an access key: send \"Authorization: Bearer <key>\"");
  const auto token = bearer_token(*authorization);
  // A malformed header and a wrong key get the same answer.
  if (!token || !same_key(*token, key)) return refusal("the access key is not valid");
  return std::nullopt;
}

}  // namespace

// The key moves into the check itself, so it lives as long as the returned service does.
http::Service with_access_key(http::Service inner, std::string key) {
  return middleware::wrap(std::move(inner),
                          {[key = std::move(key)](const http::Request& request) { return check_key(request, key); },
                           nullptr});
}

}  // namespace tavrin::auth
