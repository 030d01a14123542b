// tavrin-quantize IN.onnx OUT.onnx [--form NAME] [--per-tensor] [--exclude NODE...]
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "src/quantize/quantize.h"

namespace {
// Returns 1 so that a bad command line can be reported and ended with a single return statement.
int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s INPUT.onnx OUTPUT.onnx [--form NAME] [--per-tensor] [--exclude NODE...]\n"
               "Dynamic int8 quantization: MatMul/Gemm weights become 8-bit, activations are quantized at run time.\n"
               "  --form NAME     how weights are stored, recorded in the model's metadata:\n"
               "                    s8-7bit   int8 weights in [-63, 63]; accurate on every CPU (the default)\n"
               "                    u8u8      uint8 weights with a zero point; accurate on every CPU, slower\n"
               "                    s8        int8 weights in [-127, 127]; can saturate on x86 CPUs without VNNI\n"
               "                    qdq-s8s8  QuantizeLinear/DequantizeLinear around MatMul; saturates as s8 does\n"
               "  --per-tensor    one weight scale per matrix instead of one per output column\n"
               "  --per-channel   one weight scale per output column (the default)\n"
               "  --reduce-range  the same as --form s8-7bit\n"
               "  --exclude       node names left in float (put it last)\n",
               argv0);
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin::quantize;
  Options options;
  std::vector<std::string> paths;
  // True while plain arguments are node names and not paths. In "--exclude a b --per-tensor in
  // out", a and b are excluded, and --per-tensor ends the list so that in and out are paths.
  bool excluding = false;
  // Kept apart from options.form so that the default form does not count as a choice when looking
  // for conflicts.
  std::optional<Form> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The comma operator discards usage's 1, so asking for help exits with 0.
    if (arg == "--help" || arg == "-h") return usage(argv[0]), 0;
    if (arg == "--per-channel" || arg == "--per-tensor") {
      options.per_channel = arg == "--per-channel";
      excluding = false;
    } else if (arg == "--reduce-range" || arg == "--form") {
      std::optional<Form> form;
      if (arg == "--reduce-range") {
        form = Form::S8Reduced;
      } else if (i + 1 < argc) {
        // The increment consumes the name, which would otherwise be read as a path on the next
        // turn.
        form = parse_form(argv[++i]);
        if (!form) {
          std::fprintf(stderr, "unknown form %s\n", argv[i]);
          return usage(argv[0]);
        }
      } else {
        std::fprintf(stderr, "--form needs a name\n");
        return usage(argv[0]);
      }
      // Repeating one form is accepted; --reduce-range followed by --form s8 is refused, because
      // the two ask for different forms.
      if (chosen && *chosen != *form) {
        std::fprintf(stderr, "--form %s and --form %s conflict\n", std::string(form_name(*chosen)).c_str(),
                     std::string(form_name(*form)).c_str());
        return usage(argv[0]);
      }
      chosen = form;
      options.form = *form;
      excluding = false;
    } else if (arg == "--exclude") {
      excluding = true;
    } else if (arg.rfind("--", 0) == 0) {
      // This test comes before the two below, so an argument starting with two dashes cannot serve
      // as a node name or a path.
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return usage(argv[0]);
    } else if (excluding) {
      options.exclude.push_back(arg);
    } else {
      paths.push_back(arg);
    }
  }
  // Paths are counted after the whole line is read, since options may stand before, between or
  // after them.
  if (paths.size() != 2) return usage(argv[0]);
  try {
    const auto report = quantize_file(paths[0], paths[1], options);
    std::printf("%zu MatMul/Gemm nodes quantized, %zu left in float, form %s: %s\n", report.quantized, report.kept,
                std::string(form_name(options.form)).c_str(), paths[1].c_str());
    // Still a success: the output file has been written, so the exit code stays 0.
    if (report.quantized == 0) std::fprintf(stderr, "warning: nothing to quantize; the output equals the input\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrin-quantize: %s\n", e.what());
    return 1;
  }
}
