// The ceiling for the visual pipeline's throughput: the image tower's session
// (optimisation level 99, the given thread count) run in a plain loop on the
// model input of one picture, decoded and converted once beforehand, with
// nothing else around it.
//
//   visual_bare_loop <model folder> <image file> [threads=1] [seconds=30]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "onnxruntime/src/environment.h"
#include "onnxruntime/src/session.h"
#include "src/visual/image/image.h"
#include "src/visual/visual.h"

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a bench tool may end on a failure
  using namespace tavrin;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <model folder> <image file> [threads] [seconds]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const auto threads = static_cast<std::int16_t>(argc > 3 ? std::atoi(argv[3]) : 1);
  const double seconds = argc > 4 ? std::atof(argv[4]) : 30.0;

  std::ifstream file(argv[2], std::ios::binary);
  if (!file) return std::fprintf(stderr, "cannot read %s\n", argv[2]), 1;
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ort::Array<float> input;
  try {
    input = visual::to_input(visual::image::decode(bytes));
  } catch (const std::exception& e) {
    return std::fprintf(stderr, "%s: %s\n", argv[2], e.what()), 1;
  }

  auto env = ort::Environment::builder().with_name("tavrin0").build();
  if (!env) return std::fprintf(stderr, "%s\n", env.error().to_string().c_str()), 1;
  auto session = std::move(env.value())
                     .new_session_builder()
                     .and_then([](ort::SessionBuilder b) { return std::move(b).with_optimization_level(99); })
                     .and_then([&](ort::SessionBuilder b) { return std::move(b).with_number_threads(threads); })
                     .and_then([&](ort::SessionBuilder b) {
                       return std::move(b).with_model_from_file(folder + "/model-visual.onnx");
                     });
  if (!session) return std::fprintf(stderr, "%s\n", session.error().to_string().c_str()), 1;

  // The server hands the session a fresh array per request; so does the loop.
  const auto inputs = [&] {
    std::vector<ort::Array<float>> out;
    out.emplace_back(input.shape(), input.values());
    return out;
  };
  // Warm-up, as a server gets from its first requests.
  for (int i = 0; i < 3; ++i) {
    if (auto outputs = session->run(inputs()); !outputs) {
      return std::fprintf(stderr, "%s\n", outputs.error().to_string().c_str()), 1;
    }
  }

  const auto cpu_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto to_seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime);
  };
  const double cpu_start = cpu_seconds();
  std::size_t runs = 0;
  double checksum = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    auto outputs = session->run(inputs());
    if (!outputs) return std::fprintf(stderr, "%s\n", outputs.error().to_string().c_str()), 1;
    checksum += outputs->front().view().data()[0];
    ++runs;
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed.count() < seconds);

  const double cpu = cpu_seconds() - cpu_start;
  const auto& shape = input.shape();
  std::printf("image %zux%zu, threads %d: %zu runs in %.2f s = %.3f runs/s (%.4f ms/run, %.4f ms CPU per run) [%g]\n",
              shape[2], shape[3], threads, runs, elapsed.count(), static_cast<double>(runs) / elapsed.count(),
              1000.0 * elapsed.count() / static_cast<double>(runs), 1000.0 * cpu / static_cast<double>(runs), checksum);
  return 0;
}
