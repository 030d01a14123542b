#pragma once
// The embeddings API that existing clients speak: POST /v1/embeddings and
// GET /v1/models, with errors as {"error": {message, type, param, code}}.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/lib/model_config.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::openai {

// Most inputs in one request.
inline constexpr std::size_t kMaxInputs = 2048;
// Most tokens (special tokens included, padding not) over all inputs of one request.
inline constexpr std::size_t kMaxRequestTokens = 300'000;

struct EmbeddingsRequest {
  std::vector<std::string> inputs;
  bool base64 = false;                     // "encoding_format": "base64"
  std::optional<std::size_t> dimensions;   // keep this many leading values, re-normalised
  bool truncate = false;                   // cut a long input to its first window instead of refusing it
  std::optional<std::string> prompt_name;  // a prompt of the model's config.json to put before every input
  std::optional<std::string> input_type;   // "query" or "document": the prompt of that name, when there is one
};

struct ApiError {
  unsigned status = 400;
  std::string message;
  std::optional<std::string> param;  // the request member at fault
  std::string code;
};

// {"error":{"message":...,"type":...,"param":...,"code":...}}; the type is
// "invalid_request_error" below 500 and "server_error" from 500.
pipelines::Reply error_reply(const ApiError& error);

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
                            std::uint64_t prompt_tokens);

// POST /v1/embeddings: one unit-length, mean-pooled vector per input's first
// window, all inputs run under the session's lock.
pipelines::Reply embeddings(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                            std::string_view model, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session,
                            const ModelConfig& config = {});

// GET /v1/models: the one model served; `created` in seconds since the epoch.
pipelines::Reply models(std::string_view model, std::int64_t created);

}  // namespace tavrin::openai
