#pragma once
// The sentence-transformers pipeline: one mean-pooled, unit-length vector per
// window of a text, with the piece of text each window covers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/pipelines/guarded_session.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/pipeline.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::sentencetransformers {

using pipelines::InferenceError;

struct SentenceVectors {
  pipelines::Rows outputs;         // one unit vector per window
  std::vector<std::string> texts;  // the piece of the text each window covers
  pipelines::Shape shape;          // [windows, length of the first vector]
};

// The mean of the token vectors output[0, j, :] whose mask value is non-zero, divided
// by its Euclidean length, read in place from the output. No epsilon: an all-zero
// mask or a zero mean gives non-finite values. Fewer than three dimensions, or fewer
// token vectors than mask values, is an error.
std::variant<std::vector<float>, InferenceError> mean_pool(const ort::ArrayView<const float>& output,
                                                           const std::vector<std::uint32_t>& mask);

// Tokenizes, then holds the session's lock for every window's run.
std::variant<SentenceVectors, InferenceError> infer_long(std::string_view text,
                                                         const std::vector<std::string>& input_names,
                                                         const tok::Tokenizer& tokenizer,
                                                         pipelines::GuardedSession& session);

// The demo page for a missing or empty text; otherwise the job of its windows.
pipelines::Prepared prepare(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

pipelines::Reply timed_inference(const std::optional<std::string>& text,
                                 const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

// "--sentence-transformers" and "/sentence-transformers".
pipelines::Pipeline descriptor();

}  // namespace tavrin::sentencetransformers
