#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

namespace tavrin::http {

// Answers of quick computations wait while further ready requests are computed, then leave
// together: the clients are woken once per group rather than once per answer, a wake-up that
// costs more than a tiny model's run on virtual machines. No answer waits longer than the
// window plus one computation of the same kind. A zero window holds nothing.
class AnswerHold {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AnswerHold(Clock::duration window) : window_(window) {}
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;

  // Keeps `send` for later when the computation that made the answer (`took`, for a request of
  // `request_bytes`) was quick; false: the caller sends now.
  bool hold(std::function<void()> send, Clock::duration took, std::size_t request_bytes, Clock::time_point now);

  // Whether the held answers must leave before computing a request of `next_bytes` that may take
  // `took`: they would grow too old, or the request is plainly of a slower kind.
  bool due_before(std::size_t next_bytes, Clock::duration took, Clock::time_point now) const;

  // Whether the oldest held answer has had its whole window.
  bool expired(Clock::time_point now) const { return !held_.empty() && now - since_ > window_; }

  // Sends the held answers, oldest first; false when there were none.
  bool release();

  bool empty() const { return held_.empty(); }

 private:
  Clock::duration window_;
  std::deque<std::function<void()>> held_;
  Clock::time_point since_{};
  std::size_t bytes_ = 0;  // the largest request among the held answers'
};

}  // namespace tavrin::http
