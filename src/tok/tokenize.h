#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/tok/encoding.h"
#include "src/tok/error.h"
#include "src/tok/tokenizer.h"

// The server's view of tokenization: load once, then turn texts and pairs into the
// model's integer input arrays, one window or many.
namespace tavrin::tok {

// One [1, n] array per model input that the tokenizer can fill, in input-name order.
using InputArrays = std::vector<std::vector<std::int64_t>>;

struct TokenizedText {
  Encoding encoding;
  InputArrays inputs;
};

struct TokenWindows {
  // Ids, type ids, masks and offsets; the token texts only where the tokenizer's
  // post-processor needs them to build the windows.
  std::vector<Encoding> encodings;
  std::vector<InputArrays> inputs;
  std::vector<std::string> texts;  // for a single text: the piece each window covers
};

// Loads tokenizer.json. When the file declares no truncation, windows of max_length
// (384 when not given) tokens with `stride` overlap (0 when not given) are installed,
// longest first. With `fixed_padding` false, a file's padding to a fixed length pads
// each encoding to its own length instead (its rounding kept): model inputs then
// carry only their real tokens, as Python's tooling gives them. Throws
// TokenizerError "I couldn't load a tokenizer!: <why>".
std::shared_ptr<const Tokenizer> get_tokenizer(const std::string& path, std::optional<std::size_t> max_length,
                                               std::optional<std::size_t> stride, bool fixed_padding = true);

// Fills "input_ids", "attention_mask", "token_type_ids" and "input"; for any other
// name prints a warning and adds nothing.
InputArrays get_dyninputs(const Encoding& encoding, const std::vector<std::string>& input_names);

// The one-token stand-in used when a text cannot be encoded.
Encoding replacement_encoding();

TokenizedText tokenize_string(std::string_view text, const Tokenizer& tokenizer,
                              const std::vector<std::string>& input_names);
TokenizedText tokenize_pair(std::string_view first, std::string_view second, const Tokenizer& tokenizer,
                            const std::vector<std::string>& input_names);

// Every window of a text (offsets in characters) with its arrays and text piece.
TokenWindows tokenize_string_long(std::string_view text, const Tokenizer& tokenizer,
                                  const std::vector<std::string>& input_names);
// Most windows a pair may make: each side's windows multiply, so two long texts
// would otherwise build millions of windows.
inline constexpr std::size_t kMaxPairWindows = 1024;

// A pair refused before its windows were built.
class TooManyWindows : public std::runtime_error {
 public:
  TooManyWindows(std::size_t windows, std::size_t limit);
  std::size_t windows() const noexcept { return windows_; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t windows_;
  std::size_t limit_;
};

// The windows encode_pair makes for sequences of these token counts (special tokens
// not included) under `truncation`, with `added` special tokens per pair; 1 where
// truncation would fail, since the one-token stand-in is used then.
std::size_t pair_window_count(std::size_t first_tokens, std::size_t second_tokens,
                              const std::optional<TruncationParams>& truncation, std::size_t added);

// Every window of a pair (offsets in bytes); no texts. Throws TooManyWindows when the
// pair would make more than kMaxPairWindows windows.
TokenWindows tokenize_pair_long(std::string_view first, std::string_view second, const Tokenizer& tokenizer,
                                const std::vector<std::string>& input_names);

// The text tokens of each side that a pair's first window holds.
struct PairCut {
  std::size_t first = 0;
  std::size_t second = 0;
};

// How Tokenizer::post_process cuts sequences of these token counts (special tokens not
// included) for the first window; throws TokenizerError where post_process would.
PairCut pair_cut(std::size_t first_tokens, std::size_t second_tokens, const std::optional<TruncationParams>& truncation,
                 std::size_t added);

// The most text tokens one side of a pair can put in a window: the length the
// tokenizer truncates to, less the pair's special tokens; none without truncation.
std::optional<std::size_t> pair_room(const Tokenizer& tokenizer);

// post_process of a pair whose sequences hold at least the tokens `cut` keeps, from
// their start (from their end when truncation cuts on the left): the first window
// it would build, and no other. Throws as post_process does.
Encoding first_pair_window(Encoding first, Encoding second, PairCut cut, const Tokenizer& tokenizer);

struct PairHead {
  TokenizedText tokenized;  // tokenize_pair's, without the later windows; empty when refused
  std::size_t windows = 1;  // the windows tokenize_pair makes; more than max_windows when refused
};

// tokenize_pair's first window, reading each text no further than `max_windows`
// windows could reach. A pair that makes more windows is refused before any is built.
PairHead tokenize_pair_head(std::string_view first, std::string_view second, const Tokenizer& tokenizer,
                            const std::vector<std::string>& input_names, std::size_t max_windows = kMaxPairWindows);

// The consecutive pieces of `text` that the windows cover (offsets in characters).
std::vector<std::string> realign(std::string_view text, const std::vector<Encoding>& windows);

}  // namespace tavrin::tok
