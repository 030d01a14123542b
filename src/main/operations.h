#pragma once
// What the environment switches on beside serving: the metrics port
// (TAVRIN_METRICS_PORT) and the access key (TAVRIN_API_KEY).

#include <cstdint>
#include <optional>
#include <string>

#include "src/lib/config.h"
#include "src/main/http.h"

namespace tavrin::operations {

inline constexpr const char* kMetricsPortVariable = "TAVRIN_METRICS_PORT";

// The port from the variable's value: none when unset; a StartupError for
// anything but a port number from 1 to 65535 that differs from `main_port`.
std::optional<std::uint16_t> metrics_port_from(const char* variable_value, std::uint16_t main_port);

// GET or HEAD /metrics: the active registry's exposition text; anything else 404.
http::Application metrics_application();

// Counts every request into the active registry, by route label: the request's
// path when the route table has it, else "other". Does nothing while metrics are off.
http::Service with_metrics(http::Service inner);

// Reads both variables; with a metrics port, activates the registry and adds
// the side listener and the connection count to `options`. Throws StartupError
// for a bad value.
void set_up(const TavrinConfig& config, http::ServerOptions& options);

}  // namespace tavrin::operations
