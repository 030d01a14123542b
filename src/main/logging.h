#pragma once
// The server's log: the filter (TAVRIN_LOG or --log), the record layout on
// standard error, and the per-request line.

#include <spdlog/common.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/main/http.h"

namespace tavrin::logging {

using Level = spdlog::level::level_enum;

// The environment variable that overrides "--log".
inline constexpr const char* kFilterVariable = "TAVRIN_LOG";
// Target of the request log records.
inline constexpr std::string_view kRequestTarget = "tavrin::request";

// Directive syntax: a level alone, or comma-separated entries "target=level"
// (a bare target enables everything for it). The longest target that is a
// prefix of a record's target decides; no directive at all means "error".
class LogFilter {
 public:
  struct Directive {
    std::optional<std::string> target;
    Level level;  // spdlog::level::off disables
  };

  // Malformed entries are skipped; `warnings` receives one line for each.
  static LogFilter parse(std::string_view entries, std::vector<std::string>* warnings = nullptr);

  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // shortest target first
};

// TAVRIN_LOG when it is set, otherwise the configured level.
LogFilter filter_from(const char* variable_value, std::string_view log_level);

// "[2022-05-04T09:30:00Z INFO  target] message", bracket and level coloured
// when `colour` is set.
std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                          std::string_view message, bool colour);

// Until set-up, records are held (the first thousand, up to 256 KB), so that
// what start-up reports reaches the log once its filter is known. The adapter's
// records arrive here from now on.
void hold_records();
// From now on records that pass `filter` go to standard error, coloured when
// it is a terminal; the held ones that pass it are written first, with the time
// each was made, and a warning counts those beyond the bounds.
void set_up(LogFilter filter);

void log(Level level, std::string_view target, std::string_view message);
// Whether a record of this level and target would be written now.
bool enabled(Level level, std::string_view target);

// The request log line: peer, "request line", status, body bytes, "Referer",
// "User-Agent", seconds with six decimals; "-" for what is missing.
std::string request_line(const http::Request& request, const http::Response& response, double seconds);

// Wraps an application so that every request, matched or not, is logged at
// info level once it has been answered.
http::Service with_request_log(http::Service inner);

}  // namespace tavrin::logging
