/*
 * Turns a text, or a text and document pair, into rows of class scores. prepare either replies at
 * once with the demo page or builds a LogitsJob, whose constructor tokenizes the input into
 * windows; the engine then hands model output to step, which appends rows, and answer writes them
 * as JSON. The presence of a document switches step from softmax to the logistic function. The job
 * keeps a view of the text, so the text must stay alive until the answer is built.
 */
#include "src/sequenceclassification/sequenceclassification.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>

#include "src/engine/engine.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/sequenceclassification/page.h"
#include "src/tok/tokenize.h"

namespace tavrin::sequenceclassification {

using pipelines::append_lanes;

namespace {

// Maps a score to the range 0 to 1: 0 gives 0.5 and 2 gives about 0.88. For a very negative x the
// exponential becomes infinite and the result is 0, not NaN.
float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// One row per vector along the last axis, each value mapped as it is copied.
void append_logistic_lanes(const ort::ArrayView<const float>& view, pipelines::Rows& rows) {
  // Needs at least one dimension, which step checks first; for a scalar the unsigned subtraction
  // would wrap around.
  const std::size_t axis = view.ndim() - 1;
  const std::size_t lanes = view.lane_count(axis);
  rows.reserve(rows.size() + lanes);
  for (std::size_t k = 0; k < lanes; ++k) {
    const ort::ArrayView<const float> lane = view.lane(axis, k);
    const std::size_t n = lane.shape()[0];
    const std::ptrdiff_t stride = lane.strides()[0];
    const float* src = lane.data();
    std::vector<float> row(n);
    // The values of a lane need not be adjacent in memory, so the index is multiplied by the
    // stride, in signed arithmetic because strides are signed.
    for (std::size_t i = 0; i < n; ++i) row[i] = logistic(src[static_cast<std::ptrdiff_t>(i) * stride]);
    rows.push_back(std::move(row));
  }
}

// 5000 -> "5,000", so a large count reads at a glance.
std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the digits left are a multiple of three. For "83500" that is at i = 2,
    // with 3 digits left, giving "83,500"; i > 0 prevents a leading comma for "500".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Softmax per lane for a single text; the logistic of every value for a pair.
class LogitsJob : public pipelines::Job {
 public:
  // Tokenizing happens here, so a pair with too many windows throws tok::TooManyWindows while the
  // job is being built, before the model runs.
  LogitsJob(std::string_view text, std::optional<std::string_view> document,
            const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer, pipelines::GuardedSession& s)
      : Job(s), text_(text), pair_(document.has_value()) {
    tok::TokenWindows tokenized = metrics::timed_tokenization([&] {
      return document ? tok::tokenize_pair_long(text, *document, tokenizer, input_names)
                      : tok::tokenize_string_long(text, tokenizer, input_names);
    });
    pipelines::take_windows(*this, std::move(tokenized.inputs), input_names, tokenizer);
  }

  // Rows are appended in the order of the calls and the window number is not used, so the order of
  // the answer's rows is the order of the steps.
  void step(std::size_t, const ort::ArrayView<const float>& view) override {
    if (pair_) {
      if (view.ndim() < 1) throw InferenceError("the model's first output is a scalar");
      append_logistic_lanes(view, result_.rows);
      return;
    }
    if (view.ndim() < 2) {
      throw InferenceError("the model's first output has " + std::to_string(view.ndim()) +
                           " dimensions; class probabilities need [batch, classes]");
    }
    // The adapter's softmax subtracts each lane's maximum, so large logits cannot overflow.
    const ort::Array<float> probabilities = ort::softmax(view, 1);
    append_lanes(probabilities.view(), result_.rows);
  }

  // The emptiness check must come before front(), which is undefined on an empty vector. The rows
  // are moved out, so this can be called once per job.
  Logits result() {
    if (result_.rows.empty()) throw InferenceError("the model's first output holds no vectors");
    result_.shape = {windows.size(), result_.rows.front().size()};
    return std::move(result_);
  }

  pipelines::Reply answer(std::uint64_t took) override {
    Logits logits = result();
    EncodeLogitsResponse response;
    // Only the text is echoed, also for a pair; the document does not appear in the answer.
    response.text = std::string(text_);
    response.logits = std::move(logits.rows);
    response.shape = logits.shape;
    response.took = took;
    return pipelines::json_reply(to_json(response));
  }

