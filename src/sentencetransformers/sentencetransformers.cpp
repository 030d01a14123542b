/*
 * Answers a text with one pooled vector per window. A route request enters at prepare_query, which
 * puts the prompt before the text and passes it to prepare; that gives either the demo page or a
 * SentenceJob. The job tokenizes in its constructor, pools one window's output per step, and
 * builds the JSON reply in answer once the steps are done. infer_long runs the same job but
 * returns the vectors themselves, and timed_inference goes through prepare without a prompt.
 */
#include "src/sentencetransformers/sentencetransformers.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "src/engine/engine.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/pipelines/prompts.h"
#include "src/sentencetransformers/page.h"
#include "src/tok/tokenize.h"

namespace tavrin::sentencetransformers {

using pipelines::pool;
using pipelines::pooling_options;
using pipelines::prompt_prefix;
using pipelines::PromptError;

namespace {

// Steps must come in window order, each once: step looks up the mask by k but appends its vector,
// so any other order would pair vectors with the wrong texts. The results are moved out at the
// end, so a job can be answered only once.
class SentenceJob : public pipelines::Job {
 public:
  SentenceJob(std::string_view text, const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
              pipelines::GuardedSession& s, const PoolingOptions& pooling)
      : Job(s), pooling_(pooling) {
    tok::TokenWindows tokenized = metrics::timed_tokenization(
        [&] { return tok::tokenize_string_long(text, tokenizer, input_names); });
    // The masks are set aside here because step needs them for pooling after the inputs have been
    // moved away.
    masks_.reserve(tokenized.encodings.size());
    for (auto& encoding : tokenized.encodings) masks_.push_back(std::move(encoding.attention_mask));
    result_.texts = std::move(tokenized.texts);
    result_.outputs.reserve(tokenized.inputs.size());
    pipelines::take_windows(*this, std::move(tokenized.inputs), input_names, tokenizer);
  }

  void step(std::size_t k, const ort::ArrayView<const float>& output) override {
    auto vector = pool(output, masks_[k], pooling_);
    // step returns nothing, so a refusal from pool has to leave as an exception.
    if (auto* refusal = std::get_if<InferenceError>(&vector)) throw std::move(*refusal);
    result_.outputs.push_back(std::move(std::get<std::vector<float>>(vector)));
  }

  SentenceVectors result() {
    // Needs at least one finished step, since front() of an empty list is undefined. The shape is
    // read before the vectors are moved out: 3 windows of 384 values give {3, 384}.
    result_.shape = {result_.outputs.size(), result_.outputs.front().size()};
    return std::move(result_);
  }

  pipelines::Reply answer(std::uint64_t took) override {
    SentenceVectors vectors = result();
    EncodeLongResponse response;
    response.texts = std::move(vectors.texts);
    response.outputs = std::move(vectors.outputs);
    response.shape = vectors.shape;
    response.took = took;
    return pipelines::json_reply(to_json(response));
  }

 private:
  PoolingOptions pooling_;
  std::vector<std::vector<std::uint32_t>> masks_;  // per window
  SentenceVectors result_;
};

pipelines::Prepared prepare_query(const SentenceQuery& query, const AppState& state) {
  // config.json was checked at start-up, so its pooling name is a known one.
  const auto pooling = pooling_options(state.model_config.pooling, state.model_config.normalize);
  const auto& config = state.model_config;
  const auto prefix = prompt_prefix(query.prompt_name, std::nullopt,
                                    config.prompts.value_or(std::map<std::string, std::string>{}),
                                    config.default_prompt_name);
  // A prompt error is answered with status 400 and no job. It is checked before the text, so it
  // wins over the demo page even when the text is missing.
  if (const auto* error = std::get_if<PromptError>(&prefix))
    return {pipelines::ApiError(error->message, 400).reply(), nullptr};
  std::optional<std::string> text = query.text;
  // An empty text stays empty, as a prefix would turn it into something to encode and prepare
  // would no longer give the demo page. Otherwise "query: " and "cats" become "query: cats", and
  // the prefix counts towards the windows' tokens.
  if (text && !text->empty()) text->insert(0, std::get<std::string>(prefix));
  return prepare(text, state.input_names, *state.tokenizer, state.session(),
                 std::holds_alternative<PoolingOptions>(pooling) ? std::get<PoolingOptions>(pooling)
                                                                 : PoolingOptions{});
}

}  // namespace

std::variant<SentenceVectors, InferenceError> infer_long(std::string_view text,
                                                         const std::vector<std::string>& input_names,
                                                         const tok::Tokenizer& tokenizer,
                                                         pipelines::GuardedSession& session,
                                                         const PoolingOptions& pooling) {
  // The lambda leaves building the job, and with it the tokenizing, to result_of.
  return engine::result_of([&] { return SentenceJob(text, input_names, tokenizer, session, pooling); });
}

pipelines::Prepared prepare(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session,
                            const PoolingOptions& pooling) {
  // A Prepared made here holds either a finished reply and a null job, or no reply and a job to
  // run.
  if (!text || text->empty()) return {pipelines::html_reply(demo_page()), nullptr};
  return {std::nullopt, std::make_unique<SentenceJob>(*text, input_names, tokenizer, session, pooling)};
}

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  // prepare is passed as a lambda so that what the tokenizer throws is raised inside
  // prepare_guarded. No pooling options are given, so the defaults apply.
  return engine::complete(pipelines::prepare_guarded([&] { return prepare(text, input_names, tokenizer, session); }));
}

pipelines::Pipeline descriptor() {
  pipelines::Pipeline p;
  p.flag = {"sentence-transformers",
            "Enable sentence-transformers",
            &TavrinConfig::is_sentence_transformers,
            "optimized",
            "sentence-transformers/all-MiniLM-L6-v2",
            "sentence-transformers"};
  // The route goes to prepare_query rather than prepare, since only the former reads the prompt
  // name and the model's pooling settings.
  p.routes.push_back(pipelines::both<SentenceQuery>("/sentence-transformers", "get_sentence_transformers",
                                                    "post_sentence_transformers", &prepare_query, true));
  return p;
}

// The keys are written by hand, so a new field must be put at its sorted place. Texts go through
// append_json_string because they may hold quotes or control characters that JSON needs escaped.
std::string to_json(const EncodeLongResponse& response) {
  std::string out = "{\"outputs\":";
  pipelines::append_rows(out, response.outputs);
  out += ",\"shape\":";
  pipelines::append_shape(out, response.shape);
  out += ",\"texts\":[";
  for (std::size_t i = 0; i < response.texts.size(); ++i) {
    // The comma comes before each item but the first, so an empty list gives [].
    if (i != 0) out += ',';
    pipelines::append_json_string(out, response.texts[i]);
  }
  out += "],\"took\":";
  pipelines::append_u64(out, response.took);
  out += '}';
  return out;
}

}  // namespace tavrin::sentencetransformers
