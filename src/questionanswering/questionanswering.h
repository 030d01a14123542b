#pragma once
// Extractive question answering: the best start and end token of a question
// and context pair, decoded back to text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "onnxruntime/src/tensor/ndarray.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/pipeline.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::questionanswering {

// The response record and its JSON form (keys in byte order, json_writer.h).
using pipelines::Rows;
using pipelines::Shape;

struct QuestionAnsweringResponse {
  std::string question;
  std::string context;
  std::string answer;
  std::uint64_t start_idx = 0;
  std::uint64_t end_idx = 0;
  float score = 0.0f;
  std::uint64_t took = 0;
};

std::string to_json(const QuestionAnsweringResponse& response);

using pipelines::InferenceError;

struct Answer {
  std::string answer;  // "TOO_LONG" when the pair exceeds the length limit
  std::uint64_t start_idx = 0;
  std::uint64_t end_idx = 0;
  float score = 0.0f;
};

struct BestIndex {
  std::size_t index = 0;
  float value = -1.0f;
};

// The first strict maximum above -1 over all values in row-major order; NaN never wins.
BestIndex best_index(const ort::ArrayView<const float>& scores);

// Which tokens the answer decodes: start..=end, with an end at or beyond the
// last token taken as the last token; no tokens when end lies before start.
struct AnswerSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool empty = true;
};
AnswerSpan answer_span(std::size_t start, std::size_t end, std::size_t token_count);

// Tokenizes (the first window only) and checks the length before taking the
// session's lock. A pair of more than tok::kMaxPairWindows windows is a 413 error.
std::variant<Answer, InferenceError> infer(std::string_view question, std::string_view context,
                                           const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                           std::uint64_t length_limit, pipelines::GuardedSession& session);

// The demo page when the question or context is missing or empty; otherwise
// the job of the pair's one run. A pair beyond the length limit is refused with
// 413 without a body type, one of more than tok::kMaxPairWindows windows with
// 413 in plain text.
pipelines::Prepared prepare(const std::optional<std::string>& question, const std::optional<std::string>& context,
                            const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                            std::uint64_t length_limit, pipelines::GuardedSession& session);

pipelines::Reply timed_inference(const std::optional<std::string>& question, const std::optional<std::string>& context,
                                 const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                 std::uint64_t length_limit, pipelines::GuardedSession& session);

// Why a model cannot answer questions (its first two outputs must be the
// start and end scores), or nothing.
std::optional<std::string> check_outputs(const std::string& model_name, const std::vector<std::string>& output_names);

// "--question-answering" and "/question-answering".
pipelines::Pipeline descriptor();

}  // namespace tavrin::questionanswering
