/*
 * Puts one layer around a service on each path a request can take: answered alone, answered in a
 * batch, or refused before any work. Each path runs the layer's hooks in one order, so `answered`
 * sees the response as `amend` left it, and a hook left empty is skipped. The closures share a
 * single constant copy of the layer, so state captured by its hooks is common to the paths.
 */
#include "src/main/middleware.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace tavrin::middleware {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

http::Service wrap(http::Service inner, Layer layer) {
  auto shared = std::make_shared<const Layer>(std::move(layer));
  http::Service out([single = std::move(inner.single), shared](const http::Request& request) -> http::Response {
    const auto start = std::chrono::steady_clock::now();
    std::optional<http::Response> refusal = shared->check ? shared->check(request) : std::nullopt;
    // A refusal skips the inner service but still passes `amend` and `answered` below.
    http::Response response = refusal ? std::move(*refusal) : single(request);
    if (shared->amend) shared->amend(request, response);
    if (shared->answered) shared->answered(request, response, seconds_since(start));
    return response;
  });
  out.refused = [refused = std::move(inner.refused), shared](const http::Request& request, http::Response& response) {
    // Inner layers first, as for an answer the application gives.
    if (refused) refused(request, response);
    if (shared->amend) shared->amend(request, response);
    if (shared->answered) shared->answered(request, response, 0.0);
  };
  out.shares = std::move(inner.shares);
  // `batch` stays empty when the inner service has none, so a caller can still test for it.
  if (!inner.batch) return out;
  out.batch = [batch = std::move(inner.batch), shared](const std::vector<const http::Request*>& requests) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::optional<http::Response>> answers(requests.size());
    std::vector<const http::Request*> allowed;
    // `at[k]` is the original position of `allowed[k]`: with request 1 of 0, 1, 2 refused, `at` is
    // {0, 2} and the second inner answer goes to slot 2.
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (auto refusal = shared->check ? shared->check(*requests[i]) : std::nullopt) {
        answers[i] = std::move(*refusal);
      } else {
        allowed.push_back(requests[i]);
        at.push_back(i);
      }
    }
    // The router's batch function reads the first request unconditionally, so an empty list must
    // not reach it.
    if (!allowed.empty()) {
      auto inner_answers = batch(allowed);
      for (std::size_t k = 0; k < inner_answers.size() && k < at.size(); ++k) {
        answers[at[k]] = std::move(inner_answers[k]);
      }
    }
    if (shared->amend) {
      for (std::size_t i = 0; i < requests.size(); ++i) {
        // An empty slot is a request the inner service has not answered yet; its hooks must not
        // run now.
        if (answers[i]) shared->amend(*requests[i], *answers[i]);
      }
    }
    if (shared->answered) {
      const double seconds = seconds_since(start);
      for (std::size_t i = 0; i < requests.size(); ++i) {
        if (answers[i]) shared->answered(*requests[i], *answers[i], seconds);
      }
    }
    return answers;
  };
  return out;
}

}  // namespace tavrin::middleware
