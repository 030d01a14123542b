/*
 * Moves a window's token arrays into run inputs, copies the float vectors of an output into rows
 * that outlive it, and words a refused run for both the log and the client.
 */
#include "src/pipelines/inference.h"

#include <algorithm>
#include <utility>

#include "onnxruntime/src/log.h"

namespace tavrin::pipelines {

std::vector<ort::Array<std::int64_t>> to_run_inputs(std::vector<std::vector<std::int64_t>>& arrays) {
  std::vector<ort::Array<std::int64_t>> out;
  out.reserve(arrays.size());
  for (auto& values : arrays) {
    // Read before the move below, which leaves `values` without its contents.
    const std::size_t n = values.size();
    out.emplace_back(std::vector<std::size_t>{1, n}, std::move(values));
  }
  return out;
}

void append_lanes(const ort::ArrayView<const float>& view, Rows& rows) {
  const std::size_t axis = view.ndim() - 1;
  const std::size_t width = view.shape()[axis];
  // One lane per vector: a [1, 8, 384] view has width 384 and 8 lanes. The view needs at least one
  // axis.
  const std::size_t lanes = view.lane_count(axis);
  // Geometric growth: reserving exactly per window would move every row so far, once per window.
  if (rows.capacity() < rows.size() + lanes) rows.reserve(std::max(rows.size() + lanes, 2 * rows.capacity()));
  // In standard layout the lanes lie back to back, so row k starts at k * width; any other layout
  // is gathered lane by lane.
  if (view.is_standard_layout()) {
    const float* data = view.data();
    for (std::size_t k = 0; k < lanes; ++k) rows.emplace_back(data + k * width, data + (k + 1) * width);
    return;
  }
  for (std::size_t k = 0; k < lanes; ++k) rows.push_back(view.lane(axis, k).to_vector());
}

std::string refused_run(const ort::OrtError& error, const ort::Session& session) {
  ort::log(spdlog::level::warn, "tavrin::inference", "inference failed: " + error.to_string());
  std::vector<std::string> names;
  for (const auto& input : session.inputs()) names.push_back(input.name);
  return error.explain(names, "this route");
}

}  // namespace tavrin::pipelines
