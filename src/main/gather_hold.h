#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace tavrin::http {

// With batching, the clients a run answered often send their next requests at once. A worker
// with few connections would start its next run on the one request already there, answer it
// alone, and never let two clients share a run. So after a run long enough to pay for it, the
// next run waits, for at most an eighth of that run (and never beyond `most`), while
// connections that run answered have not sent again; it starts as soon as they have. A lone
// client is never waited for: the request it sends is the one that ends the wait. Clients that
// do not send again at once (many users, each asking now and then) would make every run wait
// in vain, so a wait that ends with none of them heard turns the hold off for the next
// kRunsOff runs. Zero `most` waits for nothing.
class GatherHold {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs shorter than this start at once: the wait would cost more than sharing saves.
  static constexpr Clock::duration kShortestRun = std::chrono::microseconds(400);

  static constexpr int kRunsOff = 16;

  explicit GatherHold(Clock::duration most) : most_(most) {}

  // A run that took `took` has just answered `answered` connections that stay open.
  void ran(Clock::duration took, std::size_t answered, Clock::time_point now);
  // One of those connections sent its next request, or closed.
  void heard() {
    if (awaited_ > 0) --awaited_;
    heard_ = true;
  }
  // Until when the next run waits, with `waiting` requests read and room for `room` in a run;
  // nullopt: it starts now.
  std::optional<Clock::time_point> until(std::size_t waiting, std::size_t room, Clock::time_point now);

 private:
  Clock::duration most_;
  Clock::time_point end_{};
  Clock::duration took_{};
  std::size_t awaited_ = 0;
  bool waited_ = false;  // the coming run was told to wait
  bool heard_ = false;   // a client the last run answered has sent since
  int off_ = 0;          // runs left without waiting
};

}  // namespace tavrin::http
