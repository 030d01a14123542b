#include "src/questionanswering/questionanswering.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/pipelines/records.h"
#include "src/questionanswering/page.h"
#include "src/tok/tokenize.h"

namespace tavrin::questionanswering {

namespace {

constexpr std::string_view kTooLong = "TOO_LONG";

pipelines::Reply too_long_reply(std::uint64_t length_limit) {
  pipelines::Reply reply;
  reply.status = 413;
  reply.body = "Sorry! The request is too long.  The model does not support text with more than " +
               std::to_string(length_limit) + " tokens!";
  return reply;
}

}  // namespace

BestIndex best_index(const ort::ArrayView<const float>& scores) {
  BestIndex best;
  if (scores.is_standard_layout()) {
    const float* data = scores.data();
    for (std::size_t i = 0, n = scores.size(); i < n; ++i) {
      if (data[i] > best.value) best = {i, data[i]};
    }
    return best;
  }
  const auto values = scores.to_vector();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] > best.value) best = {i, values[i]};
  }
  return best;
}

AnswerSpan answer_span(std::size_t start, std::size_t end, std::size_t token_count) {
  AnswerSpan span{start, end, true};
  if (token_count == 0) return span;
  // An output longer than the encoding must not reach past its last token.
  if (span.end >= token_count) span.end = token_count - 1;
  span.empty = span.start > span.end;
  return span;
}

std::variant<Answer, InferenceError> infer(std::string_view question, std::string_view context,
                                           const std::vector<std::string>& input_names,
                                           const tok::Tokenizer& tokenizer, std::uint64_t length_limit,
                                           pipelines::GuardedSession& session) {
  tok::TokenizedText tokenized = metrics::timed_tokenization(
      [&] { return tok::tokenize_pair(question, context, tokenizer, input_names); });
  if (tokenized.inputs.empty()) return InferenceError{"the tokenizer can fill none of the model's inputs"};
  if (tokenized.inputs.front().size() > length_limit) return Answer{std::string(kTooLong), 0, 0, 0.0f};

  const auto lock = metrics::lock_timed(session.mutex);
  auto outputs = metrics::timed_run([&] { return session.session.run(pipelines::to_run_inputs(tokenized.inputs)); });
  if (!outputs) return InferenceError{"inference failed: " + outputs.error().to_string()};
  if (outputs->size() < 2) {
    return InferenceError{"the model gave " + std::to_string(outputs->size()) +
                          " outputs; question answering needs start and end scores"};
  }
  const BestIndex start = best_index(outputs.value()[0].view());
  const BestIndex end = best_index(outputs.value()[1].view());

  const auto& ids = tokenized.encoding.ids;
  const AnswerSpan span = answer_span(start.index, end.index, ids.size());

  Answer answer;
  answer.start_idx = span.start;
  answer.end_idx = span.end;
  answer.score = end.value * start.value;
  if (!span.empty) {
    const std::vector<std::uint32_t> tokens(ids.begin() + static_cast<std::ptrdiff_t>(span.start),
                                            ids.begin() + static_cast<std::ptrdiff_t>(span.end) + 1);
    try {
      answer.answer = tokenizer.decode(tokens, false);
    } catch (const std::exception& e) {
      return InferenceError{std::string("decoding the answer failed: ") + e.what()};
    }
  }
  return answer;
}

pipelines::Reply timed_inference(const std::optional<std::string>& question, const std::optional<std::string>& context,
                                 const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                 std::uint64_t length_limit, pipelines::GuardedSession& session) {
  if (!question || question->empty() || !context || context->empty()) return pipelines::html_reply(demo_page());
  return pipelines::timed_reply(
      [&] { return infer(*question, *context, input_names, tokenizer, length_limit, session); },
      [&](Answer& found, std::uint64_t took) {
        if (found.answer == kTooLong) return too_long_reply(length_limit);
        pipelines::QuestionAnsweringResponse response;
        response.question = *question;
        response.context = *context;
        response.answer = std::move(found.answer);
        response.start_idx = found.start_idx;
        response.end_idx = found.end_idx;
        response.score = found.score;
        response.took = took;
        return pipelines::json_reply(pipelines::to_json(response));
      });
}

}  // namespace tavrin::questionanswering
