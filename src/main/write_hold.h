#pragma once

#include <chrono>
#include <map>
#include <optional>

namespace tavrin::http {

// While the worker computes, its event loop is blocked: an answer larger than the socket buffer
// stops moving until the computation ends. So the next computation waits for the answers still
// being sent, but each answer holds it back for at most `limit` after its write started, so a
// client that does not read cannot stall the others. A zero limit holds nothing.
class WriteHold {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteHold(Clock::duration limit) : limit_(limit) {}
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

  void started(const void* writer, Clock::time_point now) {
    if (limit_ > Clock::duration::zero()) writing_[writer] = now;
  }
  // True when the writer was holding the worker back.
  bool finished(const void* writer) { return writing_.erase(writer) > 0; }

  // Until when the writes in flight hold back the next computation; none when nothing holds.
  std::optional<Clock::time_point> until(Clock::time_point now) const;

 private:
  Clock::duration limit_;
  std::map<const void*, Clock::time_point> writing_;
};

}  // namespace tavrin::http
