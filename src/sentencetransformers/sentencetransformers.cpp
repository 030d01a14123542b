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
#include "src/tok/tokenize.h"

namespace tavrin::sentencetransformers {


std::variant<std::vector<float>, InferenceError> mean_pool(const ort::ArrayView<const float>& out,
                                                           const std::vector<std::uint32_t>& mask) {
  if (out.ndim() < 3) {
    return InferenceError{"the model's first output has " + std::to_string(out.ndim()) +
                          " dimensions; sentence vectors need [batch, tokens, hidden]"};
  }
  const auto& shape = out.shape();
  if (shape[0] == 0 || mask.size() > shape[1]) {
    return InferenceError{"the model's first output holds " + std::to_string(shape[0] == 0 ? 0 : shape[1]) +
                          " token vectors for a window of " + std::to_string(mask.size()) + " tokens"};
  }
  const std::size_t hidden = shape[2];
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

std::variant<SentenceVectors, InferenceError> infer_long(std::string_view text,
                                                         const std::vector<std::string>& input_names,
                                                         const tok::Tokenizer& tokenizer,
                                                         pipelines::GuardedSession& session) {
  const auto lock = metrics::lock_timed(session.mutex);
  tok::TokenWindows windows = metrics::timed_tokenization(
      [&] { return tok::tokenize_string_long(text, tokenizer, input_names); });

  SentenceVectors result;
  result.outputs.reserve(windows.inputs.size());
  if (auto error = pipelines::for_each_window(session, windows.inputs, [&](std::size_t k, const auto& view) {
        auto vector = mean_pool(view, windows.encodings[k].attention_mask);
        if (auto* refusal = std::get_if<InferenceError>(&vector)) return std::optional<InferenceError>(std::move(*refusal));
        result.outputs.push_back(std::move(std::get<std::vector<float>>(vector)));
        return std::optional<InferenceError>();
      })) {
    return *std::move(error);
  }
  result.texts = std::move(windows.texts);
  result.shape = {result.outputs.size(), result.outputs.front().size()};
  return result;
}

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  if (!text || text->empty()) return pipelines::html_reply(demo_page());
  return pipelines::timed_reply([&] { return infer_long(*text, input_names, tokenizer, session); },
                                [](SentenceVectors& vectors, std::uint64_t took) {
                                  pipelines::EncodeLongResponse response;
                                  response.texts = std::move(vectors.texts);
                                  response.outputs = std::move(vectors.outputs);
                                  response.shape = vectors.shape;
                                  response.took = took;
                                  return pipelines::json_reply(pipelines::to_json(response));
                                });
}

}  // namespace tavrin::sentencetransformers
