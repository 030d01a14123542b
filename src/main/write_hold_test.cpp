#include "src/main/write_hold.h"

#include <gtest/gtest.h>

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using Clock = WriteHold::Clock;

TEST(WriteHold, TheSoonestEndOfTheWritesStillWithinTheirLimitHolds) {
  WriteHold hold(100ms);
  const Clock::time_point t0{};
  const int a = 0, b = 0, c = 0;
  EXPECT_FALSE(hold.until(t0));
  hold.started(&a, t0);
  hold.started(&b, t0 + 30ms);
  EXPECT_EQ(hold.until(t0 + 10ms), t0 + 100ms);
  EXPECT_EQ(hold.until(t0 + 100ms), t0 + 130ms);  // a has had its time; b still holds
  EXPECT_FALSE(hold.until(t0 + 130ms));           // a client that does not read stalls no one for longer

  EXPECT_TRUE(hold.finished(&a));
  EXPECT_FALSE(hold.finished(&a));
  EXPECT_FALSE(hold.finished(&c));
  EXPECT_EQ(hold.until(t0 + 50ms), t0 + 130ms);
  hold.started(&b, t0 + 200ms);  // the same connection's next answer counts from its own start
  EXPECT_EQ(hold.until(t0 + 200ms), t0 + 300ms);
}

TEST(WriteHold, AZeroLimitHoldsNothing) {
  WriteHold hold(0ms);
  const int a = 0;
  hold.started(&a, Clock::time_point{});
  EXPECT_FALSE(hold.until(Clock::time_point{}));
  EXPECT_FALSE(hold.finished(&a));
}

}  // namespace
}  // namespace tavrin::http