 private:
  std::string_view text_;  // the request's, which outlives the job
  // Set once from the presence of a document, not from its content, and read by step to choose the
  // scoring.
  bool pair_;
  Logits result_{};
};

// Shared by infer_long and infer_pair. Unlike prepare, it does not drop an empty document: a view
// that is present but empty still makes a pair and gets logistic scores.
std::variant<Logits, InferenceError> infer(std::string_view text, std::optional<std::string_view> document,
                                           const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                           pipelines::GuardedSession& session) {
  return engine::result_of([&] { return LogitsJob(text, document, input_names, tokenizer, session); });
}

// The job will hold a view into query.text, so the query has to outlive the returned job. The same
// goes for prepare_pair.
pipelines::Prepared prepare_text(const pipelines::EncodeQuery& query, const AppState& state) {
  return prepare(query.text, std::nullopt, state.input_names, *state.tokenizer, state.session());
}

pipelines::Prepared prepare_pair(const pipelines::CrossEncodeQuery& query, const AppState& state) {
  return prepare(query.text, query.document, state.input_names, *state.tokenizer, state.session());
}

}  // namespace

std::variant<Logits, InferenceError> infer_long(std::string_view text, const std::vector<std::string>& input_names,
                                                const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  return infer(text, std::nullopt, input_names, tokenizer, session);
}

std::variant<Logits, InferenceError> infer_pair(std::string_view text, std::string_view document,
                                                const std::vector<std::string>& input_names,
                                                const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  return infer(text, document, input_names, tokenizer, session);
}

// Returns either a finished reply with a null job, or no reply and a job still to be run.
pipelines::Prepared prepare(const std::optional<std::string>& text, const std::optional<std::string>& document,
                            const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                            pipelines::GuardedSession& session) {
  // Checked before the document is looked at, so a document without a text also gets the demo page
  // and nothing is tokenized.
  if (!text || text->empty()) return {pipelines::html_reply(demo_page()), nullptr};
  // An empty document is no document: the text is classified alone.
  std::optional<std::string_view> pair;
  if (document && !document->empty()) pair = *document;
  try {
    // The document view is used only during construction, while the text view stays in the job.
    return {std::nullopt, std::make_unique<LogitsJob>(*text, pair, input_names, tokenizer, session)};
  } catch (const tok::TooManyWindows& e) {
    throw pipelines::ApiError("Sorry! The text and document together make " + with_thousands(e.windows()) +
                                  " windows; at most " + std::to_string(e.limit()) + " are allowed.",
                              413, pipelines::ApiError::Body::Text);
  }
}

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::optional<std::string>& document,
                                 const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                 pipelines::GuardedSession& session) {
  // prepare_guarded turns the 413 thrown by prepare into a reply, and engine::complete then
  // returns that reply or runs the job to its end.
  return engine::complete(
      pipelines::prepare_guarded([&] { return prepare(text, document, input_names, tokenizer, session); }));
}

pipelines::Pipeline descriptor() {
  using pipelines::both;
  pipelines::Pipeline p;
  p.flag = {"sequence-classification",
            "Enable sequence-classification",
            &TavrinConfig::is_sequence_classification,
            "optimized",
            "cardiffnlp/twitter-roberta-base-sentiment",
            "sequence-classification"};
  // This path and the next share one handler and the same operation names, so they answer alike; a
  // change to one should be made to both.
  p.routes.push_back(both<pipelines::EncodeQuery>("/text-classification", "get_sequence_classification",
                                                  "post_sequence_classification", &prepare_text, true));
  p.routes.push_back(both<pipelines::EncodeQuery>("/sequence-classification", "get_sequence_classification",
                                                  "post_sequence_classification", &prepare_text, true));
  p.routes.push_back(both<pipelines::CrossEncodeQuery>("/cross-encoding", "get_cross_encoding", "post_cross_encoding",
                                                       &prepare_pair, true));
  return p;
}

// The keys are written by hand in byte order, so a new field has to be inserted at its sorted
// place, not added at the end.
std::string to_json(const EncodeLogitsResponse& response) {
  std::string out = "{\"logits\":";
  pipelines::append_rows(out, response.logits);
  out += ",\"shape\":";
  pipelines::append_shape(out, response.shape);
  out += ",\"text\":";
  pipelines::append_json_string(out, response.text);
  out += ",\"took\":";
  pipelines::append_u64(out, response.took);
  out += '}';
  return out;
}

}  // namespace tavrin::sequenceclassification
