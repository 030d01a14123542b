/*
 * Checks softmax, lanes and indexing against values known in advance, along with the exceptions
 * for bad axes, indices and shapes. The ArrayView tests fill their buffers with 0, 1, 2 and so on,
 * so an element's value equals its offset and a wrong stride shows directly in the result.
 */
#include "onnxruntime/src/tensor/ndarray.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrin::ort {
namespace {

TEST(Softmax, RowOfZerosIsUniform) {
  Array<float> a({1, 3}, {0, 0, 0});
  auto p = softmax(a.view(), 1);
  for (float v : p.values()) EXPECT_FLOAT_EQ(v, 1.0f / 3.0f);
}

TEST(Softmax, LargeLogitsDoNotOverflow) {
  Array<float> a({1, 2}, {1000, 0});
  auto p = softmax(a.view(), 1);
  // Exact comparison works because exp(-1000) underflows to 0 in float, leaving 1 / 1 and 0 / 1.
  EXPECT_EQ(p.values(), (std::vector<float>{1, 0}));
}

TEST(Softmax, EachLaneOfATwoByThreeArray) {
  const std::vector<float> x = {1, 2, 3, -1, 0.5f, 4};
  Array<float> a({2, 3}, x);
  // Recomputes a row's softmax in double without the shift; the inputs reach only 4, so exp stays
  // small.
  auto expected = [&](std::size_t row, std::size_t col) {
    double sum = 0;
    for (std::size_t j = 0; j < 3; ++j) sum += std::exp(static_cast<double>(x[row * 3 + j]));
    return std::exp(static_cast<double>(x[row * 3 + col])) / sum;
  };
  auto p = softmax(a.view(), 1);
  EXPECT_EQ(p.shape(), (std::vector<std::size_t>{2, 3}));
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(p.view().at({r, c}), expected(r, c), 1e-6);
  }
  // Along axis 0 the lanes are strided columns.
  auto q = softmax(a.view(), 0);
  // Column c pairs x[c] with x[3 + c], one row further on: column 0 holds 1 and -1.
  for (std::size_t c = 0; c < 3; ++c) {
    const double e0 = std::exp(static_cast<double>(x[c]));
    const double e1 = std::exp(static_cast<double>(x[3 + c]));
    EXPECT_NEAR(q.view().at({0, c}), e0 / (e0 + e1), 1e-6);
    EXPECT_NEAR(q.view().at({1, c}), e1 / (e0 + e1), 1e-6);
  }
  EXPECT_THROW((void)softmax(a.view(), 2), std::out_of_range);
}

TEST(ArrayView, LanesAlongEachAxis) {
  std::vector<int> data(24);
  for (int i = 0; i < 24; ++i) data[static_cast<std::size_t>(i)] = i;
  ArrayView<const int> v(data.data(), {2, 3, 4});
  EXPECT_EQ(v.lane_count(2), 6u);
  EXPECT_EQ(v.lane(2, 0).to_vector(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(v.lane(2, 5).to_vector(), (std::vector<int>{20, 21, 22, 23}));
  EXPECT_EQ(v.lane_count(1), 8u);
  EXPECT_EQ(v.lane(1, 5).to_vector(), (std::vector<int>{13, 17, 21}));
  // Lane 7 splits into index 3 on the last axis and 1 on the middle one: 1*4 + 3 = 7, then 12
  // further is 19.
  EXPECT_EQ(v.lane(0, 7).to_vector(), (std::vector<int>{7, 19}));
  // A lane along the last axis has stride 1; one along axis 0 has stride 12.
  EXPECT_TRUE(v.lane(2, 1).is_standard_layout());
  EXPECT_FALSE(v.lane(0, 1).is_standard_layout());
  EXPECT_THROW((void)v.lane(2, 6), std::out_of_range);
}

TEST(ArrayView, IndexAxisAndBounds) {
  std::vector<int> data = {0, 1, 2, 3, 4, 5};
  ArrayView<const int> v(data.data(), {2, 3});
  EXPECT_EQ(v.index_axis(0, 1).to_vector(), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(v.index_axis(1, 2).to_vector(), (std::vector<int>{2, 5}));
  EXPECT_EQ(v.at({1, 2}), 5);
  EXPECT_THROW((void)v.at({2, 0}), std::out_of_range);
  EXPECT_THROW((void)v.at({0}), std::out_of_range);
  EXPECT_THROW((void)v.index_axis(2, 0), std::out_of_range);
}

TEST(Array, ShapeMustMatchData) {
  EXPECT_THROW(Array<float>({2, 2}, {1, 2, 3}), std::invalid_argument);
  Array<std::int64_t> zeros({1, 3});
  EXPECT_EQ(zeros.values(), (std::vector<std::int64_t>{0, 0, 0}));
}

}  // namespace
}  // namespace tavrin::ort
