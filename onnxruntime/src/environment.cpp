/*
 * Keeps one runtime environment per process behind counted handles, and turns the runtime's log
 * callbacks into records of the server's log. The first build creates the environment and stores
 * it in the singleton; later builds and clones raise the count, and the release that brings it to
 * zero frees the environment, so a later build starts afresh. One mutex guards the environment,
 * its name and the count together. It is not recursive, so code that holds it must not call the
 * accessors that lock it again.
 */
#include "onnxruntime/src/environment.h"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <string_view>

#include "onnxruntime/src/lib.h"
#include "onnxruntime/src/log.h"

namespace tavrin::ort {
namespace {

constexpr std::string_view kTarget = "onnxruntime::environment";

struct EnvironmentSingleton {
  std::mutex mutex;
  std::string name = "uninitialized";
  Owned<OrtEnv> env_ptr;
  std::size_t handles = 0;  // live Environment handles
};

// Deliberately never destroyed: a handle may outlive static destruction order.
EnvironmentSingleton& singleton() {
  static auto* instance = new EnvironmentSingleton;
  return *instance;
}

// Takes const void* because fmt refuses to format other object pointers, such as OrtEnv*,
// directly.
std::string pointer_text(const void* p) { return fmt::format("{}", p); }

}  // namespace

EnvBuilder Environment::builder() { return EnvBuilder{}; }

OrtResult<Environment> EnvBuilder::build() const {
  TraceScope scope("build", kTarget, "name=" + name);
  auto& s = singleton();
  std::lock_guard lock(s.mutex);
  if (s.env_ptr) {
    log(spdlog::level::warn, kTarget,
        fmt::format("Environment already initialized, reusing it. name={} env_ptr={}", s.name,
                    pointer_text(s.env_ptr.get())));
  } else {
    log(spdlog::level::debug, kTarget, "Environment not yet initialized, creating a new one.");
    // c_str() below ends at the first NUL, so the runtime would see a shortened name. A reused
    // environment skips this check, as its name is already set.
    if (name.find('\0') != std::string::npos) {
      throw std::invalid_argument("environment name contains a NUL byte");
    }
    OrtEnv* env = nullptr;
    auto status = check_status(api().CreateEnvWithCustomLogger(&custom_logger, nullptr,
                                                               static_cast<OrtLoggingLevel>(log_level), name.c_str(),
                                                               &env),
                               OrtErrorKind::Environment);
    // Owned before the status is looked at, so whatever the call wrote to env is released on the
    // error paths too.
    Owned<OrtEnv> owned(env);
    if (!status) return std::move(status).error();
    if (!owned)
      return OrtError(OrtErrorKind::Environment, OrtApiError::msg("CreateEnvWithCustomLogger gave no environment"));
    log(spdlog::level::debug, kTarget, fmt::format("Environment created. env_ptr={}", pointer_text(owned.get())));
    // Stored only after success: a failed build leaves the singleton empty and the next build
    // tries again.
    s.env_ptr = std::move(owned);
    s.name = name;
  }
  // Counted under the same lock as the check above, so no release can free the environment in
  // between. Returning the handle moves it, which clears live_ in the source and keeps this at one
  // count.
  ++s.handles;
  Environment handle;
  handle.live_ = true;
  return handle;
}

Environment::Environment(Environment&& other) noexcept : live_(other.live_) { other.live_ = false; }

Environment& Environment::operator=(Environment&& other) noexcept {
  if (this != &other) {
    // Gives up this handle's own count first. If both handles are live the count goes from 2 to 1,
    // so the environment survives the assignment.
    release();
    live_ = other.live_;
    other.live_ = false;
  }
  return *this;
}

Environment::~Environment() { release(); }

Environment Environment::clone() const {
  Environment copy;
  if (live_) {
    auto& s = singleton();
    std::lock_guard lock(s.mutex);
    ++s.handles;
    copy.live_ = true;
  }
  return copy;
}

void Environment::release() noexcept {
  if (!live_) return;
  live_ = false;
  auto& s = singleton();
  try {
    // global_arc_count() locks the mutex itself, so this must come before the lock_guard below.
    log(spdlog::level::debug, kTarget,
        fmt::format("Dropping the Environment. global_arc_count={}", global_arc_count()));
    TraceScope scope("drop", kTarget);
    std::lock_guard lock(s.mutex);
    // The count is kept under the mutex so two handles dropped at once cannot both miss the last one.
    if (--s.handles == 0) {
      // The 2 is the count before the decrement: the last handle plus the global reference.
      // Calling global_arc_count() here would deadlock.
      log(spdlog::level::debug, kTarget, "Releasing the Environment. global_arc_count=2");
      s.env_ptr.reset();
      s.name = "uninitialized";
    }
  } catch (...) {
    // Logging may throw (allocation); the count must still be right.
    std::lock_guard lock(s.mutex);
    if (s.handles > 0 && --s.handles == 0) {
      s.env_ptr.reset();
      s.name = "uninitialized";
    }
  }
}

Borrowed<OrtEnv> Environment::env_ptr() const {
  if (!live_) return nullptr;
  auto& s = singleton();
  // The lock covers only the read; afterwards this live handle keeps the pointer valid.
  std::lock_guard lock(s.mutex);
  return s.env_ptr.get();
}

std::string Environment::name() {
  auto& s = singleton();
  std::lock_guard lock(s.mutex);
  return s.name;
}

std::size_t Environment::global_arc_count() {
  auto& s = singleton();
  std::lock_guard lock(s.mutex);
  return s.handles + 1;
}

namespace {

std::string_view text_or(const char* p, std::string_view fallback) {
  if (p == nullptr) return fallback;
  std::string_view s(p);
  return is_valid_utf8(s) ? s : fallback;
}

}  // namespace

void ORT_API_CALL custom_logger(void* /*param*/, OrtLoggingLevel severity, const char* category, const char* logid,
                                const char* code_location, const char* message) {
  try {
    const std::string_view cat = text_or(category, "<unknown>");
    const std::string_view id = text_or(logid, "<unknown>");
    const std::string_view location = text_or(code_location, "unknown");

    // "file:line function": the pieces between blanks, each with its default.
    std::string_view file_line = "<unknown file:line>";
    std::string_view function = "<unknown module>";
    {
      // "session.cc:42 Run" gives file_line "session.cc:42" and function "Run". Without a blank,
      // pos ends past the size after one piece and function keeps its default.
      std::size_t pos = 0;
      int piece = 0;
      while (pos <= location.size() && piece < 2) {
        std::size_t end = location.find(' ', pos);
        if (end == std::string_view::npos) end = location.size();
        (piece == 0 ? file_line : function) = location.substr(pos, end - pos);
        ++piece;
        pos = end + 1;
      }
    }
    std::string_view file = "<unknown file>";
    std::string_view line = "<unknown line number>";
    {
      // Without a colon the whole piece is the file and line keeps its default; "a.cc:7:3" gives
      // file "a.cc" and line "7".
      const std::size_t colon = file_line.find(':');
      file = file_line.substr(0, colon);
      if (colon != std::string_view::npos) {
        std::string_view rest = file_line.substr(colon + 1);
        line = rest.substr(0, rest.find(':'));
      }
    }

    spdlog::level::level_enum level = spdlog::level::err;
    // Each runtime severity lands one level lower in the server's log, so a runtime warning
    // becomes info. A value outside these cases stays at err.
    switch (severity) {
      case ORT_LOGGING_LEVEL_VERBOSE: level = spdlog::level::trace; break;
      case ORT_LOGGING_LEVEL_INFO: level = spdlog::level::debug; break;
      case ORT_LOGGING_LEVEL_WARNING: level = spdlog::level::info; break;
      case ORT_LOGGING_LEVEL_ERROR: level = spdlog::level::warn; break;
      case ORT_LOGGING_LEVEL_FATAL: level = spdlog::level::err; break;
    }
    TraceScope scope("onnxruntime", "onnxruntime::onnxruntime",
                     fmt::format("category={} file={} line_number={} function={} logid={}", cat, file, line, function,
                                 id));
    log(level, "onnxruntime::onnxruntime", quote_escaped(message != nullptr ? message : ""));
  } catch (...) {
    // Exceptions must not cross into the runtime.
  }
}

}  // namespace tavrin::ort
