#pragma once
// Sparse vectors from a masked-LM (SPLADE-style) model: each vocabulary entry
// scored by the maximum over the text's tokens (attention mask 1) of
// log(1 + relu(logit)), only the entries above zero kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "onnxruntime/src/tensor/ndarray.h"
#include "src/lib/config.h"
#include "src/lib/model_config.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/job.h"
#include "src/pipelines/pipeline.h"
#include "src/tok/tokenizer.h"

namespace tavrin::sparse {

// Vocabulary index and its weight, indexes ascending, weights above zero.
struct Entry {
  std::uint32_t index = 0;
  float value = 0.0f;
  bool operator==(const Entry&) const = default;
};
using SparseVector = std::vector<Entry>;

// One window's vector from its logits [1, tokens, vocabulary] (or [tokens,
// vocabulary]) and attention mask (one entry per token). Throws ApiError (500)
// when the output has another shape.
SparseVector window_vector(const ort::ArrayView<const float>& logits, const std::vector<std::uint32_t>& mask);

// Entry-wise maximum: the vector of a text whose windows gave `a` and `b`.
SparseVector merge_max(const SparseVector& a, const SparseVector& b);

// The request of POST /embed_sparse, as the Hub's embedding server reads it.
struct EmbedSparseRequest {
  std::vector<std::string> inputs;
  bool truncate = false;                   // cut a long input to its first window instead of refusing it
  std::optional<std::string> prompt_name;  // a prompt of the model's config.json put before every input
};

// Reads the body; errors in that server's shape ({"error","error_type"}):
// 413 for a body or batch too large, 422 for members of the wrong kind.
std::variant<EmbedSparseRequest, pipelines::ApiError> parse_embed_sparse(std::optional<std::string_view> content_type,
                                                                         std::string_view body, bool body_too_large);

// [[{"index":i,"value":v},...],...]: one list per input.
std::string embed_sparse_json(const std::vector<SparseVector>& vectors);

// Our own answer for one text: {"indices":[...],"text":...,"took":n,"values":[...],
// "vocabulary_size":n,"windows":n}.
std::string sparse_json(const SparseVector& vector, std::string_view text, std::size_t vocabulary, std::size_t windows,
                        std::uint64_t took);

// The /embed_sparse job: one vector per input's first window, the windows
// sharing padded runs. Every 4xx but one is decided here, before any run: an
// answer that will be larger than `max_answer_bytes` is a 413 once the vectors
// computed show it.
pipelines::Prepared prepare_embed_sparse(EmbedSparseRequest request, const std::vector<std::string>& input_names,
                                         const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session,
                                         const ModelConfig& config = {},
                                         std::size_t max_answer_bytes = kDefaultMaxAnswerBytes);

// The /sparse-embeddings job: the text's vector over every window of it (the
// maximum is the same whether the tokens sit in one window or several).
pipelines::Prepared prepare_text(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

// "--sparse-embeddings": GET/POST "/sparse-embeddings" ({"text"}) and POST "/embed_sparse".
pipelines::Pipeline descriptor();

}  // namespace tavrin::sparse
