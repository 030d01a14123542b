/*
 * Sends each record that reaches log through one process-wide function pointer, which set_log_sink
 * can swap while other threads are logging. Trace scopes take the same path, so an exit line goes
 * to whichever sink is installed at that moment.
 */
#include "onnxruntime/src/log.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>

namespace tavrin::ort {
namespace {
std::atomic<LogSink> g_sink{&default_log_sink};
}

// Null is turned into the default before the exchange, so the pointer always has a target and log
// can call it without a check.
LogSink set_log_sink(LogSink sink) noexcept { return g_sink.exchange(sink != nullptr ? sink : &default_log_sink); }

void default_log_sink(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
  spdlog::default_logger_raw()->log(level, "{}: {}", target, message);
}

void log(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
  g_sink.load(std::memory_order_acquire)(level, target, message);
}

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes are unsigned here, so 0xC3 compares as 195 and is written as \xc3.
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

TraceScope::TraceScope(std::string_view name, std::string_view target, const std::string& fields)
    : label_(fields.empty() ? std::string(name) : std::string(name) + "{" + fields + "}"), target_(target) {
  log(spdlog::level::trace, target_, label_ + ": enter");
}

TraceScope::~TraceScope() { log(spdlog::level::trace, target_, label_ + ": exit"); }

}  // namespace tavrin::ort
