#include "src/tok/tokenize.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "src/tok/unicode.h"

namespace tavrin::tok {

std::shared_ptr<const Tokenizer> get_tokenizer(const std::string& path, std::optional<std::size_t> max_length,
                                               std::optional<std::size_t> stride, bool fixed_padding) {
  try {
    std::unique_ptr<Tokenizer> t = Tokenizer::from_file(path);
    if (!fixed_padding && t->padding() && t->padding()->fixed_length) {
      PaddingParams p = *t->padding();
      p.fixed_length.reset();
      t->set_padding(p);
    }
    if (!t->truncation()) {
      TruncationParams p;
      p.max_length = max_length.value_or(384);
      p.stride = stride.value_or(0);
      p.strategy = TruncationStrategy::LongestFirst;
      t->set_truncation(p);
    }
    return std::shared_ptr<const Tokenizer>(std::move(t));
  } catch (const std::exception& e) {
    throw TokenizerError(std::string("I couldn't load a tokenizer!: ") + e.what());
  }
}

InputArrays get_dyninputs(const Encoding& encoding, const std::vector<std::string>& input_names) {
  // Unsigned to signed 64-bit keeps the value: 0xFFFFFFFF becomes 4294967295, not -1.
  auto widen = [](const std::vector<std::uint32_t>& v) { return std::vector<std::int64_t>(v.begin(), v.end()); };
  InputArrays out;
  out.reserve(input_names.size());
  for (const auto& name : input_names) {
    if (name == "input_ids" || name == "input") {
      out.push_back(widen(encoding.ids));
    } else if (name == "attention_mask") {
      out.push_back(widen(encoding.attention_mask));
    } else if (name == "token_type_ids") {
      out.push_back(widen(encoding.type_ids));
    } else {
      // No placeholder is added, so later arrays move up: for "input", "pixel_values",
      // "token_type_ids" the type ids are at index 1.
      std::fputs(("Unused input '" + name + "'!  This might not work...\n").c_str(), stdout);
    }
  }
  return out;
}

Encoding replacement_encoding() {
  Encoding e;
  // The id is fixed, not looked up in the loaded vocabulary. The {0, 0} offsets mean that it
  // covers no text.
  e.push(101, 0, "[CLS]", {0, 0}, 0, 1, std::nullopt);
  return e;
}

namespace {

// Takes a callable so that the encoding runs inside the try; an argument computed by the caller
// would throw before this function is entered.
template <typename F>
Encoding encode_or_replace(F&& f) {
  try {
    return f();
  } catch (const std::exception&) {
    // Whatever the reason, the request goes on with the stand-in.
    return replacement_encoding();
  }
}

TokenWindows windows_of(Encoding first, const std::vector<std::string>& input_names) {
  TokenWindows w;
  // The later windows are taken out before `first` is moved into the vector, so the result is a
  // flat list with no window nested in another.
  std::vector<Encoding> rest = std::move(first.overflowing);
  first.overflowing.clear();
  w.encodings.reserve(rest.size() + 1);
  w.encodings.push_back(std::move(first));
  for (auto& e : rest) w.encodings.push_back(std::move(e));
  w.inputs.reserve(w.encodings.size());
  for (const auto& e : w.encodings) w.inputs.push_back(get_dyninputs(e, input_names));
  return w;
}

}  // namespace

TokenizedText tokenize_string(std::string_view text, const Tokenizer& tokenizer,
                              const std::vector<std::string>& input_names) {
  // Only the first window gets arrays; the others stay in encoding.overflowing.
  TokenizedText out{encode_or_replace([&] { return tokenizer.encode(text); }), {}};
  out.inputs = get_dyninputs(out.encoding, input_names);
  return out;
}

TokenizedText tokenize_pair(std::string_view first, std::string_view second, const Tokenizer& tokenizer,
                            const std::vector<std::string>& input_names) {
  TokenizedText out{encode_or_replace([&] { return tokenizer.encode_pair(first, second); }), {}};
  out.inputs = get_dyninputs(out.encoding, input_names);
  return out;
}

TokenWindows tokenize_string_long(std::string_view text, const Tokenizer& tokenizer,
                                  const std::vector<std::string>& input_names) {
  TokenWindows w;
  try {
    // Characters, because realign reads these offsets as character positions.
    w.encodings = tokenizer.encode_windows(text, OffsetUnit::Chars);
  } catch (const std::exception&) {
    // Whatever the reason, the request goes on with the stand-in, which covers no text.
    w = windows_of(replacement_encoding(), input_names);
    w.texts.assign(1, std::string());
    return w;
  }
  w.inputs.reserve(w.encodings.size());
  for (const auto& e : w.encodings) w.inputs.push_back(get_dyninputs(e, input_names));
  w.texts = realign(text, w.encodings);
  return w;
}

namespace {

// Windows Encoding::truncate cuts from `len` tokens, once pair_cut has passed its stride.
std::size_t side_windows(std::size_t len, std::size_t max_len, std::size_t stride) {
  if (max_len >= len) return 1;
  if (max_len == 0) return 2;  // an empty window, then everything
  const std::size_t step = max_len - stride;
  return 1 + (len - max_len + step - 1) / step;
}

std::size_t saturating_product(std::size_t a, std::size_t b) {
  // A wrapped product could come out small and pass the limit check, so it stays at the maximum
  // instead.
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// Encoding::truncate's refusal of a stride that leaves a window no new token.
void check_stride(std::size_t len, std::size_t max_len, std::size_t stride) {
  if (max_len > 0 && max_len < len && stride >= max_len) {
    throw TokenizerError("truncation stride (" + std::to_string(stride) +
                         ") must be smaller than the room left for text (" + std::to_string(max_len) + " tokens)");
  }
}

// Keeps the first n tokens (the last n, cut on the left); the rest is dropped unbuilt.
void keep_tokens(Encoding& e, std::size_t n, Direction direction) {
  auto cut = [&](auto& v) {
    if (v.size() <= n) return;  // token texts may be absent
    if (direction == Direction::Right) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
    } else {
      v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
    }
  };
  cut(e.ids);
  cut(e.type_ids);
  cut(e.tokens);
  cut(e.offsets);
  cut(e.special_tokens_mask);
  cut(e.attention_mask);
  cut(e.words);
  e.overflowing.clear();
}

}  // namespace

TooManyWindows::TooManyWindows(std::size_t windows, std::size_t limit)
    : std::runtime_error("the pair makes " + std::to_string(windows) + " windows; at most " + std::to_string(limit) +
                         " are allowed"),
      windows_(windows),
      limit_(limit) {}

// Mirrors the pair branch of Tokenizer::post_process, its refusals included.
PairCut pair_cut(std::size_t first_tokens, std::size_t second_tokens, const std::optional<TruncationParams>& truncation,
                 std::size_t added) {
  if (!truncation) return {first_tokens, second_tokens};
  TruncationParams p = *truncation;
  if (added > 0) {
    if (added > p.max_length) {
      throw TokenizerError("maximum length " + std::to_string(p.max_length) + " leaves no room next to " +
                           std::to_string(added) + " special tokens");
    }
    p.max_length -= added;
  }
  std::size_t n1 = first_tokens;
  std::size_t n2 = second_tokens;
  if (p.max_length != 0) {
    const std::size_t total = n1 + n2;
    if (total <= p.max_length) return {n1, n2};
    const std::size_t to_remove = total - p.max_length;
    switch (p.strategy) {
      case TruncationStrategy::LongestFirst: {
        const bool swap = n1 > n2;
        if (swap) std::swap(n1, n2);
        n2 = n1 > p.max_length ? n1 : std::max(n1, p.max_length - n1);
        if (n1 + n2 > p.max_length) {
          n1 = p.max_length / 2;
          n2 = n1 + p.max_length % 2;
        }
        if (swap) std::swap(n1, n2);
        break;
      }
      case TruncationStrategy::OnlyFirst:
      case TruncationStrategy::OnlySecond: {
        std::size_t& target = p.strategy == TruncationStrategy::OnlyFirst ? n1 : n2;
        if (target <= to_remove) {
          throw TokenizerError("the sequence to truncate is too short to fit the maximum length");
        }
        target -= to_remove;
        break;
      }
    }
  } else {
    n1 = n2 = 0;
  }
  check_stride(first_tokens, n1, p.stride);
  check_stride(second_tokens, n2, p.stride);
  return {n1, n2};
}

// Truncation cuts each side into windows and merging pairs every window of one side
// with every window of the other.
std::size_t pair_window_count(std::size_t first_tokens, std::size_t second_tokens,
                              const std::optional<TruncationParams>& truncation, std::size_t added) {
  if (!truncation) return 1;
  PairCut cut;
  try {
    cut = pair_cut(first_tokens, second_tokens, truncation, added);
  } catch (const TokenizerError&) {
    return 1;
  }
  return saturating_product(side_windows(first_tokens, cut.first, truncation->stride),
                            side_windows(second_tokens, cut.second, truncation->stride));
}

std::optional<std::size_t> pair_room(const Tokenizer& tokenizer) {
  const auto& truncation = tokenizer.truncation();
  if (!truncation) return std::nullopt;
  const std::size_t added = tokenizer.added_tokens(true);
  return truncation->max_length > added ? truncation->max_length - added : 0;
}

Encoding first_pair_window(Encoding first, Encoding second, PairCut cut, const Tokenizer& tokenizer) {
  const Direction direction = tokenizer.truncation() ? tokenizer.truncation()->direction : Direction::Right;
  keep_tokens(first, cut.first, direction);
  keep_tokens(second, cut.second, direction);
  // The cut sequences fit: truncation has nothing left to cut.
  return tokenizer.post_process(std::move(first), std::move(second), true);
}

PairHead tokenize_pair_head(std::string_view first, std::string_view second, const Tokenizer& tokenizer,
                            const std::vector<std::string>& input_names, std::size_t max_windows) {
  PairHead head;
  auto stand_in = [&] {
    head.windows = 1;
    head.tokenized.encoding = replacement_encoding();
    head.tokenized.inputs = get_dyninputs(head.tokenized.encoding, input_names);
    return std::move(head);
  };
  if (!unicode::is_valid_utf8(first) || !unicode::is_valid_utf8(second)) return stand_in();
  const auto& truncation = tokenizer.truncation();
  const std::size_t added = tokenizer.added_tokens(true);
  // post_process refuses every pair then.
  if (truncation && added > truncation->max_length) return stand_in();
  const std::optional<std::size_t> room = pair_room(tokenizer);
  // A window holds a side's first tokens, or its last where truncation cuts on the left.
  const bool from_end = truncation && truncation->direction == Direction::Left;
  const std::size_t keep = room && !from_end ? *room : std::numeric_limits<std::size_t>::max();
  // A side of more than max_windows + 1 windows' room makes more windows than that,
  // whatever the other side holds. (Where the stride fails truncation, such a pair
  // would get the stand-in; it is refused too.) Without room, a side is empty or not.
  const bool bounded = room && *room > 0;
  std::size_t limit = std::numeric_limits<std::size_t>::max() - 1;
  if (room) limit = bounded ? std::min(limit, saturating_product(max_windows + 1, *room)) : 1;
  try {
    std::size_t n1 = 0;
    std::size_t n2 = 0;
    Encoding a = tokenizer.encode_head(first, 0, OffsetUnit::Bytes, keep, limit, n1);
    if (bounded && n1 > limit) {
      head.windows = max_windows + 1;
      return head;
    }
    Encoding b = tokenizer.encode_head(second, 1, OffsetUnit::Bytes, keep, limit, n2);
    if (bounded && n2 > limit) {
      head.windows = max_windows + 1;
      return head;
    }
    head.windows = pair_window_count(n1, n2, truncation, added);
    if (head.windows > max_windows) return head;
    head.tokenized.encoding = first_pair_window(std::move(a), std::move(b), pair_cut(n1, n2, truncation, added),
                                                tokenizer);
  } catch (const std::exception&) {
    // Whatever the reason, the request goes on with the stand-in.
    return stand_in();
  }
  head.tokenized.inputs = get_dyninputs(head.tokenized.encoding, input_names);
  return head;
}

TokenWindows tokenize_pair_long(std::string_view first, std::string_view second, const Tokenizer& tokenizer,
                                const std::vector<std::string>& input_names) {
  // Tokenized apart first, so the window count is known before any window is built.
  std::optional<Encoding> a;
  std::optional<Encoding> b;
  if (unicode::is_valid_utf8(first) && unicode::is_valid_utf8(second)) {
    try {
      a = tokenizer.encode_sequence(first, 0, OffsetUnit::Bytes);
      b = tokenizer.encode_sequence(second, 1, OffsetUnit::Bytes);
    } catch (const std::exception&) {
      // Only `a` is tested below, so it is cleared even when the second text was the one that
      // failed.
      a.reset();
    }
  }
  if (!a) return windows_of(replacement_encoding(), input_names);
  const std::size_t count = pair_window_count(a->size(), b->size(), tokenizer.truncation(),
                                              tokenizer.added_tokens(true));
  if (count > kMaxPairWindows) throw TooManyWindows(count, kMaxPairWindows);
  return windows_of(encode_or_replace([&] { return tokenizer.post_process(std::move(*a), std::move(b), true); }),
                    input_names);
}

// Each piece starts where the last one ended, so blanks between windows go to the later one, and
// text after the last window's end is in no piece.
std::vector<std::string> realign(std::string_view text, const std::vector<Encoding>& windows) {
  // Pieces are cut by characters. Window ends never go back (an earlier end gives an
  // empty piece), so one cursor walks the text once; in ASCII text it jumps.
  unsigned char any = 0;
  // The OR of all bytes reaches 0x80 only if some byte does. Without such bytes, character and
  // byte positions are equal.
  for (char c : text) any |= static_cast<unsigned char>(c);
  const bool ascii = any < 0x80;
  std::size_t cursor_char = 0;
  std::size_t cursor_byte = 0;
  auto byte_of = [&](std::size_t c) {
    if (ascii) {
      cursor_byte = std::max(cursor_byte, std::min(c, text.size()));
      cursor_char = cursor_byte;
      return cursor_byte;
    }
    while (cursor_char < c && cursor_byte < text.size()) {
      // Steps over the lead byte, then over its continuation bytes (10xxxxxx), so a cut never
      // splits a character.
      ++cursor_byte;
      while (cursor_byte < text.size() && (static_cast<unsigned char>(text[cursor_byte]) & 0xC0) == 0x80) ++cursor_byte;
      ++cursor_char;
    }
    return cursor_byte;
  };

  std::vector<std::string> out;
  out.reserve(windows.size());
  std::size_t start = 0;
  std::size_t start_byte = 0;
  for (const auto& w : windows) {
    std::size_t end = 0;
    if (!w.offsets.empty()) {
      end = w.offsets[0].second;
      // Skips closing special tokens and padding, whose end is 0: ends 0, 2, 0, 0 give 2. Token 0
      // is the fallback set above.
      for (std::size_t i = w.offsets.size() - 1; i >= 1; --i) {
        if (w.offsets[i].second != 0) {
          end = w.offsets[i].second;
          break;
        }
      }
    }
    // A window ending before the previous one gets an empty piece.
    if (end < start) end = start;
    const std::size_t end_byte = byte_of(end);  // stops at the end of the text
    out.emplace_back(text.substr(start_byte, end_byte - start_byte));
    // An end past the text must not carry over: 99 in "abcd" leaves start at 4.
    start = std::min(end, cursor_char);
    start_byte = end_byte;
  }
  return out;
}

}  // namespace tavrin::tok
