/*
 * Scans the writes in flight for the earliest end still ahead of now, skipping expired ones
 * without erasing them.
 */
#include "src/main/write_hold.h"

namespace tavrin::http {

std::optional<WriteHold::Clock::time_point> WriteHold::until(Clock::time_point now) const {
  std::optional<Clock::time_point> soonest;
  for (const auto& [writer, started] : writing_) {
    const auto end = started + limit_;
    if (end > now && (!soonest || end < *soonest)) soonest = end;
  }
  return soonest;
}

}  // namespace tavrin::http
