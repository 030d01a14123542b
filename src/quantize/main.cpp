// tavrin-quantize IN.onnx OUT.onnx [--per-channel] [--reduce-range] [--exclude NODE...]
#include <cstdio>
#include <exception>
#include <string>

#include "src/quantize/quantize.h"

namespace {
// Returns 1 so that callers can print the help and fail in one statement.
int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s INPUT.onnx OUTPUT.onnx [--per-channel] [--reduce-range] [--exclude NODE...]\n"
               "Dynamic int8 quantization: MatMul/Gemm weights become int8, activations are quantized at run time.\n"
               "  --per-channel   one weight scale per output column instead of one per matrix\n"
               "  --reduce-range  7-bit weights, for x86 CPUs without VNNI (avoids int16 saturation)\n"
               "  --exclude       node names left in float (put it last)\n",
               argv0);
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin::quantize;
  Options options;
  std::vector<std::string> paths;
  // While set, plain words are node names instead of paths. The other two flags clear it, so
  // "--exclude a b --per-channel in out" excludes a and b and still finds both paths.
  bool excluding = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The comma operator drops usage()'s 1: help that was asked for exits with 0.
    if (arg == "--help" || arg == "-h") return usage(argv[0]), 0;
    if (arg == "--per-channel") {
      options.per_channel = true;
      excluding = false;
    } else if (arg == "--reduce-range") {
      options.reduce_range = true;
      excluding = false;
    } else if (arg == "--exclude") {
      excluding = true;
    } else if (arg.rfind("--", 0) == 0) {
      // Tested before the `excluding` branch, so a node name that begins with "--" is rejected as
      // an option.
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return usage(argv[0]);
    } else if (excluding) {
      options.exclude.push_back(arg);
    } else {
      paths.push_back(arg);
    }
  }
  // Also catches paths written after --exclude, since those were taken as node names.
  if (paths.size() != 2) return usage(argv[0]);
  try {
    const auto report = quantize_file(paths[0], paths[1], options);
    std::printf("%zu MatMul/Gemm nodes quantized, %zu left in float: %s\n", report.quantized, report.kept,
                paths[1].c_str());
    // Only a warning: the exit status stays 0 even if no node was quantized.
    if (report.quantized == 0) std::fprintf(stderr, "warning: nothing to quantize; the output equals the input\n");
    return 0;
  } catch (const std::exception& e) {
    // Failures thrown by quantize_file() end as one line on stderr and exit status 1.
    std::fprintf(stderr, "tavrin-quantize: %s\n", e.what());
    return 1;
  }
}
