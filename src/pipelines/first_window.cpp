/*
 * Encodes the whole text without special tokens first, so its full length is known before anything
 * is cut. That length decides between reporting TooLong and letting post_process build the window.
 */
#include "src/pipelines/first_window.h"

#include <optional>
#include <utility>

#include "src/tok/error.h"
#include "src/tok/unicode.h"

namespace tavrin::pipelines {

std::variant<tok::Encoding, TooLong> first_window(std::string_view text, const tok::Tokenizer& tokenizer, bool truncate,
                                                  std::optional<tok::Direction> cut_from) {
  if (!tok::unicode::is_valid_utf8(text)) throw tok::TokenizerError("the text is not valid UTF-8");
  tok::Encoding sequence = tokenizer.encode_sequence(text, 0, tok::OffsetUnit::Bytes);
  const auto& truncation = tokenizer.truncation();
  const std::size_t added = tokenizer.added_tokens(false);
  // Special tokens count towards the limit: with max_length 128 and 2 added tokens, 126 text
  // tokens fit and 127 do not.
  const std::size_t tokens = sequence.size() + added;
  // A window with no room beside the special tokens is the tokenizer's error to report.
  if (!truncate && truncation && truncation->max_length > added && tokens > truncation->max_length) {
    return TooLong{tokens, truncation->max_length};
  }
  // Cut before post_process so that the caller picks the side; max_length - added leaves room for
  // the special tokens.
  if (cut_from && truncation && truncation->max_length > added && tokens > truncation->max_length) {
    sequence.truncate(truncation->max_length - added, 0, *cut_from);
    sequence.overflowing.clear();
  }
  tok::Encoding window = tokenizer.post_process(std::move(sequence), std::nullopt, true);
  window.overflowing.clear();
  return window;
}

}  // namespace tavrin::pipelines
