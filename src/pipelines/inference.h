#pragma once
// Pieces every pipeline shares between tokenization and the answer: the run
// inputs of a window, the lanes of an output, and why no answer was built.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "onnxruntime/src/tensor/ndarray.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/metrics.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"

namespace tavrin::pipelines {

// Why a pipeline could not build its answer; the pipeline entry answers it as a 500.
struct InferenceError {
  std::string message;
};

// A window's arrays as [1, n] run inputs; moved, since a run takes them over.
std::vector<ort::Array<std::int64_t>> to_run_inputs(std::vector<std::vector<std::int64_t>>& arrays);

// Appends one row per vector along the last axis, in row-major order of the others.
void append_lanes(const ort::ArrayView<const float>& view, Rows& rows);

// Runs every window's arrays in order (each run timed) and hands the first
// output of window k to `step(k, view)`, which returns an InferenceError to
// stop. A failed run or one without outputs stops with its own error.
template <class Step>
std::optional<InferenceError> for_each_window(GuardedSession& session,
                                              std::vector<std::vector<std::vector<std::int64_t>>>& windows,
                                              Step&& step) {
  for (std::size_t k = 0; k < windows.size(); ++k) {
    auto outputs = metrics::timed_run([&] { return session.session.run(to_run_inputs(windows[k])); });
    if (!outputs) return InferenceError{"inference failed: " + outputs.error().to_string()};
    if (outputs->empty()) return InferenceError{"the model gave no outputs"};
    if (std::optional<InferenceError> error = step(k, outputs->front().view())) return error;
  }
  return std::nullopt;
}

// Times `infer` (a variant of its result and InferenceError) and answers with
// `answer(result, took)`; an InferenceError or an exception becomes the 500.
template <class Infer, class Answer>
Reply timed_reply(Infer&& infer, Answer&& answer) {
  try {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = infer();
    const auto end = std::chrono::steady_clock::now();
    if (auto* error = std::get_if<InferenceError>(&outcome)) return error_reply(error->message);
    return answer(std::get<0>(outcome), took_ms(start, end));
  } catch (const std::exception& e) {
    return error_reply(std::string("inference failed: ") + e.what());
  }
}

}  // namespace tavrin::pipelines
