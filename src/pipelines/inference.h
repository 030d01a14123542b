#pragma once
// Pieces every pipeline shares between tokenization and the answer: the run
// inputs of a window, the lanes of an output, and why no answer was built.

#include <cstdint>
#include <string>
#include <vector>

#include "onnxruntime/src/tensor/ndarray.h"
#include "src/pipelines/records.h"

namespace tavrin::pipelines {

// Why a pipeline could not build its answer; the pipeline entry answers it as a 500.
struct InferenceError {
  std::string message;
};

// A window's arrays as [1, n] run inputs; moved, since a run takes them over.
std::vector<ort::Array<std::int64_t>> to_run_inputs(std::vector<std::vector<std::int64_t>>& arrays);

// Appends one row per vector along the last axis, in row-major order of the others.
void append_lanes(const ort::ArrayView<const float>& view, Rows& rows);

}  // namespace tavrin::pipelines
