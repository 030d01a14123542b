#pragma once
// A text's first window alone, for routes that embed or score only that one
// (/v1/embeddings; /rerank builds its pair windows from the same heads).

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "src/tok/encoding.h"
#include "src/tok/tokenizer.h"

namespace tavrin::pipelines {

// What one request of the many-text routes (/v1/embeddings, /rerank) may hold:
// texts, and tokens (special tokens included, padding not) over all its windows.
inline constexpr std::size_t kMaxRequestTexts = 2048;
inline constexpr std::size_t kMaxRequestTokens = 300'000;
// Most padded tokens (rows × longest row) one run of such a request's windows
// takes. Past a few hundred, a run costs more per token, not less: its
// activations leave the core's cache (on an AVX2 EPYC, 32 texts of 8 to 128
// tokens took 1.8 times as long in one run as in runs of 256, and attention
// grows with rows × tokens² besides).
inline constexpr std::size_t kMaxRunTokens = 256;

// A text that makes more than one window: its token count with special tokens,
// and the window length.
struct TooLong {
  std::size_t tokens = 0;
  std::size_t limit = 0;
};

// The text's first window with special tokens, cut as the tokenizer's own
// truncation cuts it (the same tokens as window 0 of tokenize_string_long).
// Without `truncate` a text longer than one window gives TooLong instead.
// `cut_from` Left keeps a long text's last tokens instead (Cohere's truncate
// "START"). Throws tok::TokenizerError when the text cannot be encoded.
std::variant<tok::Encoding, TooLong> first_window(std::string_view text, const tok::Tokenizer& tokenizer, bool truncate,
                                                  std::optional<tok::Direction> cut_from = std::nullopt);

}  // namespace tavrin::pipelines
