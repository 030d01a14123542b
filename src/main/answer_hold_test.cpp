/*
 * Drives the hold with made-up time points instead of real waiting, so the limits can be checked
 * to the microsecond. The callbacks count or record what was sent, which shows both when answers
 * leave and in what order.
 */
#include "src/main/answer_hold.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using Clock = AnswerHold::Clock;

TEST(AnswerHold, OnlyAnswersOfQuickComputationsAreHeld) {
  const Clock::time_point t0{};
  struct Case {
    Clock::duration window;
    Clock::duration took;
    bool held;
  };
  for (const Case& c : {Case{250us, 10us, true}, Case{250us, 62us, true}, Case{250us, 63us, false},
                        Case{250us, 5ms, false}, Case{0us, 0us, false}}) {
    AnswerHold hold(c.window);
    int sent = 0;
    EXPECT_EQ(hold.hold([&] { ++sent; }, c.took, 100, t0), c.held)
        << "window " << c.window.count() << " took " << c.took.count();
    EXPECT_EQ(hold.empty(), !c.held);
    // Holding must not call the callback, and a refused one is left to the caller to send.
    EXPECT_EQ(sent, 0);
  }
}

TEST(AnswerHold, HeldAnswersLeaveTogetherInOrderBeforeTheyGrowOldOrASlowerRequest) {
  AnswerHold hold(250us);
  std::vector<std::string> sent;
  const Clock::time_point t0{};
  ASSERT_TRUE(hold.hold([&] { sent.emplace_back("a"); }, 20us, 100, t0));
  ASSERT_TRUE(hold.hold([&] { sent.emplace_back("b"); }, 20us, 150, t0 + 30us));

  EXPECT_FALSE(hold.due_before(300, 20us, t0 + 50us));  // same kind, still young
  EXPECT_TRUE(hold.due_before(301, 20us, t0 + 50us));   // over twice the largest held request
  // 240 us of age plus 20 us of computing is 260 us, over the 250 us window, although the request
  // itself is small.
  EXPECT_TRUE(hold.due_before(100, 20us, t0 + 240us));  // the next computation would overrun the window
  // The limit is strict: an age of exactly 250 us has not expired.
  EXPECT_FALSE(hold.expired(t0 + 250us));
  EXPECT_TRUE(hold.expired(t0 + 251us));

  EXPECT_TRUE(hold.release());
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(hold.empty());
  EXPECT_FALSE(hold.release());
  EXPECT_FALSE(hold.due_before(1'000'000, 1s, t0 + 1s));  // nothing held, nothing due

  // A new group starts its own window and size.
  ASSERT_TRUE(hold.hold([&] { sent.emplace_back("c"); }, 20us, 10, t0 + 1s));
  // The new size mark is 10, so 21 is over its double; the earlier group's 150 would have allowed
  // 300.
  EXPECT_TRUE(hold.due_before(21, 0us, t0 + 1s));
  EXPECT_FALSE(hold.expired(t0 + 1s + 200us));
}

TEST(AnswerHold, AnAnswerHeldWhileReleasingWaitsForTheNextRelease) {
  AnswerHold hold(250us);
  int sent = 0;
  const Clock::time_point t0{};
  ASSERT_TRUE(hold.hold(
      [&] {
        ++sent;
        hold.hold([&] { ++sent; }, 1us, 1, t0);
      },
      1us, 1, t0));
  // The first callback holds a second answer while it runs. That one joins a fresh queue, so this
  // release sends one answer and the next sends the other.
  EXPECT_TRUE(hold.release());
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(hold.release());
  EXPECT_EQ(sent, 2);
}

}  // namespace
}  // namespace tavrin::http
