/*
 * Turns environment variables into server options at start-up and supplies the metrics page and
 * the counting layer. The parts meet in the process-wide active registry: `set_up` activates it,
 * the counting layer and the connection callbacks write to it, and the page renders it. They look
 * it up at each call, so they may be built before activation and do nothing, or answer 404, until
 * then.
 */
#include "src/main/operations.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "src/lib/errors.h"
#include "src/main/auth.h"
#include "src/main/middleware.h"
#include "src/main/routes.h"
#include "src/pipelines/metrics.h"

namespace tavrin::operations {

std::optional<std::uint16_t> metrics_port_from(const char* variable_value, std::uint16_t main_port) {
  if (variable_value == nullptr) return std::nullopt;
  const std::string_view text(variable_value);
  unsigned value = 0;
  // For an unsigned value `from_chars` accepts no sign and no leading blank, and reports overflow
  // through `ec`. It stops quietly at the first other character, so "91a" yields 91 and only the
  // test of `end` rejects it.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    throw StartupError(std::string(kMetricsPortVariable) + " must be a port number from 1 to 65535, not '" +
                       std::string(text) + "'");
  }
  if (value == main_port) {
    throw StartupError(std::string(kMetricsPortVariable) + " must differ from the serving port " +
                       std::to_string(main_port));
  }
  return static_cast<std::uint16_t>(value);
}

http::Application metrics_application() {
  return [](const http::Request& request) -> http::Response {
    if (request.path != "/metrics" || (request.method != "GET" && request.method != "HEAD")) return {404, "", ""};
    const metrics::Registry* registry = metrics::active();
    if (registry == nullptr) return {404, "", ""};
    return {200, "text/plain; version=0.0.4; charset=utf-8", registry->render()};
  };
}

http::Service with_metrics(http::Service inner) {
  // No `check` is given, so this layer never refuses a request; it only observes answers.
  return middleware::wrap(std::move(inner),
                          {nullptr, [](const http::Request& request, const http::Response& response, double seconds) {
                             if (metrics::Registry* registry = metrics::active()) {
                               registry->record_request(request.path, response.status, seconds, request.body.size(),
                                                        response.body.size());
                             }
                           }});
}

void set_up(const TavrinConfig& config, http::ServerOptions& options) {
  // Checked here so that a bad key ends start-up before the model loads; the
  // application reads it again when it is built.
  auth::key_from(std::getenv(auth::kKeyVariable));
  const auto port = metrics_port_from(std::getenv(kMetricsPortVariable), config.port_num);
  // Without a port no registry is activated and `options` stays as it came.
  if (!port) return;
  std::vector<std::string> routes;
  // The table has a row per method and per trailing-slash twin, so a path served by both GET and
  // POST is listed twice.
  for (const auto& route : route_table()) routes.emplace_back(route.path);
  metrics::activate(std::make_unique<metrics::Registry>(routes, config.model_location, config.pipeline));
  options.side = http::SideListener{*port, metrics_application()};
  options.connections_changed = [](std::size_t count) {
    if (auto* registry = metrics::active()) registry->set_open_connections(count);
  };
  options.waiting_changed = [](std::size_t count) {
    if (auto* registry = metrics::active()) registry->set_waiting_requests(count);
  };
}

}  // namespace tavrin::operations
