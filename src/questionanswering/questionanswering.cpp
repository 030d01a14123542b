/*
 * Answers a question from a context text: the pair is tokenized, one model run scores every token
 * as a possible start and end, and the tokens between the two best positions are decoded. HTTP
 * requests go through prepare, which returns either the demo page or an AnswerJob that tokenizes
 * when built, runs on the session and then writes the JSON reply. infer takes the same steps
 * without a job and returns a value or an InferenceError. Both paths share tokenize and
 * run_tokenized, and both check the length limit before the model runs.
 */
#include "src/questionanswering/questionanswering.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "src/engine/engine.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/pipelines/records.h"
#include "src/questionanswering/page.h"
#include "src/tok/tokenize.h"

namespace tavrin::questionanswering {

namespace {

// Stands in the answer field for a pair over the length limit: infer returns it as an ordinary
// Answer, and AnswerJob::answer turns it into a 413 error.
constexpr std::string_view kTooLong = "TOO_LONG";

pipelines::ApiError too_long(std::uint64_t length_limit) {
  return pipelines::ApiError("Sorry! The request is too long.  The model does not support text with more than " +
                                 std::to_string(length_limit) + " tokens!",
                             413, pipelines::ApiError::Body::Bare);
}

}  // namespace

// Finds the highest score and its position in the flattened array. The comparison is strict, so
// the first of several equal maxima wins and a NaN is never picked. If no score beats the value
// BestIndex starts with, that starting value is returned.
BestIndex best_index(const ort::ArrayView<const float>& scores) {
  BestIndex best;
  if (scores.is_standard_layout()) {
    const float* data = scores.data();
    for (std::size_t i = 0, n = scores.size(); i < n; ++i) {
      if (data[i] > best.value) best = {i, data[i]};
    }
    return best;
  }
  // Elements that are not laid out contiguously in order cannot be indexed through the data
  // pointer, so they are copied into order first.
  const auto values = scores.to_vector();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] > best.value) best = {i, values[i]};
  }
  return best;
}

// Turns two independently chosen positions into a span with an inclusive end. With no tokens it
// stays empty and returns early, since token_count - 1 would wrap around.
AnswerSpan answer_span(std::size_t start, std::size_t end, std::size_t token_count) {
  AnswerSpan span{start, end, true};
  if (token_count == 0) return span;
  // An output longer than the encoding must not reach past its last token.
  if (span.end >= token_count) span.end = token_count - 1;
  // Covers a start past the last token too, because end is already clamped: of 384 tokens, 5 to
  // 600 becomes 5 to 383, while 400 to 600 becomes 400 to 383 and is empty.
  span.empty = span.start > span.end;
  return span;
}

