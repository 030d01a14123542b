#pragma once
// Operational counters and histograms in the Prometheus text format. Recording
// is relaxed atomics only; with no active registry every hook is one load and
// a branch.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin::metrics {

// Fixed upper bounds chosen at construction; observations never allocate.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(double value) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0.0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0.0};
};

class Registry {
 public:
  // `routes` are the only route labels requests can carry; any other path is
  // counted as "other", so the number of series stays bounded.
  Registry(const std::vector<std::string>& routes, std::string model, std::string pipeline);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void record_request(std::string_view path, unsigned status, double seconds, std::size_t bytes_in,
                      std::size_t bytes_out) noexcept;
  void set_open_connections(std::size_t count) noexcept {
    open_connections_.store(static_cast<std::int64_t>(count), std::memory_order_relaxed);
  }
  void set_waiting_requests(std::size_t count) noexcept {
    waiting_requests_.store(static_cast<std::int64_t>(count), std::memory_order_relaxed);
  }

  Histogram tokenization;  // seconds per request
  Histogram inference;     // seconds per window
  Histogram windows;       // windows per request
  Histogram tokens;        // tokens per request, summed over windows
  Histogram session_wait;  // seconds waiting for the session's lock
  Histogram batch_size;    // requests per shared run (batching on)

  // The exposition text (format 0.0.4), process facts read now.
  std::string render() const;

 private:
  // A route's statuses claim slots on first use; more distinct statuses than
  // slots (never seen in practice) fold into status "other".
  static constexpr std::size_t kStatusSlots = 16;
  struct StatusSlot {
    std::atomic<unsigned> status{0};
    std::atomic<std::uint64_t> count{0};
  };
  struct RouteSeries {
    explicit RouteSeries(std::string label);
    std::string label;
    StatusSlot slots[kStatusSlots];
    std::atomic<std::uint64_t> overflow{0};
    Histogram duration;
  };

  std::vector<std::unique_ptr<RouteSeries>> routes_;  // last: "other"
  struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, TransparentHash, std::equal_to<>>
      route_index_;  // no allocation per lookup
  std::atomic<std::uint64_t> bytes_in_{0};
  std::atomic<std::uint64_t> bytes_out_{0};
  std::atomic<std::int64_t> open_connections_{0};
  std::atomic<std::int64_t> waiting_requests_{0};
  std::string model_;
  std::string pipeline_;
  double start_time_;
};

// The process's registry, or null while metrics are off (the default).
Registry* active() noexcept;
// Switches recording on for the rest of the process; call once, before serving.
void activate(std::unique_ptr<Registry> registry);

// Escaped for a label value: backslash, double quote and line feed.
std::string escape_label(std::string_view value);

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the session's lock, recording how long it took to get it.
inline std::unique_lock<std::mutex> lock_timed(std::mutex& mutex) {
  Registry* registry = active();
  if (registry == nullptr) return std::unique_lock(mutex);
  const auto start = Clock::now();
  std::unique_lock lock(mutex);
  registry->session_wait.observe(seconds_since(start));
  return lock;
}

// Runs a tokenization, recording its time, its windows and its tokens. Takes
// either windows (inputs: one array set per window) or a single text's arrays.
template <class Tokenize>
auto timed_tokenization(Tokenize&& tokenize) {
  Registry* registry = active();
  if (registry == nullptr) return tokenize();
  const auto start = Clock::now();
  auto result = tokenize();
  registry->tokenization.observe(seconds_since(start));
  std::size_t windows = 0;
  std::size_t tokens = 0;
  if constexpr (requires { result.inputs.front().front().front(); }) {
    windows = result.inputs.size();
    for (const auto& arrays : result.inputs) tokens += arrays.empty() ? 0 : arrays.front().size();
  } else {
    windows = 1;
    tokens = result.inputs.empty() ? 0 : result.inputs.front().size();
  }
  registry->windows.observe(static_cast<double>(windows));
  registry->tokens.observe(static_cast<double>(tokens));
  return result;
}

// Runs one window through the model, recording its time.
template <class Run>
auto timed_run(Run&& run) {
  Registry* registry = active();
  if (registry == nullptr) return run();
  const auto start = Clock::now();
  auto result = run();
  registry->inference.observe(seconds_since(start));
  return result;
}

}  // namespace tavrin::metrics
