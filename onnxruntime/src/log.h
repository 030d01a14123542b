#pragma once
// Logging facade of the adapter.
//
// Every record carries a target ("onnxruntime::session", "onnxruntime::environment", ...).
// spdlog has no notion of targets, so records go through one replaceable sink function:
//
//   void sink(spdlog::level::level_enum level, std::string_view target, std::string_view message);
//
// The default sink writes to spdlog's default logger as "{target}: {message}". The HTTP worker
// installs its own sink with `set_log_sink` once logging is set up, and applies its per-target
// filter (TAVRIN_LOG) and record layout there. The sink may be called from ONNX Runtime's own
// threads, so it must be thread-safe.
#include <spdlog/common.h>

#include <string>
#include <string_view>

namespace tavrin::ort {

using LogSink = void (*)(spdlog::level::level_enum level, std::string_view target, std::string_view message);

// Installs `sink` (nullptr restores the default) and returns the previous one.
LogSink set_log_sink(LogSink sink) noexcept;

void default_log_sink(spdlog::level::level_enum level, std::string_view target, std::string_view message);

void log(spdlog::level::level_enum level, std::string_view target, std::string_view message);

// Text in double quotes with quotes, backslashes, control and non-ASCII bytes escaped.
std::string quote_escaped(std::string_view text);

// Named scope: its entry and exit are logged at trace level. `fields` is rendered as given.
class TraceScope {
 public:
  TraceScope(std::string_view name, std::string_view target, const std::string& fields = {});
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  std::string label_;
  std::string_view target_;
};

}  // namespace tavrin::ort
