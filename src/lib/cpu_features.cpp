/*
 * Finds out which int8 instructions can be used and warns when a model's int8 form can lose
 * accuracy without them. cpu_features takes the list in the environment variable if it can be
 * parsed, and asks the processor otherwise. int8_form_warning looks up the form in the model's
 * metadata and hands it to saturating_part, which can_saturate uses too, so the two cannot
 * disagree.
 */
#include "src/lib/cpu_features.h"

#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tavrin {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// xgetbv is an illegal instruction unless the operating system has turned on XSAVE, so the caller
// must check the OSXSAVE bit first. The result comes in two 32-bit halves.
std::uint64_t enabled_state() {
  std::uint32_t lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}
#endif

}  // namespace

CpuFeatures detect_cpu_features() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 27)) == 0) return f;  // no OSXSAVE
  const std::uint64_t xcr0 = enabled_state();
  // A feature counts only if the system also saves its registers on a task switch, so every bit of
  // a mask must be set; testing for any one bit would accept partial support.
  const bool ymm = (xcr0 & 0x6) == 0x6;
  const bool zmm = ymm && (xcr0 & 0xe0) == 0xe0;
  const bool tiles = (xcr0 & 0x60000) == 0x60000;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
  const unsigned max_subleaf = a;
  f.avx2 = ymm && (b & (1u << 5)) != 0;
  f.avx512_vnni = zmm && (b & (1u << 16)) != 0 && (c & (1u << 11)) != 0;
  f.amx_int8 = tiles && (d & (1u << 24)) != 0 && (d & (1u << 25)) != 0;
  // Subleaf 0 reports the highest subleaf in eax. Subleaf 1 is asked for only if it exists;
  // otherwise avx_vnni stays false.
  if (max_subleaf >= 1 && __get_cpuid_count(7, 1, &a, &b, &c, &d) != 0) f.avx_vnni = ymm && (a & (1u << 4)) != 0;
#endif
  return f;
}

std::optional<CpuFeatures> parse_cpu_features(std::string_view list) {
  CpuFeatures f;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto name = list.substr(0, comma);
    // After the last name the list becomes empty and the loop ends. A trailing or doubled comma
    // yields an empty name, which is skipped.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (name == "avx2") {
      f.avx2 = true;
    } else if (name == "avx512_vnni") {
      f.avx512_vnni = true;
    } else if (name == "avx_vnni") {
      f.avx_vnni = true;
    } else if (name == "amx_int8") {
      f.amx_int8 = true;
    } else if (!name.empty()) {
      return std::nullopt;
    }
  }
  return f;
}

CpuFeatures cpu_features() {
  if (const char* fake = std::getenv("TAVRIN_CPU_FEATURES"); fake != nullptr) {
    // An empty variable parses to no features at all and so hides the real ones; only an unknown
    // name falls through to detection.
    if (auto parsed = parse_cpu_features(fake)) return *parsed;
  }
  return detect_cpu_features();
}

std::string to_string(const CpuFeatures& f) {
  std::string out;
  const auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += ',';
    out += name;
  };
  add(f.avx2, "avx2");
  add(f.avx512_vnni, "avx512_vnni");
  add(f.avx_vnni, "avx_vnni");
  add(f.amx_int8, "amx_int8");
  return out;
}

namespace int8_form {
namespace {

// The first part of `form` that can saturate on `cpu` (one of our constants), or empty.
std::string_view saturating_part(std::string_view form, const CpuFeatures& cpu) {
  if (cpu.vnni()) return {};
  // Parts are compared whole: "s8-7bit+s8" is caught by its second part, while "s8-7bit" alone
  // matches nothing. Unknown parts are passed over.
  while (!form.empty()) {
    const auto plus = form.find('+');
    const auto part = form.substr(0, plus);
    form = plus == std::string_view::npos ? std::string_view{} : form.substr(plus + 1);
    // The runtime moves int8 activations to uint8 on x86, so the QDQ form meets the same kernels.
    if (part == kS8) return kS8;
    if (part == kQdqS8S8) return kQdqS8S8;
  }
  return {};
}

}  // namespace

bool can_saturate(std::string_view form, const CpuFeatures& cpu) { return !saturating_part(form, cpu).empty(); }

}  // namespace int8_form

std::string int8_form_warning(const std::map<std::string, std::string>& metadata, const CpuFeatures& cpu) {
  const auto it = metadata.find(std::string(int8_form::kKey));
  if (it == metadata.end()) return {};
  // Only our own names are printed, never the file's text.
  const auto form = int8_form::saturating_part(it->second, cpu);
  if (form.empty()) return {};
  return "warning: this int8 model was written in the form '" + std::string(form) +
         "', whose full-range int8 weights can saturate the 16-bit sums of this CPU's int8 kernels (it has no "
         "VNNI), so its answers can drift from the float model's. Re-quantize it with tavrin-quantize --form " +
         std::string(int8_form::kS8Reduced) + " (the default), which is accurate on every CPU.";
}

}  // namespace tavrin
