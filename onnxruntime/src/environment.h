#pragma once
// The one process-wide runtime environment, shared by reference-counted handles.
#include <onnxruntime_c_api.h>

#include <cstddef>
#include <string>

#include "onnxruntime/src/error.h"
#include "onnxruntime/src/lib.h"

namespace tavrin::ort {

class SessionBuilder;
class EnvBuilder;

// A handle to the process-wide environment. The runtime environment is created by the first
// EnvBuilder::build and released when the last handle goes away.
class Environment {
 public:
  static EnvBuilder builder();

  Environment(Environment&& other) noexcept;
  Environment& operator=(Environment&& other) noexcept;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment();

  // A further handle to the same environment.
  Environment clone() const;

  // Consumes the handle: it moves into the builder (released if the builder cannot be made).
  OrtResult<SessionBuilder> new_session_builder() &&;

  // Borrowed: the environment stays the handles' until the last one goes.
  Borrowed<OrtEnv> env_ptr() const;
  // The name of the live environment ("uninitialized" when none exists).
  static std::string name();
  // References to the environment record: the global one plus one per live handle.
  static std::size_t global_arc_count();

 private:
  friend class EnvBuilder;
  Environment() = default;
  void release() noexcept;

  bool live_ = false;
};

class EnvBuilder {
 public:
  std::string name = "default";
  int log_level = ORT_LOGGING_LEVEL_WARNING;  // 0 verbose .. 4 fatal

  EnvBuilder& with_name(std::string value) {
    name = std::move(value);
    return *this;
  }
  EnvBuilder& with_log_level(int value) {
    log_level = value;
    return *this;
  }

  // Creates the runtime environment, or reuses the live one (name and level then ignored).
  OrtResult<Environment> build() const;
};

// Bridge from the runtime's log into the server's log (target "onnxruntime::onnxruntime").
void ORT_API_CALL custom_logger(void* param, OrtLoggingLevel severity, const char* category, const char* logid,
                                const char* code_location, const char* message);

}  // namespace tavrin::ort
