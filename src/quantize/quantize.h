#pragma once
// Dynamic int8 quantization of an ONNX model: constant float weights of
// MatMul/Gemm become 8-bit integers, activations are quantized at run time.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace onnx {
class ModelProto;
}

namespace tavrin::quantize {

class QuantizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How weights and activations are stored; every form quantizes activations at run time
// (one scale per tensor) and keeps them in float between layers.
enum class Form {
  // int8 weights in [-63, 63], uint8 activations: the runtime's u8s8 kernels. Seven bits keep
  // the pairwise 16-bit sums of CPUs without VNNI in range, so it is accurate on every CPU.
  S8Reduced,
  // uint8 weights with a zero point, uint8 activations: the u8u8 kernels, which never
  // saturate but take about a quarter more time than u8s8 on AVX2; VNNI's byte products
  // take uint8 x int8 only.
  U8U8,
  // int8 weights in [-127, 127], uint8 activations: the u8s8 kernels. CPUs without VNNI add
  // products in pairs into 16 bits, which these weights can saturate.
  S8,
  // QuantizeLinear/DequantizeLinear around a float MatMul, int8 activations (scaled by their
  // largest magnitude at run time) and int8 weights in [-127, 127]. The runtime turns the
  // activations into uint8 for its u8s8 kernels, so it saturates as S8 does.
  QdqS8S8,
};

// The names used by --form and recorded in the model's metadata (src/lib/cpu_features.h).
std::string_view form_name(Form form);
std::optional<Form> parse_form(std::string_view name);

// The defaults were chosen by src/quantize/compare.py (see the README's "Int8 models").
struct Options {
  Form form = Form::S8Reduced;
  // One scale (and zero point) per output column instead of one per matrix: trained models
  // have outlier weights, and one scale sized for them leaves the others only a few steps.
  bool per_channel = true;
  // Node names left in float.
  std::vector<std::string> exclude;
};

struct Report {
  std::size_t quantized = 0;  // MatMul/Gemm nodes rewritten
  std::size_t kept = 0;       // MatMul/Gemm nodes left in float
};

// Rewrites `model` in place; its weights must be inside it (no external data). The form is
// recorded in the model's metadata_props under int8_form::kKey.
Report quantize_model(onnx::ModelProto& model, const Options& options);

// Reads `input` (and any external data files beside it), quantizes, writes `output`
// as one file. Throws QuantizeError on bad input.
Report quantize_file(const std::filesystem::path& input, const std::filesystem::path& output, const Options& options);

}  // namespace tavrin::quantize
