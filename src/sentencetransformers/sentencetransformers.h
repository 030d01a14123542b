#pragma once
// The sentence-transformers pipeline: one mean-pooled, unit-length vector per
// window of a text, with the piece of text each window covers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/pipelines/guarded_session.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/pipeline.h"
#include "src/pipelines/pooling.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::sentencetransformers {

// The response record and its JSON form (keys in byte order, json_writer.h).
using pipelines::Rows;
using pipelines::Shape;

struct EncodeLongResponse {
  std::vector<std::string> texts;
  Rows outputs;
  Shape shape{};
  std::uint64_t took = 0;
};

std::string to_json(const EncodeLongResponse& response);

using pipelines::PoolingOptions;

using pipelines::InferenceError;

struct SentenceVectors {
  pipelines::Rows outputs;         // one unit vector per window
  std::vector<std::string> texts;  // the piece of the text each window covers
  pipelines::Shape shape;          // [windows, length of the first vector]
};

// The route's request: the text, and the name of a prompt of config.json to put before it.
struct SentenceQuery {
  std::optional<std::string> text;
  std::optional<std::string> prompt_name;
  static constexpr auto fields() {
    return std::array{pipelines::QueryField<SentenceQuery>{"text", &SentenceQuery::text},
                      pipelines::QueryField<SentenceQuery>{"prompt_name", &SentenceQuery::prompt_name}};
  }
};

// Tokenizes, then holds the session's lock for every window's run.
std::variant<SentenceVectors, InferenceError> infer_long(std::string_view text,
                                                         const std::vector<std::string>& input_names,
                                                         const tok::Tokenizer& tokenizer,
                                                         pipelines::GuardedSession& session,
                                                         const PoolingOptions& pooling = {});

// The demo page for a missing or empty text; otherwise the job of its windows.
pipelines::Prepared prepare(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session,
                            const PoolingOptions& pooling = {});

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

// "--sentence-transformers" and "/sentence-transformers".
pipelines::Pipeline descriptor();

}  // namespace tavrin::sentencetransformers
