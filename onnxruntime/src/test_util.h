/*
 * Collects log records in one static store and builds paths to model files. Creating a capture
 * empties the store and swaps in a sink; destroying it restores the previous sink but leaves the
 * records readable. The sink is a static function with no object to write to, hence the shared
 * store, and one mutex guards it.
 */
#pragma once
// Test helpers: capturing the adapter's log records and locating the test models.
#include <spdlog/common.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "onnxruntime/src/log.h"

namespace tavrin::ort::testing {

struct Record {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

// Installs a sink that keeps every record until destroyed. One at a time.
class LogCapture {
 public:
  LogCapture() {
    // Clearing comes first so that nothing logged once the sink is in place gets wiped.
    clear();
    previous_ = set_log_sink(&sink);
  }
  ~LogCapture() { set_log_sink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so callers can search it while other threads log.
  static std::vector<Record> records() {
    std::lock_guard lock(mutex());
    return store();
  }
  static void clear() {
    std::lock_guard lock(mutex());
    store().clear();
  }
  // Index of the first record at `level` and `target` whose message contains `text`, or -1.
  static long find(spdlog::level::level_enum level, std::string_view target, std::string_view text) {
    auto all = records();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].level == level && all[i].target == target && all[i].message.find(text) != std::string::npos) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }
  static bool contains(spdlog::level::level_enum level, std::string_view target, std::string_view text) {
    return find(level, target, text) >= 0;
  }

 private:
  // A function-local static is created on first use, thread-safely, and needs no definition
  // outside the header.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Record>& store() {
    static std::vector<Record> r;
    return r;
  }
  static void sink(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
    // A string_view does not own its text, so both are copied into strings before the record is
    // stored.
    std::lock_guard lock(mutex());
    store().push_back({level, std::string(target), std::string(message)});
  }

  LogSink previous_ = nullptr;
};

// Falls back to the working directory when the variable is unset, so tests started elsewhere need
// it set.
inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("TAVRIN_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

inline std::filesystem::path test_model(std::string_view folder, std::string_view file = "model-optimized.onnx") {
  return source_dir() / "tests" / "models" / folder / file;
}

}  // namespace tavrin::ort::testing
