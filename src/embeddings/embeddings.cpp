/*
 * Turns a text into the raw vectors of the model's first output. prepare tokenizes the text into a
 * job's windows, the engine runs them and hands each output to step, and answer or result then
 * takes the gathered rows out. The byte limit is checked twice: from the declared output shape
 * before any run, and from the real values before JSON is written.
 */
#include "src/embeddings/embeddings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "src/embeddings/page.h"
#include "src/engine/engine.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/tok/tokenize.h"

namespace tavrin::embeddings {

namespace {

class EmbeddingsJob : public pipelines::Job {
 public:
  EmbeddingsJob(std::string_view text, const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                pipelines::GuardedSession& s, std::size_t max_answer_bytes)
      : Job(s), text_(text), max_answer_bytes_(max_answer_bytes) {
    tok::TokenWindows tokenized = metrics::timed_tokenization(
        [&] { return tok::tokenize_string_long(text, tokenizer, input_names); });
    // Has to precede the check below, since least_values counts rows from the stored windows.
    pipelines::take_windows(*this, std::move(tokenized.inputs), input_names, tokenizer);
    // Refused before any run when even the shortest values could not fit, so
    // the rows are never made.
    if (least_values() * pipelines::kMinFloatBytes > max_answer_bytes_) too_large();
  }

  // The window index is ignored and rows are appended in call order, so steps must arrive in
  // ascending window order. The engine's lone and shared runs do that; its own-rule runs go
  // shortest first and would mix the rows up.
  void step(std::size_t, const ort::ArrayView<const float>& output) override {
    pipelines::append_lanes(output, result_.rows);
  }

  // Moves the rows out, so a second call finds none and throws. The shape counts windows, not
  // rows: one window of 4 tokens with a vector per token gives 4 rows but a shape starting with 1.
  Embeddings result() {
    if (result_.rows.empty()) throw InferenceError("the model's first output holds no vectors");
    result_.shape = {windows.size(), result_.rows.front().size()};
    return std::move(result_);
  }

  pipelines::Reply answer(std::uint64_t took) override {
    Embeddings embeddings = result();
    // Counted before it is written when the values might not fit: an answer
    // over the limit is never built.
    std::size_t values = 0;
    for (const auto& row : embeddings.rows) values += row.size();
    const std::size_t least_rest = text_.size() + 64;  // keys, shape, took
    // The exact JSON bytes are counted only when the values might not fit at their widest, each
    // with a separator. The min keeps the unsigned subtraction from wrapping when the text alone
    // passes the limit; a limit of 1000 and a 36-byte text leave 900 bytes for values.
    if (values > (max_answer_bytes_ - std::min(max_answer_bytes_, least_rest)) / (pipelines::kMaxFloatChars + 1) &&
        pipelines::rows_json_bytes(embeddings.rows, max_answer_bytes_) + text_.size() > max_answer_bytes_) {
      too_large();
    }
    pipelines::EncodeResponse response;
    response.text = std::string(text_);
    response.outputs = std::move(embeddings.rows);
    response.shape = embeddings.shape;
    response.took = took;
    return pipelines::json_reply(pipelines::to_json(response));
  }

 private:
  // The fewest values the model's declared first output gives for these
  // windows; 0 when its shape leaves the vector length open.
  std::size_t least_values() const {
    const auto& outputs = session.session.outputs();
    if (outputs.empty()) return 0;
    const auto& dims = outputs.front().dimensions;
    // Returning 0 lets the job run and leaves the limit to answer.
    if ((dims.size() != 2 && dims.size() != 3) || !dims.back()) return 0;
    std::size_t rows = 0;
    for (const auto& window : windows) {
      if (dims.size() == 2) {
        rows += 1;
      } else {
        // An open token axis takes the window's own token count: windows of 16, 16 and 9 tokens
        // with vectors of 128 give 41 * 128 = 5248 values.
        rows += dims[1] ? *dims[1] : (window.empty() ? 0 : window.front().size());
      }
    }
    return rows * *dims.back();
  }

  [[noreturn]] void too_large() const { throw InferenceError(pipelines::answer_too_large(max_answer_bytes_), 413); }

  std::string_view text_;  // the request's, which outlives the job
  std::size_t max_answer_bytes_;
  Embeddings result_;
};

pipelines::Prepared prepare_query(const pipelines::EncodeQuery& query, const AppState& state) {
  return prepare(query.text, state.input_names, *state.tokenizer, state.session(),
                 state.tavrin_config.max_answer_bytes);
}

}  // namespace

std::variant<Embeddings, InferenceError> infer_long(std::string_view text, const std::vector<std::string>& input_names,
                                                    const tok::Tokenizer& tokenizer,
                                                    pipelines::GuardedSession& session) {
  // The largest possible limit means the size check cannot refuse, and result_of takes result()
  // directly, so no JSON is written.
  return engine::result_of(
      [&] { return EmbeddingsJob(text, input_names, tokenizer, session, std::numeric_limits<std::size_t>::max()); });
}

pipelines::Prepared prepare(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session,
                            std::size_t max_answer_bytes) {
  if (!text || text->empty()) return {pipelines::html_reply(demo_page()), nullptr};
  return {std::nullopt, std::make_unique<EmbeddingsJob>(*text, input_names, tokenizer, session, max_answer_bytes)};
}

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  // Tokenizing happens while preparing, before complete takes the session's lock for the run.
  return engine::complete(pipelines::prepare_guarded([&] { return prepare(text, input_names, tokenizer, session); }));
}

pipelines::Pipeline descriptor() {
  using pipelines::EncodeQuery;
  pipelines::Pipeline p;
  p.flag = {"embeddings",
            "Enable embeddings (Default)",
            &TavrinConfig::is_embeddings,
            "optimized",
            "microsoft/xtremedistil-l12-h384-uncased",
            "default",
            true};
  p.routes.push_back(pipelines::both<EncodeQuery>("/", "get_inference", "", &prepare_query, true));
  // back() is "/" only until the next push_back, so this stays between the two.
  p.routes.back().post = nullptr;  // "/" answers GET only
  p.routes.push_back(
      pipelines::both<EncodeQuery>("/embeddings", "get_inference", "post_inference", &prepare_query, true));
  return p;
}

}  // namespace tavrin::embeddings
