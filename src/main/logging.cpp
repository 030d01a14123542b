/*
 * Filters log records by level and target and writes them as single lines to standard error.
 * Records come in through write_record, called by log and by the adapter's sink, and share one
 * mutex-guarded Sink. While that Sink has no filter, records are kept in memory; set_up installs
 * the filter, writes the kept ones that pass and lets later ones go straight through it. The
 * request log sits on top: it asks enabled first, then sends the text from request_line to log.
 */
#include "src/main/logging.h"

#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "onnxruntime/src/log.h"
#include "src/main/middleware.h"

namespace tavrin::logging {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Takes the whole word in any letter case, so "INFO" is a level but "warning" is not. In
// LogFilter::parse an unrecognised bare word becomes a target, while one after "=" makes the entry
// invalid.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

const char* level_name(Level level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO ";
    case spdlog::level::warn: return "WARN ";
    default: return "ERROR";
  }
}

const char* level_colour(Level level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[36m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31;1m";
  }
}

// A record made before set-up, written once the filter is known.
struct HeldRecord {
  std::chrono::system_clock::time_point when;
  Level level;
  // Owned copies, because the views passed to write_record may not outlive the call.
  std::string target;
  std::string message;
};

// Start-up makes a few dozen records at most; the bounds only stop a runaway from growing.
constexpr std::size_t kHeldRecords = 1000;
constexpr std::size_t kHeldBytes = std::size_t{256} * 1024;
constexpr std::string_view kLoggingTarget = "tavrin::logging";

// What set_up installed; read by every record, from any thread.
struct Sink {
  // Guards the fields below. It is not recursive, so code that holds it must not call log or
  // enabled.
  std::mutex mutex;
  std::unique_ptr<LogFilter> filter;  // null: records are held until set-up
  bool colour = false;
  std::vector<HeldRecord> held;
  std::size_t held_bytes = 0;
  std::size_t dropped = 0;  // held records beyond the bounds
};

Sink& sink() {
  static Sink s;
  return s;
}

// Under the sink's lock.
void emit(const Sink& s, std::chrono::system_clock::time_point when, Level level, std::string_view target,
          std::string_view message) {
  const std::string line = format_record(when, level, target, message, s.colour) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void write_record(Level level, std::string_view target, std::string_view message) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  const auto now = std::chrono::system_clock::now();
  if (!s.filter) {
    const std::size_t bytes = target.size() + message.size();
    // Either bound drops the new record and keeps the older ones. With 262,140 bytes held, a
    // 10-byte record is dropped, yet a later 4-byte one still fits.
    if (s.held.size() >= kHeldRecords || s.held_bytes + bytes > kHeldBytes) {
      ++s.dropped;
      return;
    }
    s.held.push_back({now, level, std::string(target), std::string(message)});
    s.held_bytes += bytes;
    return;
  }
  if (!s.filter->enabled(level, target)) return;
  emit(s, now, level, target, message);
}

}  // namespace

LogFilter LogFilter::parse(std::string_view entries, std::vector<std::string>* warnings) {
  const auto warn = [&](std::string text) {
    if (warnings != nullptr) warnings->push_back(std::move(text));
  };
  LogFilter filter;
  // A trailing "/regex" narrows messages in other loggers; it is not supported here.
  if (const auto slash = entries.find('/'); slash != std::string_view::npos) {
    warn(fmt::format("warning: message filters are not supported, ignoring '{}'", entries.substr(slash)));
    entries = entries.substr(0, slash);
  }
  while (!entries.empty()) {
    const auto comma = entries.find(',');
    const std::string_view part = trim(entries.substr(0, comma));
    entries = comma == std::string_view::npos ? std::string_view{} : entries.substr(comma + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        filter.directives_.push_back({std::nullopt, *level});
      } else {
        filter.directives_.push_back({std::string(part), spdlog::level::trace});
      }
      continue;
    }
    const std::string_view target = trim(part.substr(0, eq));
    const std::string_view level_text = trim(part.substr(eq + 1));
    const auto level = parse_level(level_text);
    // For "a=b=c" the split at the first "=" leaves "b=c" as the level text, so the entry is
    // refused with a warning, as is "x=" with no level.
    if (level_text.find('=') != std::string_view::npos || !level) {
      warn(fmt::format("warning: invalid log filter entry '{}', ignoring it", part));
      continue;
    }
    if (target.empty()) {
      filter.directives_.push_back({std::nullopt, *level});
    } else {
      filter.directives_.push_back({std::string(target), *level});
    }
  }
  // Applies only when nothing valid was given. After "tavrin=info" there is no default entry, so
  // records of other targets match nothing and are not written.
  if (filter.directives_.empty()) filter.directives_.push_back({std::nullopt, spdlog::level::err});
  // The search in enabled runs from the back, so ascending length makes it meet the longest target
  // first and entries without a target last. Stability keeps equal lengths in input order, so the
  // later one wins: "info,debug" acts as debug.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(), [](const Directive& a, const Directive& b) {
    return (a.target ? a.target->size() : 0) < (b.target ? b.target->size() : 0);
  });
  return filter;
}

