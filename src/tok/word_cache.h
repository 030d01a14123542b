#pragma once
// The models' shared hash of short strings and their per-thread word cache.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::tok {

// A fast hash of short strings, read eight bytes at a time.
inline std::uint64_t hash_word(std::string_view s) {
  constexpr std::uint64_t kMul = 0xff51afd7ed558ccdull;
  std::uint64_t h = (s.size() + 1) * 0x9E3779B97F4A7C15ull;
  const char* p = s.data();
  std::size_t n = s.size();
  auto mix = [&](std::uint64_t v) {
    h = (h ^ v) * kMul;
    h ^= h >> 29;
  };
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    mix(v);
  }
  if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    mix(a | (std::uint64_t{b} << 32));
  } else if (n > 0) {
    const auto at = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    mix(at(0) | at(n / 2) << 8 | at(n - 1) << 16);
  }
  return h * kMul;
}

// A thread's recent words of one model and what each gave (a nonempty run of
// values): open addressing over flat arrays, so filling it allocates nothing per
// word and a hit costs a hash and one compare. Results never depend on it. Words
// of MaxWordBytes or more are not kept; a full cache starts over.
template <class Value, std::size_t MaxWordBytes>
class WordCache {
 public:
  static constexpr std::size_t kMaxWordBytes = MaxWordBytes;
  static_assert(kMaxWordBytes <= UINT16_MAX);

  static bool keeps(std::string_view word) { return !word.empty() && word.size() < kMaxWordBytes; }

  // The values of `word` (hash h) for the model `owner`, or an empty span.
  std::span<const Value> find(std::uint64_t owner, std::string_view word, std::uint64_t h) {
    if (owner_ != owner) reset(owner);
    if (slots_.empty()) return {};
    for (std::size_t i = h & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      const Slot& s = slots_[i];
      if (s.count == 0) return {};
      if (s.hash == h && s.key_len == word.size() && keys_.compare(s.key, s.key_len, word) == 0) {
        return {values_.data() + s.first, s.count};
      }
    }
  }

  // After find() for the same owner; words it does not keep are ignored.
  void insert(std::string_view word, std::uint64_t h, std::span<const Value> values) {
    if (!keeps(word) || values.empty() || values.size() > UINT16_MAX) return;
    if (slots_.empty()) slots_.resize(kSlots);
    if (words_ >= kMaxWords) reset(owner_);
    std::size_t i = h & (kSlots - 1);
    while (slots_[i].count != 0) i = (i + 1) & (kSlots - 1);
    slots_[i] = Slot{h, static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(values_.size()),
                     static_cast<std::uint16_t>(word.size()), static_cast<std::uint16_t>(values.size())};
    keys_.append(word);
    values_.insert(values_.end(), values.begin(), values.end());
    ++words_;
  }

 private:
  static constexpr std::size_t kSlots = 32768;  // a power of two, at most half full
  static constexpr std::size_t kMaxWords = kSlots / 2;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t key = 0;    // into keys_
    std::uint32_t first = 0;  // into values_
    std::uint16_t key_len = 0;
    std::uint16_t count = 0;  // 0 for a free slot
  };

  void reset(std::uint64_t owner) {
    owner_ = owner;
    words_ = 0;
    if (!slots_.empty()) std::fill(slots_.begin(), slots_.end(), Slot{});
    keys_.clear();
    values_.clear();
  }

  std::uint64_t owner_ = 0;
  std::size_t words_ = 0;
  std::vector<Slot> slots_;  // allocated at the first word
  std::string keys_;
  std::vector<Value> values_;
};

}  // namespace tavrin::tok
