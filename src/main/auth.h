#pragma once
// The optional access key: with TAVRIN_API_KEY set, every route but the health
// checks (/healthcheck, /health) wants "Authorization: Bearer <key>".

#include <optional>
#include <string>
#include <string_view>

#include "src/main/http.h"

namespace tavrin::auth {

inline constexpr const char* kKeyVariable = "TAVRIN_API_KEY";

// The key from the variable's value: none when unset; a StartupError when set
// but empty or blank, since that would guard nothing while looking as if it did.
std::optional<std::string> key_from(const char* variable_value);

// Equal keys, in time that depends only on the length of `key`: neither the
// content nor the length of the key leaks through timing of `supplied`.
bool same_key(std::string_view supplied, std::string_view key);

// The bearer token of an Authorization value ("Bearer <token>", scheme in any
// case); none for another scheme or an empty token.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// Answers 401 with a JSON error and "WWW-Authenticate: Bearer" unless the
// request carries the key; the health checks stay open. `inner` never sees a
// refused request.
http::Service with_access_key(http::Service inner, std::string key);

}  // namespace tavrin::auth
