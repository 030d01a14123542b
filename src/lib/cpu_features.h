#pragma once
// What the processor offers for int8 matrix products, and whether the form an int8
// model was written in can lose accuracy on it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct CpuFeatures {
  bool avx2 = false;
  bool avx512_vnni = false;
  bool avx_vnni = false;
  bool amx_int8 = false;
  // Sums uint8 × int8 products straight into 32 bits; without it the runtime's u8s8
  // kernels add products in pairs into 16 bits, which full-range weights can overflow.
  bool vnni() const { return avx512_vnni || avx_vnni || amx_int8; }
  bool operator==(const CpuFeatures&) const = default;
};

// cpuid, counting only what the operating system has enabled.
CpuFeatures detect_cpu_features();
// A comma-separated list of "avx2", "avx512_vnni", "avx_vnni", "amx_int8" (empty: none of them);
// nullopt when it names anything else.
std::optional<CpuFeatures> parse_cpu_features(std::string_view list);
// This machine's features; TAVRIN_CPU_FEATURES, when set to a list parse_cpu_features takes,
// stands in for the processor (tests fake a CPU with it).
CpuFeatures cpu_features();
std::string to_string(const CpuFeatures& features);

// The forms tavrin-quantize writes, recorded in the model's metadata under kKey.
namespace int8_form {
inline constexpr std::string_view kKey = "tavrin_quantization";
inline constexpr std::string_view kU8U8 = "u8u8";          // uint8 weights with a zero point
inline constexpr std::string_view kS8Reduced = "s8-7bit";  // int8 weights in [-63, 63]
inline constexpr std::string_view kS8 = "s8";              // int8 weights in [-127, 127]
inline constexpr std::string_view kQdqS8S8 = "qdq-s8s8";   // QuantizeLinear/DequantizeLinear, int8 both sides

// Whether a model in `form` (several forms joined by '+' when a model was quantized in
// parts) can saturate on `cpu`: full-range int8 weights on a CPU without VNNI.
bool can_saturate(std::string_view form, const CpuFeatures& cpu);
}  // namespace int8_form

// The start-up warning for a model whose metadata is `metadata` on `cpu`; empty when none is due.
std::string int8_form_warning(const std::map<std::string, std::string>& metadata, const CpuFeatures& cpu);

}  // namespace tavrin
