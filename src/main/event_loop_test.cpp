/*
 * Checks the loop's priorities and its ways of ending: handlers before idle work, return when work
 * runs out, and return on a stop. Work guards keep the context alive where it would otherwise run
 * dry.
 */
#include "src/main/event_loop.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, IdleWorkRunsOnlyWhenNoHandlerIsReady) {
  boost::asio::io_context context;
  auto guard = boost::asio::make_work_guard(context);
  std::string trace;
  int idle_work = 2;  // the idle hook has two pieces of work, then none
  boost::asio::post(context, [&] {
    trace += "h";
    boost::asio::post(context, [&] { trace += "h"; });
  });
  run_polling(context, 0s,
              {.idle =
                   [&] {
                     trace += "i";
                     if (idle_work-- > 0) return true;
                     context.stop();
                     return false;
                   },
               .handled = [&](std::chrono::steady_clock::time_point) { trace += "."; }});
  // The nested handler runs before the first idle call. Two idle calls then report work, and the
  // third stops the context and returns false.
  EXPECT_EQ(trace, "h.h.iii");
}

TEST(EventLoop, EndsWhenOutOfWork) {
  boost::asio::io_context context;
  int ran = 0;
  boost::asio::post(context, [&] { ++ran; });
  // The one-second polling time does not keep an empty context alive.
  run_polling(context, 1s, {});
  EXPECT_EQ(ran, 1);
}

TEST(EventLoop, WorkPostedWhileItPollsOrSleepsIsRunAndAStopEndsIt) {
  for (const auto poll : {std::chrono::steady_clock::duration(0s), std::chrono::steady_clock::duration(50ms)}) {
    boost::asio::io_context context;
    auto guard = boost::asio::make_work_guard(context);
    int ran = 0;
    std::thread other([&] {
      std::this_thread::sleep_for(5ms);
      boost::asio::post(context, [&] { ++ran; });
      std::this_thread::sleep_for(100ms);  // past the polling: the loop is asleep now
      boost::asio::post(context, [&] {
        ++ran;
        context.stop();
      });
    });
    // With 50 ms of polling the first post, after 5 ms, finds the loop awake and the second finds
    // it asleep; with zero both have to wake it.
    run_polling(context, poll, {});
    other.join();
    EXPECT_EQ(ran, 2);
  }
}

}  // namespace
}  // namespace tavrin::http
