#include "src/embeddings/embeddings.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "src/embeddings/page.h"
#include "src/pipelines/json_writer.h"
#include "src/tok/tokenize.h"

namespace tavrin::embeddings {

namespace {

// The window's arrays as [1, n] run inputs; moved, since the windows are ours.
std::vector<ort::Array<std::int64_t>> to_run_inputs(tok::InputArrays& arrays) {
  std::vector<ort::Array<std::int64_t>> out;
  out.reserve(arrays.size());
  for (auto& values : arrays) {
    const std::size_t n = values.size();
    out.emplace_back(std::vector<std::size_t>{1, n}, std::move(values));
  }
  return out;
}

// Appends one row per vector along the last axis, in row-major order of the others.
void append_lanes(const ort::ArrayView<const float>& view, pipelines::Rows& rows) {
  const std::size_t axis = view.ndim() - 1;
  const std::size_t width = view.shape()[axis];
  const std::size_t lanes = view.lane_count(axis);
  rows.reserve(rows.size() + lanes);
  if (view.is_standard_layout()) {
    const float* data = view.data();
    for (std::size_t k = 0; k < lanes; ++k) rows.emplace_back(data + k * width, data + (k + 1) * width);
    return;
  }
  for (std::size_t k = 0; k < lanes; ++k) rows.push_back(view.lane(axis, k).to_vector());
}

}  // namespace

std::variant<Embeddings, InferenceError> infer_long(std::string_view text,
                                                    const std::vector<std::string>& input_names,
                                                    const tok::Tokenizer& tokenizer,
                                                    pipelines::GuardedSession& session) {
  std::lock_guard lock(session.mutex);
  tok::TokenWindows windows = tok::tokenize_string_long(text, tokenizer, input_names);

  Embeddings result;
  for (auto& arrays : windows.inputs) {
    auto outputs = session.session.run(to_run_inputs(arrays));
    if (!outputs) return InferenceError{"inference failed: " + outputs.error().to_string()};
    if (outputs->empty()) return InferenceError{"the model gave no outputs"};
    append_lanes(outputs->front().view(), result.rows);
  }
  if (result.rows.empty()) return InferenceError{"the model's first output holds no vectors"};
  result.shape = {windows.inputs.size(), result.rows.front().size()};
  return result;
}

pipelines::Reply timed_inference(const std::optional<std::string>& text,
                                 const std::vector<std::string>& input_names,
                                 const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  if (!text || text->empty()) return pipelines::html_reply(demo_page());
  try {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = infer_long(*text, input_names, tokenizer, session);
    const auto end = std::chrono::steady_clock::now();
    if (auto* error = std::get_if<InferenceError>(&outcome)) return pipelines::error_reply(error->message);

    auto& embeddings = std::get<Embeddings>(outcome);
    pipelines::EncodeResponse response;
    response.text = *text;
    response.outputs = std::move(embeddings.rows);
    response.shape = embeddings.shape;
    response.took = pipelines::took_ms(start, end);
    return pipelines::json_reply(pipelines::to_json(response));
  } catch (const std::exception& e) {
    return pipelines::error_reply(std::string("inference failed: ") + e.what());
  }
}

}  // namespace tavrin::embeddings
