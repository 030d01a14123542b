#pragma once
// A text longer than one window embedded whole: every window of it (as
// tokenize_string_long cuts them, special tokens in each), each pooled as a
// short text is, then the mean of those vectors weighted by each window's
// tokens, scaled to unit length again. Any route over pooled vectors can use it.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/pipelines/records.h"
#include "src/tok/encoding.h"
#include "src/tok/tokenizer.h"

namespace tavrin::pipelines {

// Most windows one long input may make: the pair routes' cap.
inline constexpr std::size_t kMaxInputWindows = 1024;

// Every window of `text` with its special tokens. Throws tok::TokenizerError
// for a text that cannot be encoded.
std::vector<tok::Encoding> all_windows(std::string_view text, const tok::Tokenizer& tokenizer);

// Σ tokens[w] · vectors[w] / Σ tokens[w], then unit length unless told not to
// (a zero vector stays zero). `tokens[w]` is window w's count of attended tokens.
std::vector<float> token_weighted_mean(const Rows& vectors, const std::vector<std::size_t>& tokens,
                                       bool unit_length = true);

}  // namespace tavrin::pipelines