namespace {

// Only the pair's first window is built, and a pair of more windows than the other
// pair routes take is refused before its texts are read to the end.
tok::TokenizedText tokenize(std::string_view question, std::string_view context,
                            const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer) {
  // Set from inside the timed lambda, whose return value is the tokenized text alone.
  std::size_t windows = 1;
  tok::TokenizedText tokenized = metrics::timed_tokenization([&] {
    tok::PairHead head = tok::tokenize_pair_head(question, context, tokenizer, input_names);
    windows = head.windows;
    return std::move(head.tokenized);
  });
  if (windows > tok::kMaxPairWindows) {
    throw pipelines::ApiError("Sorry! The question and context together are too long: they make more than " +
                                  std::to_string(tok::kMaxPairWindows) + " windows of the model's length.",
                              413, pipelines::ApiError::Body::Text);
  }
  // Callers read inputs.front() to check the length, so an empty list must not get past this
  // point.
  if (tokenized.inputs.empty()) throw InferenceError("the tokenizer can fill none of the model's inputs");
  return tokenized;
}

// The best span of one run's start and end scores. Throws InferenceError.
Answer run_tokenized(tok::TokenizedText& tokenized, const tok::Tokenizer& tokenizer, ort::Session& session) {
  auto outputs = metrics::timed_run([&] { return session.run(pipelines::to_run_inputs(tokenized.inputs)); });
  if (!outputs) throw InferenceError(pipelines::refused_run(outputs.error(), session));
  // Checked before the outputs are read by position: the first holds the start scores, the second
  // the end scores. check_outputs demands the same order by name.
  if (outputs->size() < 2) {
    throw InferenceError("the model gave " + std::to_string(outputs->size()) +
                         " outputs; question answering needs start and end scores");
  }
  const BestIndex start = best_index(outputs.value()[0].view());
  const BestIndex end = best_index(outputs.value()[1].view());

  const auto& ids = tokenized.encoding.ids;
  const AnswerSpan span = answer_span(start.index, end.index, ids.size());

  Answer answer;
  answer.start_idx = span.start;
  answer.end_idx = span.end;
  // The product of the two scores as the model gave them, not a probability: 4.0 and 5.5 give 22.
  // It is set for an empty span as well, where the answer text stays empty.
  answer.score = end.value * start.value;
  if (!span.empty) {
    // The end is inclusive, hence the + 1: a span from 3 to 5 copies three tokens. answer_span has
    // kept the end below ids.size().
    const std::vector<std::uint32_t> tokens(ids.begin() + static_cast<std::ptrdiff_t>(span.start),
                                            ids.begin() + static_cast<std::ptrdiff_t>(span.end) + 1);
    try {
      answer.answer = tokenizer.decode(tokens, false);
    } catch (const std::exception& e) {
      // Rethrown as InferenceError, the one type that infer catches and returns to its caller.
      throw InferenceError(std::string("decoding the answer failed: ") + e.what());
    }
  }
  return answer;
}

// One run of the question and context pair; never shares a run.
class AnswerJob : public pipelines::Job {
 public:
  AnswerJob(std::string_view question, std::string_view context, const std::vector<std::string>& input_names,
            const tok::Tokenizer& tokenizer, std::uint64_t length_limit, pipelines::GuardedSession& s)
      : Job(s),
        question_(question),
        context_(context),
        tokenizer_(tokenizer),
        length_limit_(length_limit),
        tokenized_(tokenize(question, context, input_names, tokenizer)) {
    // Runs while the job is being built, so an overlong pair is refused before it needs the
    // session. A length equal to the limit is accepted.
    if (tokenized_.inputs.front().size() > length_limit) throw too_long(length_limit);
  }

  void run(ort::Session& s) override { found_ = run_tokenized(tokenized_, tokenizer_, s); }

  pipelines::Reply answer(std::uint64_t took) override {
    // The marker is the refusal whichever way it came, decoded answers included.
    if (found_.answer == kTooLong) throw too_long(length_limit_);
    QuestionAnsweringResponse response;
    response.question = std::string(question_);
    response.context = std::string(context_);
    // Moves the text out of found_, so run must come first and answer can give the result once.
    response.answer = std::move(found_.answer);
    response.start_idx = found_.start_idx;
    response.end_idx = found_.end_idx;
    response.score = found_.score;
    response.took = took;
    return pipelines::json_reply(to_json(response));
  }

 private:
  std::string_view question_;  // the request's, which outlive the job
  std::string_view context_;
  const tok::Tokenizer& tokenizer_;
  std::uint64_t length_limit_;
  tok::TokenizedText tokenized_;
  Answer found_;
};

pipelines::Prepared prepare_query(const pipelines::QuestionAnsweringQuery& query, const AppState& state) {
  return prepare(query.question, query.context, state.input_names, *state.tokenizer,
                 state.model_config.max_position_embeddings, state.session());
}

}  // namespace

