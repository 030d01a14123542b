#pragma once
// Pieces every pipeline shares between tokenization and the answer: the run
// inputs of a window and the lanes of an output.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "onnxruntime/src/tensor/ndarray.h"
#include "src/pipelines/error.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/metrics.h"
#include "src/pipelines/records.h"
#include "src/pipelines/reply.h"

namespace tavrin::pipelines {

// A window's arrays as [1, n] run inputs; moved, since a run takes them over.
std::vector<ort::Array<std::int64_t>> to_run_inputs(std::vector<std::vector<std::int64_t>>& arrays);

// Appends one row per vector along the last axis, in row-major order of the others.
void append_lanes(const ort::ArrayView<const float>& view, Rows& rows);

// The answer's text for a run the session refused: a sentence naming what the
// model takes and what this route gave it. The debug form goes to the log
// (warn), where it helps whoever serves the model rather than the caller.
std::string refused_run(const ort::OrtError& error, const ort::Session& session);

}  // namespace tavrin::pipelines
