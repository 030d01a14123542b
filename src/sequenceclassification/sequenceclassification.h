#pragma once
// Sequence classification (softmax per window) and cross-encoding (logistic
// score per window of a text and document pair).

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

namespace tavrin::sequenceclassification {

// The response record and its JSON form (keys in byte order, json_writer.h).
using pipelines::Rows;
using pipelines::Shape;

struct EncodeLogitsResponse {
  std::string text;
  Rows logits;
  Shape shape{};
  std::uint64_t took = 0;
};

std::string to_json(const EncodeLogitsResponse& response);

using pipelines::InferenceError;

struct Logits {
  pipelines::Rows rows;    // one row per window (per lane of the first output)
  pipelines::Shape shape;  // [windows, length of the first row]
};

std::variant<Logits, InferenceError> infer_long(std::string_view text, const std::vector<std::string>& input_names,
                                                const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

// Throws tok::TooManyWindows, before any run, for a pair that makes too many windows.
std::variant<Logits, InferenceError> infer_pair(std::string_view text, std::string_view document,
                                                const std::vector<std::string>& input_names,
                                                const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

// The demo page for a missing or empty text (whatever the document); otherwise the
// EncodeLogitsResponse as JSON, 413 for a pair with too many windows, or a 500
// naming why the model gave no answer.
// The demo page for a missing or empty text; otherwise the job of the text's (or
// the pair's) windows. A pair that makes too many windows is refused with 413.
pipelines::Prepared prepare(const std::optional<std::string>& text, const std::optional<std::string>& document,
                            const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                            pipelines::GuardedSession& session);

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::optional<std::string>& document,
                                 const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                 pipelines::GuardedSession& session);

// "--sequence-classification": "/text-classification", "/sequence-classification"
// and "/cross-encoding".
pipelines::Pipeline descriptor();

}  // namespace tavrin::sequenceclassification
