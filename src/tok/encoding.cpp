/*
 * Stores a tokenized text as parallel vectors with one entry per token, and cuts, pads and joins
 * such encodings. truncate gets its ranges from window_ranges, keeps the first window as the
 * encoding itself and puts the others in overflowing. merge folds a list of encodings together
 * with merge_with, which also combines their overflowing windows. Token texts are the costly part,
 * so they are moved where their last use allows it.
 */
#include "src/tok/encoding.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "src/tok/error.h"

namespace tavrin::tok {

Encoding Encoding::from_tokens(const std::vector<Token>& tokens, std::uint32_t type_id) {
  Encoding e;
  e.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Each token counts as its own word, so the word index is simply its position.
    e.push(tokens[i].id, type_id, tokens[i].value, tokens[i].offsets, 0, 1, static_cast<std::uint32_t>(i));
  }
  return e;
}

void Encoding::reserve(std::size_t n) {
  ids.reserve(n);
  type_ids.reserve(n);
  tokens.reserve(n);
  offsets.reserve(n);
  special_tokens_mask.reserve(n);
  attention_mask.reserve(n);
  words.reserve(n);
}

void Encoding::push(std::uint32_t id, std::uint32_t type_id, std::string token, Offsets off, std::uint32_t special,
                    std::uint32_t mask, std::optional<std::uint32_t> word) {
  ids.push_back(id);
  type_ids.push_back(type_id);
  tokens.push_back(std::move(token));
  offsets.push_back(off);
  special_tokens_mask.push_back(special);
  attention_mask.push_back(mask);
  words.push_back(word);
}

// Needs start <= stop <= size. Neither the token texts nor the overflowing windows are carried
// over; take_window and window fill in the texts their own way.
Encoding Encoding::window_without_texts(std::size_t start, std::size_t stop) const {
  Encoding e;
  auto cut = [&](const auto& v) {
    return std::remove_cvref_t<decltype(v)>(v.begin() + static_cast<std::ptrdiff_t>(start),
                                            v.begin() + static_cast<std::ptrdiff_t>(stop));
  };
  e.ids = cut(ids);
  e.type_ids = cut(type_ids);
  e.offsets = cut(offsets);
  e.special_tokens_mask = cut(special_tokens_mask);
  e.attention_mask = cut(attention_mask);
  e.words = cut(words);
  return e;
}

Encoding Encoding::window(std::size_t start, std::size_t stop) const {
  Encoding e = window_without_texts(start, stop);
  e.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                  tokens.begin() + static_cast<std::ptrdiff_t>(stop));
  return e;
}

std::vector<std::pair<std::size_t, std::size_t>> Encoding::window_ranges(std::size_t len, std::size_t max_len,
                                                                         std::size_t stride, Direction direction) {
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  // Tested before the zero case, so an empty text gives the single window (0, 0) even with no
  // room.
  if (max_len >= len) {
    parts.emplace_back(0, len);
    return parts;
  }
  if (max_len == 0) {
    parts.emplace_back(0, 0);
    parts.emplace_back(0, len);
    return parts;
  }
  // The step below would otherwise be zero or wrap around, as the sizes are unsigned.
  if (stride >= max_len) {
    throw TokenizerError("truncation stride (" + std::to_string(stride) +
                         ") must be smaller than the room left for text (" + std::to_string(max_len) + " tokens)");
  }
  const std::size_t step = max_len - stride;
  // The number of windows, rounded up: length 10, maximum 4 and stride 1 give step 3 and (10 - 1 +
  // 2) / 3 = 3 windows.
  parts.reserve((len - stride + step - 1) / step);
  if (direction == Direction::Right) {
    for (std::size_t start = 0; start < len; start += step) {
      const std::size_t stop = std::min(start + max_len, len);
      parts.emplace_back(start, stop);
      // For that example the windows are 0-4, 3-7 and 6-10. Without the break a fourth, 9-10,
      // would repeat tokens the third already holds.
      if (stop == len) break;
    }
  } else {
    // Windows are taken from the end backwards.
    for (std::size_t back = 0; back < len; back += step) {
      const std::size_t stop = len - back;
      // Clamped because the subtraction would wrap. With length 6, maximum 4 and stride 1 the
      // windows are 2-6 and 0-3, so the short one lies at the start of the text.
      const std::size_t start = stop > max_len ? stop - max_len : 0;
      parts.emplace_back(start, stop);
      if (start == 0) break;
    }
  }
  return parts;
}

Encoding Encoding::take_window(std::pair<std::size_t, std::size_t> range,
                               const std::pair<std::size_t, std::size_t>* next) {
  const auto [start, stop] = range;
  Encoding e = window_without_texts(start, stop);
  e.tokens.reserve(stop - start);
  for (std::size_t i = start; i < stop; ++i) {
    // Windows overlap only their neighbours (by the stride).
    if (next != nullptr && i >= next->first && i < next->second) {
      e.tokens.push_back(tokens[i]);
    } else {
      e.tokens.push_back(std::move(tokens[i]));
    }
  }
  return e;
}

