/*
 * Reduces the token vectors of a model's first batch entry to one sentence vector. pooling_options
 * turns configuration values into the options that pool takes. pool checks the output's shape
 * before touching its data, combines the token vectors by the chosen mode, then optionally divides
 * by the Euclidean length. Token data is read through a strided view without copying the tensor,
 * and shape problems come back as an InferenceError value.
 */
#include "src/pipelines/pooling.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

namespace tavrin::pipelines {

namespace {

constexpr std::array<std::pair<std::string_view, Pooling>, 6> kNames = {{
    {"mean", Pooling::Mean},
    {"cls", Pooling::Cls},
    {"max", Pooling::Max},
    {"lasttoken", Pooling::LastToken},
    {"mean_sqrt_len_tokens", Pooling::MeanSqrtLen},
    {"weightedmean", Pooling::WeightedMean},
}};

// Token j's vector, element i, for any strides.
struct TokenReader {
  const float* base;
  // Strides count floats, not bytes, because they are added to a float pointer.
  std::ptrdiff_t token_stride;
  std::ptrdiff_t value_stride;
  const float* token(std::size_t j) const { return base + static_cast<std::ptrdiff_t>(j) * token_stride; }
  float at(const float* token, std::size_t i) const { return token[static_cast<std::ptrdiff_t>(i) * value_stride]; }
};

// sum += weight × token; the weight-1 loop is the one mean pooling has always used.
void add(std::vector<float>& sum, const TokenReader& reader, std::size_t j, float weight) {
  const float* token = reader.token(j);
  const std::size_t hidden = sum.size();
  if (weight == 1.0f) {
    // Adjacent values can be indexed directly, without a stride multiplication for each element;
    // the sums are the same as in the strided loop.
    if (reader.value_stride == 1) {
      for (std::size_t i = 0; i < hidden; ++i) sum[i] += token[i];
    } else {
      for (std::size_t i = 0; i < hidden; ++i) sum[i] += reader.at(token, i);
    }
  } else {
    for (std::size_t i = 0; i < hidden; ++i) sum[i] += weight * reader.at(token, i);
  }
}

// The caller sizes `out` beforehand; its size decides how many values are read.
void copy(std::vector<float>& out, const TokenReader& reader, std::size_t j) {
  const float* token = reader.token(j);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = reader.at(token, i);
}

}  // namespace

std::optional<Pooling> pooling_from_name(std::string_view name) {
  for (const auto& [text, mode] : kNames) {
    if (text == name) return mode;
  }
  return std::nullopt;
}

std::string_view pooling_name(Pooling pooling) {
  for (const auto& [text, mode] : kNames) {
    if (mode == pooling) return text;
  }
  // Reached only by a value that has no row in the table.
  return "mean";
}

std::variant<PoolingOptions, InferenceError> pooling_options(const std::optional<std::string>& pooling,
                                                             std::optional<bool> normalize) {
  PoolingOptions options;
  if (pooling) {
    const auto mode = pooling_from_name(*pooling);
    if (!mode) return InferenceError{"unknown pooling \"" + *pooling + "\""};
    options.mode = *mode;
  }
  options.normalize = normalize.value_or(true);
  return options;
}

std::variant<std::vector<float>, InferenceError> pool(const ort::ArrayView<const float>& out,
                                                      const std::vector<std::uint32_t>& mask,
                                                      const PoolingOptions& options) {
  // Must come first: the code below reads shape[1], shape[2] and strides()[2].
  if (out.ndim() < 3) {
    return InferenceError{"the model's first output has " + std::to_string(out.ndim()) +
                          " dimensions; sentence vectors need [batch, tokens, hidden]"};
  }
  const auto& shape = out.shape();
  // A mask longer than the token axis would read past the output. A shorter one is accepted, and
  // the token vectors beyond it are ignored by the modes that walk the mask.
  if (shape[0] == 0 || mask.size() > shape[1]) {
    return InferenceError{"the model's first output holds " + std::to_string(shape[0] == 0 ? 0 : shape[1]) +
                          " token vectors for a window of " + std::to_string(mask.size()) + " tokens"};
  }
  const std::size_t hidden = shape[2];
  const TokenReader reader{out.data(), out.strides()[1], out.strides()[2]};  // batch 0; further axes at 0

  // The zeros are the starting sum for the mean modes; the other modes overwrite them.
  std::vector<float> vector(hidden, 0.0f);
  switch (options.mode) {
    case Pooling::Mean:
    case Pooling::MeanSqrtLen: {
      std::size_t count = 0;
      for (std::size_t j = 0; j < mask.size(); ++j) {
        if (mask[j] == 0) continue;
        add(vector, reader, j, 1.0f);
        ++count;
      }
      const float n = static_cast<float>(count);
      // The count covers unmasked tokens only: with four of them, Mean divides by 4 and
      // MeanSqrtLen by 2. With none, 0 / 0 makes every element NaN.
      const float divisor = options.mode == Pooling::Mean ? n : std::sqrt(n);
      for (float& v : vector) v /= divisor;
      break;
    }
    case Pooling::WeightedMean: {
      // Weights are positions counted from 1, as sentence-transformers weighs them.
      float weights = 0.0f;
      for (std::size_t j = 0; j < mask.size(); ++j) {
        if (mask[j] == 0) continue;
        // Masked tokens still use up a position: mask {1, 0, 1} gives weights 1 and 3 and a
        // divisor of 4.
        const auto weight = static_cast<float>(j + 1);
        add(vector, reader, j, weight);
        weights += weight;
      }
      for (float& v : vector) v /= weights;
      break;
    }
    case Pooling::Max: {
      // Lets the first unmasked token replace the initial zeros; otherwise a dimension whose
      // values are all negative would come out as 0.
      bool any = false;
      for (std::size_t j = 0; j < mask.size(); ++j) {
        if (mask[j] == 0) continue;
        const float* token = reader.token(j);
        for (std::size_t i = 0; i < hidden; ++i) {
          const float value = reader.at(token, i);
          if (!any || value > vector[i]) vector[i] = value;
        }
        any = true;
      }
      // Without this an all-zero mask would return plain zeros, unlike the mean modes, whose
      // division already gives NaN.
      if (!any) vector.assign(hidden, std::numeric_limits<float>::quiet_NaN());
      break;
    }
    case Pooling::Cls:
      // An empty mask passes the earlier size check even when the token axis is empty, so token 0
      // has to be checked for here.
      if (shape[1] == 0) return InferenceError{"the model's first output holds no token vectors"};
      copy(vector, reader, 0);
      break;
    case Pooling::LastToken: {
      // mask.size() stands for "none found", since no valid index can equal it.
      std::size_t last = mask.size();
      // The test happens before the decrement, so the unsigned index runs from size - 1 down to 0
      // and an empty mask skips the loop. Mask {1, 1, 0} stops at 1.
      for (std::size_t j = mask.size(); j-- > 0;) {
        if (mask[j] != 0) {
          last = j;
          break;
        }
      }
      if (last == mask.size()) {
        vector.assign(hidden, std::numeric_limits<float>::quiet_NaN());
      } else {
        copy(vector, reader, last);
      }
      break;
    }
  }
  // {3, 4} has length 5 and becomes {0.6, 0.8}. Scaling cancels any common divisor, so Mean and
  // MeanSqrtLen then differ only by rounding.
  if (options.normalize) {
    float squares = 0.0f;
    for (float v : vector) squares += v * v;
    const float length = std::sqrt(squares);
    for (float& v : vector) v /= length;
  }
  return vector;
}

}  // namespace tavrin::pipelines
