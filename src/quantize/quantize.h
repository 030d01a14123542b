#pragma once
// Dynamic int8 quantization of an ONNX model: constant float weights of
// MatMul/Gemm become int8, activations are quantized at run time.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace onnx {
class ModelProto;
}

namespace tavrin::quantize {

class QuantizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  // One scale per output column instead of one per weight.
  bool per_channel = false;
  // 7-bit weights ([-63, 63]): x86 CPUs without VNNI multiply uint8 by int8 in
  // pairs summed into int16, which can saturate with full-range weights.
  bool reduce_range = false;
  // Node names left in float.
  std::vector<std::string> exclude;
};

struct Report {
  std::size_t quantized = 0;  // MatMul/Gemm nodes rewritten
  std::size_t kept = 0;       // MatMul/Gemm nodes left in float
};

// Rewrites `model` in place; its weights must be inside it (no external data).
Report quantize_model(onnx::ModelProto& model, const Options& options);

// Reads `input` (and any external data files beside it), quantizes, writes `output`
// as one file. Throws QuantizeError on bad input.
Report quantize_file(const std::filesystem::path& input, const std::filesystem::path& output, const Options& options);

}  // namespace tavrin::quantize