void Encoding::truncate(std::size_t max_len, std::size_t stride, Direction direction) {
  const std::size_t len = size();
  if (max_len >= len) return;
  if (max_len == 0) {
    // With no room at all, the encoding itself ends up empty and its whole former content becomes
    // the one overflowing window.
    Encoding all = std::move(*this);
    *this = Encoding();
    overflowing.push_back(std::move(all));
    return;
  }
  const auto parts = window_ranges(len, max_len, stride, direction);
  auto next_of = [&](std::size_t i) { return i + 1 < parts.size() ? &parts[i + 1] : nullptr; };
  Encoding first = take_window(parts[0], next_of(0));
  first.overflowing.reserve(parts.size() - 1);
  for (std::size_t i = 1; i < parts.size(); ++i) first.overflowing.push_back(take_window(parts[i], next_of(i)));
  *this = std::move(first);
}

void Encoding::pad(std::size_t length, std::uint32_t pad_id, std::uint32_t pad_type_id, const std::string& pad_token,
                   Direction direction) {
  // Comes before the early return, so windows are padded even when the main encoding is already
  // long enough.
  for (auto& o : overflowing) o.pad(length, pad_id, pad_type_id, pad_token, direction);
  if (size() >= length) return;
  // Fixed before the first insertion, because the size changes as the vectors grow.
  const std::size_t n = length - size();
  auto grow = [&](auto& v, const auto& value) {
    if (direction == Direction::Right) {
      v.insert(v.end(), n, value);
    } else {
      v.insert(v.begin(), n, value);
    }
  };
  grow(ids, pad_id);
  grow(type_ids, pad_type_id);
  // An encoding built without token texts stays without them.
  if (tokens.size() == ids.size()) grow(tokens, pad_token);
  grow(offsets, Offsets{0, 0});
  // Padding is marked as special and gets attention 0, an empty offset range and no word, which
  // sets it apart from text.
  grow(special_tokens_mask, 1u);
  grow(attention_mask, 0u);
  grow(words, std::optional<std::uint32_t>());
}

// Adds the entries unchanged: offsets are not shifted, and the overflowing windows of the other
// encoding are ignored.
void Encoding::append(const Encoding& other) {
  auto cat = [](auto& a, const auto& b) { a.insert(a.end(), b.begin(), b.end()); };
  cat(ids, other.ids);
  cat(type_ids, other.type_ids);
  cat(tokens, other.tokens);
  cat(offsets, other.offsets);
  cat(special_tokens_mask, other.special_tokens_mask);
  cat(attention_mask, other.attention_mask);
  cat(words, other.words);
}

void Encoding::append(Encoding&& other) {
  tokens.insert(tokens.end(), std::make_move_iterator(other.tokens.begin()),
                std::make_move_iterator(other.tokens.end()));
  // The moved-from strings must go, or the copying overload called next would append them as extra
  // tokens.
  other.tokens.clear();
  append(static_cast<const Encoding&>(other));
}

void Encoding::merge_with(Encoding pair) {
  // Windows are moved wherever this is their last use: copying every window once
  // more per post-processing step would double the memory a long text touches.
  std::vector<Encoding> windows;
  // Every combination except main with main: 2 windows here and 1 in pair give 2 * 2 + 1 = 5.
  windows.reserve(overflowing.size() * (1 + pair.overflowing.size()) + pair.overflowing.size());
  for (auto& mine : overflowing) {
    if (pair.overflowing.empty()) {
      mine.append(pair);
      mine.overflowing.clear();
      windows.push_back(std::move(mine));
      continue;
    }
    // window over the full range makes a copy without nested windows, matching the clear in the
    // branch above.
    Encoding e = mine.window(0, mine.size());
    e.append(pair);
    windows.push_back(std::move(e));
    for (const auto& theirs : pair.overflowing) {
      Encoding f = mine.window(0, mine.size());
      f.append(theirs);
      windows.push_back(std::move(f));
    }
  }
  for (auto& theirs : pair.overflowing) {
    // Needs this encoding as it was, so pair may be appended to it only after the loop.
    Encoding e = window(0, size());
    e.append(std::move(theirs));
    windows.push_back(std::move(e));
  }
  pair.overflowing.clear();
  append(std::move(pair));
  overflowing = std::move(windows);
}

Encoding Encoding::merge(std::vector<Encoding> encodings) {
  Encoding out;
  for (auto& e : encodings) {
    // An encoding truncated to nothing has no tokens but still has a window, so it must be merged
    // and not overwritten.
    if (out.empty() && out.overflowing.empty()) {
      out = std::move(e);  // merging into nothing gives the other one unchanged
    } else {
      out.merge_with(std::move(e));
    }
  }
  return out;
}

}  // namespace tavrin::tok