// The prefix is compared by characters, not by "::" parts, so "tavrin" also matches "tavrinx::a".
// With "info,onnxruntime=off", an err record of "onnxruntime::session" meets the off entry first
// and the search stops there; the info entry is not consulted.
bool LogFilter::enabled(Level level, std::string_view target) const {
  // The longest matching target decides; directives are sorted by target length.
  const auto match = std::find_if(directives_.rbegin(), directives_.rend(),
                                  [&](const Directive& d) { return !d.target || target.starts_with(*d.target); });
  return match != directives_.rend() && match->level != spdlog::level::off && level >= match->level;
}

LogFilter filter_from(const char* variable_value, std::string_view log_level) {
  // A variable that is set but empty still wins: parsing "" gives the error level, and log_level
  // is not looked at.
  if (variable_value != nullptr) {
    std::vector<std::string> warnings;
    LogFilter filter = LogFilter::parse(variable_value, &warnings);
    for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
    return filter;
  }
  return LogFilter::parse(log_level);
}

std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                          std::string_view message, bool colour) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // UTC, to match the "Z" in the stamp; gmtime_r fills the caller's struct instead of a shared
  // one.
  gmtime_r(&seconds, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const std::string_view time(stamp, n);
  if (colour) {
    return fmt::format("\x1b[90m[\x1b[0m{} {}{}\x1b[0m {}\x1b[90m]\x1b[0m {}", time, level_colour(level),
                       level_name(level), target, message);
  }
  return fmt::format("[{} {} {}] {}", time, level_name(level), target, message);
}

void hold_records() {
  {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    // Dropping the filter is what switches write_record to holding; records already held stay.
    s.filter.reset();
  }
  // Called after the lock is released: a record delivered from inside this call would otherwise
  // block on the sink's mutex.
  ort::set_log_sink(&write_record);
}

// Keeps the lock throughout the replay, so a record from another thread waits and comes out after
// the held ones.
void set_up(LogFilter filter) {
  {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.filter = std::make_unique<LogFilter>(std::move(filter));
    s.colour = ::isatty(STDERR_FILENO) == 1;
    // The held records first, in order, with the time each was made.
    for (const HeldRecord& r : s.held) {
      if (s.filter->enabled(r.level, r.target)) emit(s, r.when, r.level, r.target, r.message);
    }
    // The count is itself a log record and obeys the filter: under "error" it is not written, and
    // the reset below still clears it.
    if (s.dropped > 0 && s.filter->enabled(spdlog::level::warn, kLoggingTarget)) {
      emit(s, std::chrono::system_clock::now(), spdlog::level::warn, kLoggingTarget,
           fmt::format("{} records made before logging was set up were not kept.", s.dropped));
    }
    s.held.clear();
    s.held.shrink_to_fit();
    s.held_bytes = 0;
    s.dropped = 0;
  }
  ort::set_log_sink(&write_record);
}

void log(Level level, std::string_view target, std::string_view message) { write_record(level, target, message); }

// False while records are held, although log would still accept them.
bool enabled(Level level, std::string_view target) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  return s.filter && s.filter->enabled(level, target);
}

namespace {
// Client-supplied text in the log: quotes, backslashes and control bytes
// escaped, so a request cannot forge or break log lines.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20u || u == 0x7Fu) {
      // A newline becomes the four characters \x0a. Bytes from 0x80 up pass unchanged, so UTF-8
      // text stays readable.
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string request_line(const http::Request& request, const http::Response& response, double seconds) {
  const auto header = [&](std::string_view name) {
    const auto value = request.header(name);
    return value ? escaped(*value) : std::string("-");
  };
  return fmt::format("{} \"{} {} {}\" {} {} \"{}\" \"{}\" {:.6f}", request.peer.empty() ? "-" : request.peer,
                     escaped(request.method), escaped(request.target), request.version, response.status,
                     response.body.size(), header("Referer"), header("User-Agent"), seconds);
}

// The filter is asked on each request, so a later set_up takes effect at once; before set-up
// enabled is false, and request lines are neither built nor held.
http::Service with_request_log(http::Service inner) {
  return middleware::wrap(std::move(inner),
                          {nullptr, [](const http::Request& request, const http::Response& response, double seconds) {
                             // The line is only built when it will be written.
                             if (enabled(spdlog::level::info, kRequestTarget)) {
                               log(spdlog::level::info, kRequestTarget, request_line(request, response, seconds));
                             }
                           }});
}

}  // namespace tavrin::logging
