#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace tavrin::http {

struct LoopHooks {
  // Runs when no handler is ready, before polling or sleeping; true when it did some work.
  std::function<bool()> idle;
  // Runs after each handler.
  std::function<void(std::chrono::steady_clock::time_point)> handled;
};

// Runs `context`'s handlers one at a time until it is stopped or out of work. After its last
// piece of work the loop keeps polling for `poll_before_sleep` before it sleeps: waking a
// sleeping thread costs tens of microseconds on virtual machines, more than a tiny model's run,
// and a client that sends its next request right after reading an answer finds it still awake.
// Zero sleeps at once.
void run_polling(boost::asio::io_context& context, std::chrono::steady_clock::duration poll_before_sleep,
                 const LoopHooks& hooks);

}  // namespace tavrin::http
