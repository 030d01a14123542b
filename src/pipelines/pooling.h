#pragma once
// How a model's token vectors become one sentence vector: the pooling modes
// sentence-transformers exports name in 1_Pooling/config.json, then an
// optional scaling to unit length (its Normalize module).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "onnxruntime/src/tensor/ndarray.h"
#include "src/pipelines/inference.h"

namespace tavrin::pipelines {

enum class Pooling { Mean, Cls, Max, LastToken, MeanSqrtLen, WeightedMean };

// The names config.json uses ("mean", "cls", "max", "lasttoken",
// "mean_sqrt_len_tokens", "weightedmean"), as sentence-transformers spells them.
std::optional<Pooling> pooling_from_name(std::string_view name);
std::string_view pooling_name(Pooling pooling);

struct PoolingOptions {
  Pooling mode = Pooling::Mean;
  bool normalize = true;
};

// The options a model's configuration asks for: absent keys give mean and
// unit length. An unknown name is an error naming it (config reading refuses
// such files first, so a server never meets one).
std::variant<PoolingOptions, pipelines::InferenceError> pooling_options(const std::optional<std::string>& pooling,
                                                                        std::optional<bool> normalize);

// One sentence vector from output[0, :, :] (read in place, any strides) over the
// window's attention mask. Tokens with mask 0 are left out of every mode; cls
// takes token 0, lasttoken the last token whose mask is 1 (padding may follow
// it). Mean with normalize sums in token order, then divides. No epsilon: an all-zero mask
// or a zero vector gives non-finite values. Fewer than three dimensions, or
// fewer token vectors than mask values, is an error.
std::variant<std::vector<float>, pipelines::InferenceError> pool(const ort::ArrayView<const float>& output,
                                                                 const std::vector<std::uint32_t>& mask,
                                                                 const PoolingOptions& options);

}  // namespace tavrin::pipelines
