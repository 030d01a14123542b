#pragma once
// Sentence vectors for many texts in one call: one mean-pooled, unit-length
// vector per text's first window, the windows run together padded to a
// common length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/pipelines/guarded_session.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/records.h"
#include "src/sentencetransformers/pooling.h"
#include "src/tok/encoding.h"
#include "src/tok/tokenizer.h"

namespace tavrin::sentencetransformers {

using pipelines::InferenceError;

// Most padded tokens (rows × longest row) one run takes. Attention grows with
// rows × tokens², so a large request is cut into several runs rather than one
// that could take gigabytes.
inline constexpr std::size_t kMaxRunTokens = 8192;

// A text that makes more than one window: its token count with special tokens,
// and the window length.
struct TooLong {
  std::size_t tokens = 0;
  std::size_t limit = 0;
};

// The text's first window with special tokens, cut as the tokenizer's own
// truncation cuts it (the same tokens as window 0 of tokenize_string_long).
// Without `truncate` a text longer than one window gives TooLong instead.
// Throws tok::TokenizerError when the text cannot be encoded.
std::variant<tok::Encoding, TooLong> first_window(std::string_view text, const tok::Tokenizer& tokenizer,
                                                  bool truncate);

// The id the tokenizer pads with: its file's padding id, else 0.
std::uint32_t pad_id_of(const tok::Tokenizer& tokenizer);

// What the model's inputs allow: rows per run, a token length it insists on,
// and whether an attention mask hides padding.
struct RunShape {
  std::size_t max_rows = static_cast<std::size_t>(-1);
  std::optional<std::size_t> fixed_tokens;
  bool masked = false;
};
RunShape run_shape(const ort::Session& session, const std::vector<std::string>& input_names);

// The [rows, length] arrays of the encodings at `rows`, one per input the
// tokenizer layer fills, in input-name order, `pad_id` after each row's ids.
std::vector<ort::Array<std::int64_t>> batch_inputs(const std::vector<tok::Encoding>& encodings,
                                                   const std::vector<std::size_t>& rows, std::size_t length,
                                                   const std::vector<std::string>& input_names, std::uint32_t pad_id);

// One vector per encoding, in the encodings' order. Encodings of similar length
// run together as [rows, longest] with `pad_id` after each one's tokens,
// attention mask and type ids 0 there; at most kMaxRunTokens padded tokens per
// run. A model without an attention_mask input would see the padding, so there
// only encodings of equal length share a run; a model with a fixed batch of one,
// or whose answers padding changes (session.shares_runs false), gets one run
// per encoding. Holds the session's lock for all runs.
std::variant<pipelines::Rows, InferenceError> infer_batch(const std::vector<tok::Encoding>& encodings,
                                                          const std::vector<std::string>& input_names,
                                                          std::uint32_t pad_id, pipelines::GuardedSession& session,
                                                          const PoolingOptions& pooling = {});

}  // namespace tavrin::sentencetransformers
