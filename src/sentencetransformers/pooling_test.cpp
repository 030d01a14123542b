/*
 * Checks the pooling modes against values worked out by hand, along with their names, defaults and
 * refusals. Most cases go through the pooled helper, which views one small shared buffer and lets
 * the mask and mode vary. The strided and refused cases build their own views and call pool
 * directly.
 */
#include "src/pipelines/pooling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tavrin::pipelines {
namespace {

// [1, 4, 2] token vectors; the last position is padding with values that would show.
const std::vector<float> kTokens = {1, 2, 3, -4, 5, 6, 100, 100};
const std::vector<std::uint32_t> kMask = {1, 1, 1, 0};

// Only for input that pool accepts: on a refusal the expectation fails and std::get then throws.
std::vector<float> pooled(Pooling mode, bool normalize, const std::vector<std::uint32_t>& mask = kMask) {
  ort::ArrayView<const float> view(kTokens.data(), {1, 4, 2});
  auto result = pool(view, mask, {mode, normalize});
  EXPECT_TRUE(std::holds_alternative<std::vector<float>>(result));
  return std::get<std::vector<float>>(result);
}

TEST(Pooling, EachModeOverTheMaskedTokens) {
  // The mask keeps (1, 2), (3, -4) and (5, 6), which sum to (9, 4). Mean divides that by 3 and
  // MeanSqrtLen by the root of 3; WeightedMean gives 22/6 and 12/6. Max is taken per hidden value,
  // not per token.
  const struct {
    Pooling mode;
    std::vector<float> expected;
  } cases[] = {
      {Pooling::Mean, {3, 4.0f / 3}},
      {Pooling::Cls, {1, 2}},
      {Pooling::Max, {5, 6}},
      {Pooling::LastToken, {5, 6}},
      {Pooling::MeanSqrtLen, {9 / std::sqrt(3.0f), 4 / std::sqrt(3.0f)}},
      // positions weigh 1, 2, 3
      {Pooling::WeightedMean, {(1 + 6 + 15) / 6.0f, (2 - 8 + 18) / 6.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(pooling_name(c.mode)));
    const auto raw = pooled(c.mode, false);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_FLOAT_EQ(raw[0], c.expected[0]);
    EXPECT_FLOAT_EQ(raw[1], c.expected[1]);
    const auto unit = pooled(c.mode, true);
    EXPECT_NEAR(std::hypot(unit[0], unit[1]), 1.0, 1e-6);
    // Unit length alone would also hold for a wrong direction; the ratio shows that both values
    // were scaled alike.
    EXPECT_FLOAT_EQ(unit[0] / unit[1], raw[0] / raw[1]);
    EXPECT_EQ(pooling_from_name(pooling_name(c.mode)), c.mode);
  }
}

TEST(Pooling, LastTokenIsTheLastUnmaskedOneWhereverPaddingIs) {
  EXPECT_EQ(pooled(Pooling::LastToken, false, {0, 1, 0, 0}), (std::vector<float>{3, -4}));  // left and right padding
  EXPECT_EQ(pooled(Pooling::LastToken, false, {1, 1}), (std::vector<float>{3, -4}));        // a shorter window
  // With no token left to pool the result is NaN, not a refusal.
  EXPECT_TRUE(std::isnan(pooled(Pooling::LastToken, false, {0, 0, 0, 0})[0]));
  EXPECT_TRUE(std::isnan(pooled(Pooling::Max, false, {0, 0, 0, 0})[0]));
}

TEST(Pooling, MeanWithNormalizeIsTheMeanPoolOfBeforeBitForBit) {
  // A strided view (hidden values two apart) of a larger, irregular buffer.
  std::vector<float> buffer(std::size_t{2} * 7 * 2 * 5);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::sin(static_cast<float>(i) * 0.37f) * 3.1f;
  // Token j, hidden value i sits at j * 20 + i * 2, so the last one read is 128 of the buffer's
  // 140 values.
  ort::ArrayView<const float> view(buffer.data(), {1, 7, 5}, {140, 20, 2});
  const std::vector<std::uint32_t> mask = {1, 1, 1, 1, 1, 0, 0};
  // The mean pool the sentence-transformers route had before the modes, step for step:
  // the masked tokens' sum in token order, divided by their count, then by its length.
  std::vector<float> before(5, 0.0f);
  for (std::size_t j = 0; j < 5; ++j) {
    // Float addition depends on its order, and the comparison below is exact, so the tokens must
    // be added one after another from the first.
    for (std::size_t i = 0; i < 5; ++i) before[i] += view.data()[j * 20 + i * 2];
  }
  float squares = 0.0f;
  for (float& v : before) {
    v /= 5.0f;
    squares += v * v;
  }
  const float length = std::sqrt(squares);
  for (float& v : before) v /= length;
  // Empty options stand for Mean with normalize, as the defaults checked in the last test show.
  const auto now = std::get<std::vector<float>>(pool(view, mask, {}));
  EXPECT_EQ(now, before);
}

TEST(Pooling, RefusesWhatCannotBePooled) {
  // Two dimensions lack the batch axis, so pool refuses the view.
  ort::ArrayView<const float> flat(kTokens.data(), {4, 2});
  EXPECT_TRUE(std::holds_alternative<pipelines::InferenceError>(pool(flat, kMask, {})));
  ort::ArrayView<const float> view(kTokens.data(), {1, 4, 2});
  // Five mask entries for four positions are refused, though a mask shorter than the output is
  // accepted.
  EXPECT_TRUE(std::holds_alternative<pipelines::InferenceError>(pool(view, {1, 1, 1, 1, 1}, {})));
  EXPECT_FALSE(pooling_from_name("average"));
  auto options = pooling_options(std::string("average"), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<pipelines::InferenceError>(options));
  // The message has to name the rejected mode.
  EXPECT_NE(std::get<pipelines::InferenceError>(options).message.find("average"), std::string::npos);
  auto defaults = std::get<PoolingOptions>(pooling_options(std::nullopt, std::nullopt));
  EXPECT_EQ(defaults.mode, Pooling::Mean);
  EXPECT_TRUE(defaults.normalize);
}

}  // namespace
}  // namespace tavrin::pipelines
