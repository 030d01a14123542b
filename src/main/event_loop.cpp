/*
 * Runs ready handlers first, then idle work, and blocks only once neither has had anything to do
 * for the polling time; each piece of work restarts that time.
 */
#include "src/main/event_loop.h"

namespace tavrin::http {

void run_polling(boost::asio::io_context& context, std::chrono::steady_clock::duration poll_before_sleep,
                 const LoopHooks& hooks) {
  using Clock = std::chrono::steady_clock;
  auto last_work = Clock::now();
  while (!context.stopped()) {
    if (context.poll_one() > 0) {
      last_work = Clock::now();
      if (hooks.handled) hooks.handled(last_work);
      continue;
    }
    if (hooks.idle && hooks.idle()) {
      last_work = Clock::now();
      continue;
    }
    if (Clock::now() - last_work < poll_before_sleep) continue;
    // Blocks until a handler has run, so the time is taken afresh afterwards.
    if (context.run_one() == 0) return;  // stopped, or out of work
    last_work = Clock::now();
    if (hooks.handled) hooks.handled(last_work);
  }
}

}  // namespace tavrin::http
