/*
 * Walks the input and a dense output of the same shape by the same lane number, turning each lane
 * of scores into shares of its sum, so strided lanes need no copy first.
 */
#include "onnxruntime/src/tensor/ndarray.h"

#include <algorithm>
#include <cmath>

namespace tavrin::ort {

Array<float> softmax(const ArrayView<const float>& input, std::size_t axis) {
  const std::size_t lanes = input.lane_count(axis);
  Array<float> out(input.shape());
  ArrayView<float> out_view = out.view();
  for (std::size_t k = 0; k < lanes; ++k) {
    const ArrayView<const float> in_lane = input.lane(axis, k);
    const ArrayView<float> out_lane = out_view.lane(axis, k);
    const std::size_t n = in_lane.shape()[0];
    const std::ptrdiff_t si = in_lane.strides()[0];
    const std::ptrdiff_t so = out_lane.strides()[0];
    const float* src = in_lane.data();
    float* dst = out_lane.data();
    float max = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) max = std::max(max, src[static_cast<std::ptrdiff_t>(i) * si]);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      // With finite input the largest exponent is 0, so sum is at least 1: {1000, 0} gives terms 1
      // and 0.
      const float e = std::exp(src[static_cast<std::ptrdiff_t>(i) * si] - max);
      dst[static_cast<std::ptrdiff_t>(i) * so] = e;
      sum += e;
    }
    for (std::size_t i = 0; i < n; ++i) dst[static_cast<std::ptrdiff_t>(i) * so] /= sum;
  }
  return out;
}

}  // namespace tavrin::ort
