/*
 * Checks GatherHold with made-up time points, so nothing sleeps. A table puts one run and one
 * question to a fresh hold per case, then a sequence of runs on a single hold follows the
 * switch-off and its end.
 */
#include "src/main/gather_hold.h"

#include <gtest/gtest.h>

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using Clock = GatherHold::Clock;

TEST(GatherHold, WaitsAnEighthOfTheRunForTheClientsItAnswered) {
  const Clock::time_point t0{};
  struct Case {
    const char* what;
    std::chrono::microseconds most;
    Clock::duration took;
    std::size_t answered, heard, waiting, room;
    Clock::duration later;
    std::optional<Clock::duration> until;  // from t0
  };
  for (const Case& c : {
           // An eighth of 8 ms is 1 ms, below the 2000us limit, so the run's length sets the wait;
           // in the next case the 500us limit is the smaller.
           Case{"one answered, one waiting: an eighth of the run", 2000us, 8ms, 1, 0, 1, 16, 0us, 1ms},
           Case{"capped", 500us, 8ms, 2, 0, 1, 16, 100us, 500us},
           Case{"every answered client has sent", 2000us, 8ms, 2, 2, 2, 16, 0us, std::nullopt},
           Case{"one of two still to come", 2000us, 8ms, 2, 1, 2, 16, 0us, 1ms},
           Case{"past the deadline", 2000us, 8ms, 1, 0, 1, 16, 1ms, std::nullopt},
           Case{"a short run", 2000us, 300us, 1, 0, 1, 16, 0us, std::nullopt},
           Case{"nothing to run", 2000us, 8ms, 1, 0, 0, 16, 0us, std::nullopt},
           Case{"the run is full", 2000us, 8ms, 1, 0, 16, 16, 0us, std::nullopt},
           Case{"no answered connection stays open", 2000us, 8ms, 0, 0, 1, 16, 0us, std::nullopt},
           Case{"turned off", 0us, 8ms, 1, 0, 1, 16, 0us, std::nullopt},
       }) {
    GatherHold hold(c.most);
    hold.ran(c.took, c.answered, t0);
    for (std::size_t i = 0; i < c.heard; ++i) hold.heard();
    const auto until = hold.until(c.waiting, c.room, t0 + c.later);
    if (c.until) {
      ASSERT_TRUE(until) << c.what;
      // The deadline counts from the end of the run, not from the question: the capped case asks
      // at 100us and still gets 500us.
      EXPECT_EQ(*until - t0, *c.until) << c.what;
    } else {
      EXPECT_FALSE(until) << c.what;
    }
  }
}

// Clients that do not send again at once: a wait in vain turns the hold off for a while; a
// wait that hears one keeps it on.
TEST(GatherHold, AWaitInVainTurnsItOffForAWhile) {
  Clock::time_point now{};
  GatherHold hold(2000us);
  const auto run = [&](bool heard) {
    hold.ran(8ms, 2, now);
    const bool waits = hold.until(1, 16, now).has_value();
    // Must follow until(): ran() clears both flags, and the next ran() judges the wait by whether
    // this call came in between.
    if (heard) hold.heard();
    now += 10ms;
    return waits;
  };
  EXPECT_TRUE(run(true));
  EXPECT_TRUE(run(true));   // heard: still on
  EXPECT_TRUE(run(false));  // waits, in vain
  // The first pass's ran() sees the vain wait and sets the count to 16; the last pass still finds
  // 1, and the run after the loop brings it to 0.
  for (int i = 0; i < GatherHold::kRunsOff; ++i) EXPECT_FALSE(run(true)) << i;
  EXPECT_TRUE(run(true));
}

}  // namespace
}  // namespace tavrin::http
