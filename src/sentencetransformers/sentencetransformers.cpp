/*
 * Turns a text into one pooled vector per token window and offers that as a route. A request goes
 * through `prepare_query`, which picks the prompt and the pooling, then `prepare`, which answers
 * the demo page or builds a `SentenceJob`. The job tokenizes in its constructor, pools one
 * window's output in each `step`, and packs the collected vectors in `result` or `answer`.
 * `infer_long` and `timed_inference` use the same job without the route. The attention masks saved
 * at construction tie the two halves together: `step` k needs mask k.
 */
#include "src/sentencetransformers/sentencetransformers.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/sentencetransformers/page.h"
#include "src/sentencetransformers/prompts.h"
#include "src/tok/tokenize.h"

namespace tavrin::sentencetransformers {

std::variant<std::vector<float>, InferenceError> mean_pool(const ort::ArrayView<const float>& out,
                                                           const std::vector<std::uint32_t>& mask) {
  if (out.ndim() < 3) {
    return InferenceError{"the model's first output has " + std::to_string(out.ndim()) +
                          " dimensions; sentence vectors need [batch, tokens, hidden]"};
  }
  const auto& shape = out.shape();
  // Batch 0 is what gets read, so it has to exist, and a mask longer than the token axis would
  // index past it. A shorter mask is accepted: the loop then reads only the first mask.size()
  // tokens.
  if (shape[0] == 0 || mask.size() > shape[1]) {
    return InferenceError{"the model's first output holds " + std::to_string(shape[0] == 0 ? 0 : shape[1]) +
                          " token vectors for a window of " + std::to_string(mask.size()) + " tokens"};
  }
  const std::size_t hidden = shape[2];
  // Strides count floats, not bytes, and a transposed output can be read through them without a
  // copy. With shape [1, 3, 2] and strides {6, 1, 3}, token 2 starts at element 2 and its second
  // value is at element 5.
  const std::ptrdiff_t token_stride = out.strides()[1];
  const std::ptrdiff_t value_stride = out.strides()[2];
  const float* base = out.data();  // batch 0; any further axes at index 0

  std::vector<float> sum(hidden, 0.0f);
  std::size_t count = 0;
  for (std::size_t j = 0; j < mask.size(); ++j) {
    if (mask[j] == 0) continue;
    const float* token = base + static_cast<std::ptrdiff_t>(j) * token_stride;
    if (value_stride == 1) {
      for (std::size_t i = 0; i < hidden; ++i) sum[i] += token[i];
    } else {
      for (std::size_t i = 0; i < hidden; ++i) sum[i] += token[static_cast<std::ptrdiff_t>(i) * value_stride];
    }
    ++count;
  }
  // Only unmasked tokens are counted. Tokens (3, 4) and (9, 12) sum to (12, 16); with n = 2 the
  // mean is (6, 8), squares is 100, length is 10 and the vector is (0.6, 0.8).
  const float n = static_cast<float>(count);
  float squares = 0.0f;
  for (float& v : sum) {
    v /= n;
    squares += v * v;
  }
  const float length = std::sqrt(squares);
  for (float& v : sum) v /= length;
  return sum;
}

namespace {

class SentenceJob : public pipelines::Job {
 public:
  SentenceJob(std::string_view text, const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
              pipelines::GuardedSession& s, const PoolingOptions& pooling)
      : Job(s), pooling_(pooling) {
    tok::TokenWindows tokenized = metrics::timed_tokenization(
        [&] { return tok::tokenize_string_long(text, tokenizer, input_names); });
    // The masks are moved out of the encodings in window order, since `step` looks them up by
    // window index.
    masks_.reserve(tokenized.encodings.size());
    for (auto& encoding : tokenized.encodings) masks_.push_back(std::move(encoding.attention_mask));
    result_.texts = std::move(tokenized.texts);
    result_.outputs.reserve(tokenized.inputs.size());
    pipelines::take_windows(*this, std::move(tokenized.inputs), input_names, tokenizer);
  }

  void step(std::size_t k, const ort::ArrayView<const float>& output) override {
    auto vector = pool(output, masks_[k], pooling_);
    // `step` has no return value, so a refusal from pooling leaves it as an exception, and no
    // vector is added for that window.
    if (auto* refusal = std::get_if<InferenceError>(&vector)) throw std::move(*refusal);
    result_.outputs.push_back(std::move(std::get<std::vector<float>>(vector)));
  }

  // Moves the collected vectors out, so a job gives its result once, after its last `step`.
  SentenceVectors result() {
    result_.shape = {result_.outputs.size(), result_.outputs.front().size()};
    return std::move(result_);
  }

  pipelines::Reply answer(std::uint64_t took) override {
    SentenceVectors vectors = result();
    pipelines::EncodeLongResponse response;
    response.texts = std::move(vectors.texts);
    response.outputs = std::move(vectors.outputs);
    response.shape = vectors.shape;
    response.took = took;
    return pipelines::json_reply(pipelines::to_json(response));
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
  // An unknown prompt name is answered 400 before the text is looked at, so it is refused even
  // when the text is missing.
  if (const auto* error = std::get_if<PromptError>(&prefix))
    return {pipelines::ApiError(error->message, 400).reply(), nullptr};
  std::optional<std::string> text = query.text;
  // An empty text stays empty: with a prefix in front, `prepare` would run the model on the prompt
  // alone instead of giving the demo page. The prefixed copy is local, which works because
  // `SentenceJob` uses the text only in its constructor and keeps no view of it.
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
  // The job is built inside the callable, so tokenization errors arise within `result_of` too.
  return pipelines::result_of([&] { return SentenceJob(text, input_names, tokenizer, session, pooling); });
}

pipelines::Prepared prepare(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session,
                            const PoolingOptions& pooling) {
  // Exactly one half of the pair is set: a finished reply without a job, or a job without a reply.
  if (!text || text->empty()) return {pipelines::html_reply(demo_page()), nullptr};
  return {std::nullopt, std::make_unique<SentenceJob>(*text, input_names, tokenizer, session, pooling)};
}

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  return pipelines::complete(
      pipelines::prepare_guarded([&] { return prepare(text, input_names, tokenizer, session); }));
}

pipelines::Pipeline descriptor() {
  pipelines::Pipeline p;
  p.flag = {"sentence-transformers",
            "Enable sentence-transformers",
            &TavrinConfig::is_sentence_transformers,
            "optimized",
            "sentence-transformers/all-MiniLM-L6-v2",
            "sentence-transformers"};
  p.routes.push_back(pipelines::both<SentenceQuery>("/sentence-transformers", "get_sentence_transformers",
                                                    "post_sentence_transformers", &prepare_query, true));
  return p;
}

}  // namespace tavrin::sentencetransformers
