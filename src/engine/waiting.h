#pragma once
// The requests read and waiting for the worker, oldest first, and the choice
// of which of them are offered to run together: the oldest with the waiting
// ones of its route. The transport admits (or refuses) them, drops those whose
// client left, and answers them; answer_waiting (engine.h) then chooses which
// of the offered ones share a run.

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace tavrin::engine {

template <class Entry>
class WaitingQueue {
 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const Entry& front() const { return entries_.front(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  void push(Entry entry) { entries_.push_back(std::move(entry)); }
  Entry pop() {
    Entry oldest = std::move(entries_.front());
    entries_.pop_front();
    return oldest;
  }

  // Places of the oldest entry and of the waiting ones `same_route` pairs with
  // it, oldest first, at most `most` in all.
  template <class SameRoute>
  std::vector<std::size_t> together(std::size_t most, SameRoute&& same_route) const {
    std::vector<std::size_t> picked{0};
    for (std::size_t i = 1; i < entries_.size() && picked.size() < most; ++i) {
      if (same_route(entries_.front(), entries_[i])) picked.push_back(i);
    }
    return picked;
  }

  // Takes out the picked entries that were answered (answered[k] for
  // picked[k]), in picked order; the others keep their places.
  std::vector<Entry> take(const std::vector<std::size_t>& picked, const std::vector<bool>& answered) {
    std::vector<Entry> out;
    for (std::size_t k = 0; k < picked.size(); ++k) {
      if (answered[k]) out.push_back(std::move(entries_[picked[k]]));
    }
    // The last first, so that the earlier places still hold.
    for (std::size_t k = picked.size(); k-- > 0;) {
      if (answered[k]) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(picked[k]));
    }
    return out;
  }

 private:
  std::deque<Entry> entries_;
};

}  // namespace tavrin::engine
