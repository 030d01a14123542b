// weights_probe: the runtime's C API alone, to see what each stored form of a model costs
// in memory and time per process.
//
//   weights_probe save IN.onnx OUT.onnx [--prepacked]   writes OUT.onnx with its weights in
//       OUT.onnx.data (and, with --prepacked, the pre-packed weights there too)
//   weights_probe run MODEL.onnx [--no-prepack] [--runs N] [--tokens T] [--timed N]
//       one session, one intra-op thread; N warm-up runs of 1 x T tokens, then prints
//       "ready" and waits for a line on standard input; then --timed runs and prints
//       "ms_per_run X", then exits.
#include <onnxruntime_c_api.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Set at the start of main, before the first check(), which needs it to read and release a status.
const OrtApi* ort = nullptr;

// In this C API a null status means success. Anything else is printed, released and ends the
// process with code 1, so the code after a check() can use its handle without testing it.
void check(OrtStatus* status, const char* what) {
  if (status == nullptr) return;
  std::fprintf(stderr, "%s: %s\n", what, ort->GetErrorMessage(status));
  ort->ReleaseStatus(status);
  std::exit(1);
}

// The result 2 becomes the exit code, which tells a wrong command line from a runtime failure,
// which exits with 1.
int usage() {
  std::fprintf(stderr,
               "usage: weights_probe save IN OUT [--prepacked]\n"
               "       weights_probe run MODEL [--no-prepack] [--runs N] [--tokens T] [--timed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  ort = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  const std::string mode = argv[1];
  const std::string model = argv[2];
  bool prepacked = false;
  bool no_prepack = false;
  std::string out;
  int runs = 20;
  int tokens = 128;
  int timed = 0;
  // Options with a value take the next argument by advancing i. In save mode the first argument
  // that matches no option is the output path; another one, or any such argument in run mode, ends
  // in the usage text.
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--prepacked") {
      prepacked = true;
    } else if (a == "--no-prepack") {
      no_prepack = true;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--tokens" && i + 1 < argc) {
      tokens = std::atoi(argv[++i]);
    } else if (a == "--timed" && i + 1 < argc) {
      timed = std::atoi(argv[++i]);
    } else if (mode == "save" && out.empty()) {
      out = a;
    } else {
      return usage();
    }
  }

  OrtEnv* env = nullptr;
  check(ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "probe", &env), "CreateEnv");
  OrtSessionOptions* options = nullptr;
  check(ort->CreateSessionOptions(&options), "CreateSessionOptions");
  check(ort->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL), "level");
  // One thread keeps the timings independent of the number of cores and lets wall time and
  // processor time be compared.
  check(ort->SetIntraOpNumThreads(options, 1), "threads");
  // Options are read when a session is created, so all of them have to be set before
  // CreateSession.
  if (no_prepack) check(ort->AddSessionConfigEntry(options, "session.disable_prepacking", "1"), "disable_prepacking");

  if (mode == "save") {
    if (out.empty()) return usage();
    // Just the file name, because the runtime looks for the data file beside the model:
    // "out/m.onnx" gives "m.onnx.data". Without a slash, npos + 1 wraps to 0 and the whole name is
    // kept.
    const std::string data = out.substr(out.find_last_of('/') + 1) + ".data";
    check(ort->SetOptimizedModelFilePath(options, out.c_str()), "SetOptimizedModelFilePath");
    check(ort->AddSessionConfigEntry(options, "session.optimized_model_external_initializers_file_name", data.c_str()),
          "external file");
    if (prepacked) {
      check(ort->AddSessionConfigEntry(options, "session.save_external_prepacked_constant_initializers", "1"),
            "save prepacked");
    }
    OrtSession* session = nullptr;
    // Creating the session is what writes the optimized model and its data file; no inference is
    // needed.
    check(ort->CreateSession(env, model.c_str(), options, &session), "CreateSession");
    ort->ReleaseSession(session);
    ort->ReleaseSessionOptions(options);
    ort->ReleaseEnv(env);
    return 0;
  }
  if (mode != "run") return usage();

  // Times the creation of the session alone; environment and options are already made.
  const auto load_start = std::chrono::steady_clock::now();
  OrtSession* session = nullptr;
  check(ort->CreateSession(env, model.c_str(), options, &session), "CreateSession");
  const double load_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - load_start).count();

  OrtMemoryInfo* memory = nullptr;
  check(ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory), "memory info");
  std::vector<std::int64_t> ids(static_cast<std::size_t>(tokens));
  // A fixed sequence, 1000, 1037, 1074 and so on, staying below 21000, so that different stored
  // forms of a model get the same input.
  for (int i = 0; i < tokens; ++i) ids[static_cast<std::size_t>(i)] = 1000 + (i * 37) % 20000;
  std::vector<std::int64_t> mask(ids.size(), 1);
  std::vector<std::int64_t> types(ids.size(), 0);
  const std::int64_t shape[2] = {1, tokens};
  std::vector<OrtValue*> inputs;
  // The tensors use the vectors' memory without copying it, so the three vectors must outlive them
  // and must not be resized. All three hold `tokens` values, as the shape 1 x tokens requires.
  for (auto* buffer : {&ids, &mask, &types}) {
    OrtValue* v = nullptr;
    check(ort->CreateTensorWithDataAsOrtValue(memory, buffer->data(), buffer->size() * sizeof(std::int64_t), shape, 2,
                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v),
          "tensor");
    inputs.push_back(v);
  }
  // Names and values are paired by position, so this order must follow that of the buffers in the
  // loop above.
  const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
  char* output_name = nullptr;
  OrtAllocator* allocator = nullptr;
  check(ort->GetAllocatorWithDefaultOptions(&allocator), "allocator");
  // The name is allocated by this allocator and has to be freed through it, which happens at the
  // end of main.
  check(ort->SessionGetOutputName(session, 0, allocator, &output_name), "output name");
  const char* output_names[] = {output_name};
  float checksum = 0;
  auto run_once = [&] {
    // A null output asks the runtime to allocate the result. It is released after each run, so
    // results do not pile up and distort the memory figures.
    OrtValue* output = nullptr;
    check(ort->Run(session, nullptr, input_names, inputs.data(), inputs.size(), output_names, 1, &output), "Run");
    float* data = nullptr;
    check(ort->GetTensorMutableData(output, reinterpret_cast<void**>(&data)), "output data");
    checksum = data[0];
    ort->ReleaseValue(output);
  };
  for (int i = 0; i < runs; ++i) run_once();
  // Nine significant digits identify a float exactly, so the first value can be compared between
  // two forms of a model.
  std::printf("ready load_ms %.1f first_value %.9g\n", load_ms, static_cast<double>(checksum));
  // Output to a pipe is buffered; without the flush a parent process could wait for "ready" while
  // this one waits for its line.
  std::fflush(stdout);
  std::string line;
  // The session stays loaded during this pause, so the memory of the process can be measured from
  // outside. End of input also lets it go on.
  std::getline(std::cin, line);
  if (timed > 0) {
    // clock() counts the processor time of the process, while steady_clock counts elapsed time;
    // both totals are divided by the number of timed runs.
    const double cpu_start = static_cast<double>(std::clock());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < timed; ++i) run_once();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Processor time too: on a busy machine it is the steadier of the two.
    const double cpu_ms = (static_cast<double>(std::clock()) - cpu_start) * 1000.0 / CLOCKS_PER_SEC;
    std::printf("ms_per_run %.3f cpu_ms_per_run %.3f\n", ms / timed, cpu_ms / timed);
    std::fflush(stdout);
  }
  allocator->Free(allocator, output_name);
  for (auto* v : inputs) ort->ReleaseValue(v);
  ort->ReleaseMemoryInfo(memory);
  ort->ReleaseSession(session);
  ort->ReleaseSessionOptions(options);
  ort->ReleaseEnv(env);
  return 0;
}
