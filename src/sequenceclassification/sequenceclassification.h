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
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::sequenceclassification {

using pipelines::InferenceError;

struct Logits {
  pipelines::Rows rows;    // one row per window (per lane of the first output)
  pipelines::Shape shape;  // [windows, length of the first row]
};

std::variant<Logits, InferenceError> infer_long(std::string_view text, const std::vector<std::string>& input_names,
                                                const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

std::variant<Logits, InferenceError> infer_pair(std::string_view text, std::string_view document,
                                                const std::vector<std::string>& input_names,
                                                const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::optional<std::string>& document,
                                 const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                 pipelines::GuardedSession& session);

}  // namespace tavrin::sequenceclassification
