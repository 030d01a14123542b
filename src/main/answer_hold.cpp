/*
 * Groups the answers of quick computations: the first one held starts the group's clock, later
 * ones can raise its size mark, and release() empties the group and sends it in order.
 */
#include "src/main/answer_hold.h"

#include <algorithm>
#include <utility>

namespace tavrin::http {

bool AnswerHold::hold(std::function<void()> send, Clock::duration took, std::size_t request_bytes,
                      Clock::time_point now) {
  // A quarter of a 250 us window is 62.5 us, so 62 us is held and 63 us is not.
  if (window_ <= Clock::duration::zero() || took > window_ / 4) return false;
  if (held_.empty()) {
    since_ = now;
    bytes_ = 0;
  }
  bytes_ = std::max(bytes_, request_bytes);
  held_.push_back(std::move(send));
  return true;
}

bool AnswerHold::due_before(std::size_t next_bytes, Clock::duration took, Clock::time_point now) const {
  return !held_.empty() && (now - since_ + took > window_ || next_bytes > 2 * bytes_);
}

bool AnswerHold::release() {
  if (held_.empty()) return false;
  // Taken out first: a send may lead to more answers being held.
  std::deque<std::function<void()>> out;
  out.swap(held_);
  for (auto& send : out) send();
  return true;
}

}  // namespace tavrin::http
