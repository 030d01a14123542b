#pragma once
// Extractive question answering: the best start and end token of a question
// and context pair, decoded back to text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/pipelines/guarded_session.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/reply.h"
#include "src/tok/tokenizer.h"

namespace tavrin::questionanswering {

using pipelines::InferenceError;

struct Answer {
  std::string answer;  // "TOO_LONG" when the pair exceeds the length limit
  std::uint64_t start_idx = 0;
  std::uint64_t end_idx = 0;
  float score = 0.0f;
};

// Tokenizes and checks the length before taking the session's lock.
std::variant<Answer, InferenceError> infer(std::string_view question, std::string_view context,
                                           const std::vector<std::string>& input_names,
                                           const tok::Tokenizer& tokenizer, std::uint64_t length_limit,
                                           pipelines::GuardedSession& session);

pipelines::Reply timed_inference(const std::optional<std::string>& question, const std::optional<std::string>& context,
                                 const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                 std::uint64_t length_limit, pipelines::GuardedSession& session);

}  // namespace tavrin::questionanswering
