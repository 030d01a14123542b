/*
 * Decides whether the next run starts now or waits, from what ran() stored about the last run and
 * what heard() has counted since.
 */
#include "src/main/gather_hold.h"

#include <algorithm>

namespace tavrin::http {

void GatherHold::ran(Clock::duration took, std::size_t answered, Clock::time_point now) {
  if (off_ > 0) {
    --off_;
  } else if (waited_ && !heard_) {
    // The 16 next calls of until() are refused, since ran() lowers this count before each later
    // one.
    off_ = kRunsOff;
  }
  end_ = now;
  took_ = took;
  awaited_ = answered;
  waited_ = false;
  heard_ = false;
}

std::optional<GatherHold::Clock::time_point> GatherHold::until(std::size_t waiting, std::size_t room,
                                                               Clock::time_point now) {
  if (off_ > 0 || awaited_ == 0 || waiting == 0 || waiting >= room || took_ < kShortestRun) return std::nullopt;
  const auto deadline = end_ + std::min(most_, took_ / 8);
  if (now >= deadline) return std::nullopt;
  waited_ = true;
  return deadline;
}

}  // namespace tavrin::http
