#pragma once
// Middleware as one request at a time: what a layer checks before the
// application and what it is told of each answer. `wrap` is the one place that
// puts a layer around a service, for requests answered alone, together (each
// passes the layer by itself) or refused by the worker before any work.

#include <functional>
#include <optional>

#include "src/main/http.h"

namespace tavrin::middleware {

struct Layer {
  // An answer that ends the request here, before the application; none: on.
  std::function<std::optional<http::Response>(const http::Request&)> check;
  // Every answer the layer sees go out, with the seconds since the request
  // reached it (the shared run's, for requests answered together; 0 for a
  // refusal before any work).
  std::function<void(const http::Request&, const http::Response&, double seconds)> answered;
  // Changes every answer of a request that passed `check` or was refused by it,
  // and the worker's refusals before any work (headers a layer adds, as CORS does).
  std::function<void(const http::Request&, http::Response&)> amend = nullptr;
};

http::Service wrap(http::Service inner, Layer layer);

}  // namespace tavrin::middleware
