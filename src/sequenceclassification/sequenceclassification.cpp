#include "src/sequenceclassification/sequenceclassification.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>

#include "src/pipelines/json_writer.h"
#include "src/pipelines/metrics.h"
#include "src/sequenceclassification/page.h"
#include "src/tok/tokenize.h"

namespace tavrin::sequenceclassification {

using pipelines::append_lanes;

namespace {

float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// One row per vector along the last axis, each value mapped as it is copied.
void append_logistic_lanes(const ort::ArrayView<const float>& view, pipelines::Rows& rows) {
  const std::size_t axis = view.ndim() - 1;
  const std::size_t lanes = view.lane_count(axis);
  rows.reserve(rows.size() + lanes);
  for (std::size_t k = 0; k < lanes; ++k) {
    const ort::ArrayView<const float> lane = view.lane(axis, k);
    const std::size_t n = lane.shape()[0];
    const std::ptrdiff_t stride = lane.strides()[0];
    const float* src = lane.data();
    std::vector<float> row(n);
    for (std::size_t i = 0; i < n; ++i) row[i] = logistic(src[static_cast<std::ptrdiff_t>(i) * stride]);
    rows.push_back(std::move(row));
  }
}

// 5000 -> "5,000", so a large count reads at a glance.
std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::variant<Logits, InferenceError> finish(Logits logits, std::size_t windows) {
  if (logits.rows.empty()) return InferenceError{"the model's first output holds no vectors"};
  logits.shape = {windows, logits.rows.front().size()};
  return logits;
}

}  // namespace

std::variant<Logits, InferenceError> infer_long(std::string_view text, const std::vector<std::string>& input_names,
                                                const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  const auto lock = metrics::lock_timed(session.mutex);
  tok::TokenWindows windows = metrics::timed_tokenization(
      [&] { return tok::tokenize_string_long(text, tokenizer, input_names); });

  Logits result{};  // shape is set by finish()
  if (auto error = pipelines::for_each_window(session, windows.inputs, [&](std::size_t, const auto& view) {
        if (view.ndim() < 2) {
          return std::optional(InferenceError{"the model's first output has " + std::to_string(view.ndim()) +
                                                " dimensions; class probabilities need [batch, classes]"});
        }
        // The adapter's softmax subtracts each lane's maximum, so large logits cannot overflow.
        const ort::Array<float> probabilities = ort::softmax(view, 1);
        append_lanes(probabilities.view(), result.rows);
        return std::optional<InferenceError>();
      })) {
    return *std::move(error);
  }
  return finish(std::move(result), windows.inputs.size());
}

std::variant<Logits, InferenceError> infer_pair(std::string_view text, std::string_view document,
                                                const std::vector<std::string>& input_names,
                                                const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session) {
  const auto lock = metrics::lock_timed(session.mutex);
  tok::TokenWindows windows = metrics::timed_tokenization(
      [&] { return tok::tokenize_pair_long(text, document, tokenizer, input_names); });

  Logits result{};  // shape is set by finish()
  if (auto error = pipelines::for_each_window(session, windows.inputs, [&](std::size_t, const auto& view) {
        if (view.ndim() < 1) return std::optional(InferenceError{"the model's first output is a scalar"});
        append_logistic_lanes(view, result.rows);
        return std::optional<InferenceError>();
      })) {
    return *std::move(error);
  }
  return finish(std::move(result), windows.inputs.size());
}

pipelines::Reply timed_inference(const std::optional<std::string>& text, const std::optional<std::string>& document,
                                 const std::vector<std::string>& input_names, const tok::Tokenizer& tokenizer,
                                 pipelines::GuardedSession& session) {
  const auto start = std::chrono::steady_clock::now();
  const std::string_view query = text ? std::string_view(*text) : std::string_view();
  const std::string_view doc = document ? std::string_view(*document) : std::string_view();
  if (query.empty()) return pipelines::html_reply(demo_page());
  try {
    auto outcome = doc.empty() ? infer_long(query, input_names, tokenizer, session)
                               : infer_pair(query, doc, input_names, tokenizer, session);
    const auto end = std::chrono::steady_clock::now();
    if (auto* error = std::get_if<InferenceError>(&outcome)) return pipelines::error_reply(error->message);

    auto& logits = std::get<Logits>(outcome);
    pipelines::EncodeLogitsResponse response;
    response.text = *text;
    response.logits = std::move(logits.rows);
    response.shape = logits.shape;
    response.took = pipelines::took_ms(start, end);
    return pipelines::json_reply(pipelines::to_json(response));
  } catch (const tok::TooManyWindows& e) {
    return pipelines::Reply{413, "text/plain; charset=utf-8",
                            "Sorry! The text and document together make " + with_thousands(e.windows()) +
                                " windows; at most " + std::to_string(e.limit()) + " are allowed."};
  } catch (const std::exception& e) {
    return pipelines::error_reply(std::string("inference failed: ") + e.what());
  }
}

}  // namespace tavrin::sequenceclassification
