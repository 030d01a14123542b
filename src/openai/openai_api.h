#pragma once
// The embeddings API that existing clients speak: POST /v1/embeddings and
// GET /v1/models, with errors as {"error": {message, type, param, code}}.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/lib/model_config.h"
#include "src/pipelines/error.h"
#include "src/pipelines/first_window.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/job.h"
#include "src/pipelines/packing.h"
#include "src/pipelines/pipeline.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::openai {

// Most inputs in one request, and most tokens over all of them.
inline constexpr std::size_t kMaxInputs = pipelines::kMaxRequestTexts;
inline constexpr std::size_t kMaxRequestTokens = pipelines::kMaxRequestTokens;

struct EmbeddingsRequest {
  std::vector<std::string> inputs;
  bool base64 = false;                     // "encoding_format": "base64"
  std::optional<std::size_t> dimensions;   // keep this many leading values, re-normalised
  bool truncate = false;                   // cut a long input to its first window instead of refusing it
  bool keep_end = false;                   // with truncate: its last tokens instead (Cohere's "START")
  std::optional<std::string> prompt_name;  // a prompt of the model's config.json to put before every input
  std::optional<std::string> input_type;   // "query" or "document": the prompt of that name, when there is one
  // "long_inputs": "mean": an input longer than one window is embedded as the
  // token-weighted mean of its windows' vectors (pipelines/long_inputs.h).
  bool mean_long = false;
  // "encoding_format" "int8", "uint8", "binary" or "ubinary" (ours): each embedding as those numbers.
  std::optional<pipelines::EmbeddingType> packing;
};

// Errors answer in the OpenAI shape (ApiError::Body::OpenAI).
using pipelines::ApiError;

// Most padded tokens in one run of a request's inputs.
inline constexpr std::size_t kMaxRunTokens = pipelines::kMaxRunTokens;

// Reads a request body. A Content-Type other than JSON, a body that is not a JSON
// object, or members of the wrong kind are 400; a body the HTTP layer refused
// for its size is 413. Unknown members are ignored.
std::variant<EmbeddingsRequest, ApiError> parse_embeddings_request(std::optional<std::string_view> content_type,
                                                                   std::string_view body, bool body_too_large);

// Base64 of the values as little-endian 32-bit floats, as clients decode them.
std::string base64_floats(const std::vector<float>& values);

// The first `dimensions` values scaled back to unit length.
std::vector<float> shorten(const std::vector<float>& vector, std::size_t dimensions);

// The success body: {"object":"list","data":[{"object":"embedding","index":i,
// "embedding":...}],"model":...,"usage":{"prompt_tokens":n,"total_tokens":n}}.
std::string embeddings_json(const pipelines::Rows& vectors, bool base64, std::string_view model,
                            std::uint64_t prompt_tokens,
                            std::optional<pipelines::EmbeddingType> packing = std::nullopt);

// POST /v1/embeddings read into its job: one unit-length, pooled vector per
// input's first window, the windows sharing padded runs (at most kMaxRunTokens
// padded tokens each). Every 4xx is answered here, before any run.
pipelines::Prepared prepare_embeddings(std::optional<std::string_view> content_type, std::string_view body,
                                       bool body_too_large, std::string_view model,
                                       const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                       pipelines::GuardedSession& session, const ModelConfig& config = {});

// How a request shape over the embeddings job writes its answer: the vectors
// (cut to 'dimensions' already), the request they answer, the served model's
// name and the tokens counted. embeddings_json is /v1/embeddings'.
// A writer may hold what its reader read beside the request (as /v2/embed its output types).
using EmbeddingsWriter = std::function<std::string(const pipelines::Rows& vectors, const EmbeddingsRequest& request,
                                                   std::string_view model, std::uint64_t tokens)>;

// The embeddings job for a request another shape read, answered by `writer`.
pipelines::Prepared prepare_embeddings(EmbeddingsRequest request, std::string_view model,
                                       const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                       pipelines::GuardedSession& session, const ModelConfig& config,
                                       EmbeddingsWriter writer);

// The same, run by the engine straight to its reply.
pipelines::Reply embeddings(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                            std::string_view model, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session,
                            const ModelConfig& config = {});

// GET /v1/models: the one model served; `created` in seconds since the epoch.
pipelines::Reply models(std::string_view model, std::int64_t created);

// The rows: POST /v1/embeddings and GET /v1/models, read from the served model.
std::vector<pipelines::PipelineRoute> routes();

}  // namespace tavrin::openai
