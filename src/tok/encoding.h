#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/tok/normalized_string.h"

namespace tavrin::tok {

enum class Direction { Left, Right };

// The result of encoding one text or one pair: per-token parallel arrays plus the
// windows that truncation cut off (each already post-processed and padded). `tokens`
// is empty in windows built without token texts (Tokenizer::encode_windows).
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::string> tokens;
  std::vector<Offsets> offsets;
  std::vector<std::uint32_t> special_tokens_mask;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::optional<std::uint32_t>> words;
  std::vector<Encoding> overflowing;

  std::size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }

  // An encoding of the given tokens, all of one type id, each a word of its own
  // unless `word` is given.
  static Encoding from_tokens(const std::vector<Token>& tokens, std::uint32_t type_id);
  void reserve(std::size_t n);
  void push(std::uint32_t id, std::uint32_t type_id, std::string token, Offsets offsets, std::uint32_t special,
            std::uint32_t mask, std::optional<std::uint32_t> word);

  // Cuts the encoding to max_len tokens; the rest becomes overflowing windows that
  // repeat `stride` tokens of the window before. Throws when stride >= max_len > 0.
  void truncate(std::size_t max_len, std::size_t stride, Direction direction);
  // The token ranges [start, stop) of the windows truncate makes of `len` tokens, the
  // kept one first.
  static std::vector<std::pair<std::size_t, std::size_t>> window_ranges(std::size_t len, std::size_t max_len,
                                                                        std::size_t stride, Direction direction);
  // Pads this encoding and every overflowing window to `length` tokens.
  void pad(std::size_t length, std::uint32_t pad_id, std::uint32_t pad_type_id, const std::string& pad_token,
           Direction direction);
  // Appends `pair`, combining the overflowing windows of both as the reference does:
  // each of ours with the pair and with each of its windows, then us with each of its.
  void merge_with(Encoding pair);
  static Encoding merge(std::vector<Encoding> encodings);

 private:
  void append(const Encoding& other);
  void append(Encoding&& other);
  Encoding window(std::size_t start, std::size_t stop) const;
  Encoding window_without_texts(std::size_t start, std::size_t stop) const;
  // window() that moves the token texts a later window (`next`) does not need.
  Encoding take_window(std::pair<std::size_t, std::size_t> range, const std::pair<std::size_t, std::size_t>* next);
};

}  // namespace tavrin::tok
