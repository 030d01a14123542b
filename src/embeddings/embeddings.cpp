/*
 * Turns text into embedding vectors, both for the HTTP routes and for direct callers. A job
 * tokenizes its text into windows on construction, step() gathers the vectors from each output it
 * is given, and result() hands them over at the end. Requests without text get the demo page and
 * no job. The descriptor ties the command-line flag and the routes to this path, with
 * prepare_query supplying the tokenizer and session from the application state.
 */
#include "src/embeddings/embeddings.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "src/embeddings/page.h"
#include "src/pipelines/inference.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/tok/tokenize.h"

namespace tavrin::embeddings {

namespace {

class EmbeddingsJob : public pipelines::Job {
 public:
  EmbeddingsJob(std::string_view text, const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                pipelines::GuardedSession& s)
      : Job(s), text_(text) {
    tok::TokenWindows tokenized = metrics::timed_tokenization(
        [&] { return tok::tokenize_string_long(text, tokenizer, input_names); });
    // The inputs are moved out, so tokenized must not be read for them afterwards.
    pipelines::take_windows(*this, std::move(tokenized.inputs), input_names, tokenizer);
  }

  // The index is ignored: rows are appended in the order the outputs arrive, so steps must come in
  // window order.
  void step(std::size_t, const ort::ArrayView<const float>& output) override {
    pipelines::append_lanes(output, result_.rows);
  }

  Embeddings result() {
    // front() on an empty vector is undefined, so a run that yielded no rows has to stop here.
    if (result_.rows.empty()) throw InferenceError("the model's first output holds no vectors");
    // The shape has to be taken before the rows are moved away. The move also means result() is
    // meant to be called once per job.
    result_.shape = {windows.size(), result_.rows.front().size()};
    return std::move(result_);
  }

  pipelines::Reply answer(std::uint64_t took) override {
    Embeddings embeddings = result();
    pipelines::EncodeResponse response;
    response.text = std::string(text_);
    response.outputs = std::move(embeddings.rows);
    response.shape = embeddings.shape;
    response.took = took;
    return pipelines::json_reply(pipelines::to_json(response));
  }

 private:
  std::string_view text_;  // the request's, which outlives the job
  Embeddings result_;
};

pipelines::Prepared prepare_query(const pipelines::EncodeQuery& query, const AppState& state) {
  return prepare(query.text, state.input_names, *state.tokenizer, state.session());
}

}  // namespace

std::variant<Embeddings, InferenceError> infer_long(std::string_view text, const std::vector<std::string>& input_names,
                                                    const tok::Tokenizer& tokenizer,
                                                    pipelines::GuardedSession& session) {
  // The job is constructed inside the callable, so an exception from tokenization is raised within
  // result_of rather than ahead of it.
  return pipelines::result_of([&] { return EmbeddingsJob(text, input_names, tokenizer, session); });
}

// Yields either a finished reply or a job still to be run, never both. The job keeps only a view
// of the string, so the caller must hold text until the job is done.
pipelines::Prepared prepare(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  if (!text || text->empty()) return {pipelines::html_reply(demo_page()), nullptr};
  return {std::nullopt, std::make_unique<EmbeddingsJob>(*text, input_names, tokenizer, session)};
}

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  // Passing a callable puts tokenization, which happens in the job's constructor, inside
  // prepare_guarded.
  return pipelines::complete(
      pipelines::prepare_guarded([&] { return prepare(text, input_names, tokenizer, session); }));
}

pipelines::Pipeline descriptor() {
  using pipelines::EncodeQuery;
  pipelines::Pipeline p;
  // The values are matched by position, so their order matters.
  p.flag = {"embeddings",
            "Enable embeddings (Default)",
            &TavrinConfig::is_embeddings,
            "optimized",
            "microsoft/xtremedistil-l12-h384-uncased",
            "default",
            true};
  // The POST name is left empty because that handler is removed on the following line.
  p.routes.push_back(pipelines::both<EncodeQuery>("/", "get_inference", "", &prepare_query, true));
  p.routes.back().post = nullptr;  // "/" answers GET only
  p.routes.push_back(
      pipelines::both<EncodeQuery>("/embeddings", "get_inference", "post_inference", &prepare_query, true));
  return p;
}

}  // namespace tavrin::embeddings