// The session is locked for the model run alone; tokenizing and the length check come before it.
// An overlong pair gives the TOO_LONG marker as a normal answer, and an InferenceError is
// returned, not thrown. Other exceptions, such as the ApiError for too many windows, pass through
// to the caller.
std::variant<Answer, InferenceError> infer(std::string_view question, std::string_view context,
                                           const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                           std::uint64_t length_limit, pipelines::GuardedSession& session) {
  try {
    tok::TokenizedText tokenized = tokenize(question, context, input_names, tokenizer);
    if (tokenized.inputs.front().size() > length_limit) return Answer{std::string(kTooLong), 0, 0, 0.0f};
    return engine::locked(session, [&](ort::Session& s) { return run_tokenized(tokenized, tokenizer, s); });
  } catch (const InferenceError& e) {
    return e;
  }
}

// A missing or empty question or context gives the demo page and no job. Otherwise there is a job
// and no reply yet. The job keeps views of both strings, so they must outlive it.
pipelines::Prepared prepare(const std::optional<std::string>& question, const std::optional<std::string>& context,
                            const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                            std::uint64_t length_limit, pipelines::GuardedSession& session) {
  if (!question || question->empty() || !context || context->empty()) {
    return {pipelines::html_reply(demo_page()), nullptr};
  }
  return {std::nullopt,
          std::make_unique<AnswerJob>(*question, *context, input_names, tokenizer, length_limit, session)};
}

pipelines::Reply timed_inference(const std::optional<std::string>& question, const std::optional<std::string>& context,
                                 const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                 std::uint64_t length_limit, pipelines::GuardedSession& session) {
  // prepare is passed as a lambda so that what it throws while tokenizing or checking the length
  // is raised inside prepare_guarded.
  return engine::complete(pipelines::prepare_guarded(
      [&] { return prepare(question, context, input_names, tokenizer, length_limit, session); }));
}

// Returns nothing when the model fits, otherwise the message to show. Outputs after the first two
// are ignored, but these must be in order, since run_tokenized picks them by position. A lone
// output named logits is listed as ["logits"], no outputs as [].
std::optional<std::string> check_outputs(const std::string& model_name, const std::vector<std::string>& output_names) {
  if (output_names.size() >= 2 && output_names[0] == "start_logits" && output_names[1] == "end_logits") {
    return std::nullopt;
  }
  std::string names = "[";
  for (std::size_t i = 0; i < output_names.size(); ++i) {
    if (i != 0) names += ", ";
    names += '"' + output_names[i] + '"';
  }
  return "Sorry, the model '" + model_name + "' does not support question-answering\n" +
         "...Expected start_logits and end_logits as the outputs, but this model's outputs are " + names + "]\n";
}

pipelines::Pipeline descriptor() {
  pipelines::Pipeline p;
  p.flag = {"question-answering", "Enable question-answering",   &TavrinConfig::is_question_answering,
            "optimized",          "deepset/roberta-base-squad2", "question-answering"};
  p.check_model = &check_outputs;
  p.routes.push_back(pipelines::both<pipelines::QuestionAnsweringQuery>(
      "/question-answering", "get_question_answering", "post_question_answering", &prepare_query, false));
  return p;
}

// Writes the object by hand with its keys in alphabetical order. The separating commas are part of
// the key literals, so a new field has to bring its own.
std::string to_json(const QuestionAnsweringResponse& response) {
  std::string out = "{\"answer\":";
  pipelines::append_json_string(out, response.answer);
  out += ",\"context\":";
  pipelines::append_json_string(out, response.context);
  out += ",\"end_idx\":";
  pipelines::append_u64(out, response.end_idx);
  out += ",\"question\":";
  pipelines::append_json_string(out, response.question);
  out += ",\"score\":";
  pipelines::append_float(out, response.score);
  out += ",\"start_idx\":";
  pipelines::append_u64(out, response.start_idx);
  out += ",\"took\":";
  pipelines::append_u64(out, response.took);
  out += '}';
  return out;
}

}  // namespace tavrin::questionanswering
