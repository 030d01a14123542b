// The ceiling for a pipeline's throughput: the same session (optimisation
// level 99, the given thread count) run in a plain loop on the arrays of one
// text, or of one pair when a second text is given, with nothing else around
// it. Texts are cut as the server cuts its first window (config.json's
// max_position_embeddings - 2 tokens).
//
//   embeddings_bare_loop <model folder> <text> [threads=1] [seconds=30] [second text]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "onnxruntime/src/environment.h"
#include "onnxruntime/src/session.h"
#include "src/tok/tokenize.h"

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a bench tool may end on a failure
  using namespace tavrin;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <model folder> <text> [threads] [seconds] [second text]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string text = argv[2];
  const auto threads = static_cast<std::int16_t>(argc > 3 ? std::atoi(argv[3]) : 1);
  const double seconds = argc > 4 ? std::atof(argv[4]) : 30.0;
  const std::optional<std::string> second = argc > 5 ? std::optional<std::string>(argv[5]) : std::nullopt;

  std::size_t window = 510;
  if (std::ifstream config(folder + "/config.json"); config) {
    const auto parsed = nlohmann::json::parse(config, nullptr, false);
    if (parsed.is_object() && parsed.contains("max_position_embeddings")) {
      window = parsed["max_position_embeddings"].get<std::size_t>() - 2;
    }
  }

  auto env = ort::Environment::builder().with_name("tavrin0").build();
  if (!env) return std::fprintf(stderr, "%s\n", env.error().to_string().c_str()), 1;
  auto session = std::move(env.value())
                     .new_session_builder()
                     .and_then([](ort::SessionBuilder b) { return std::move(b).with_optimization_level(99); })
                     .and_then([&](ort::SessionBuilder b) { return std::move(b).with_number_threads(threads); })
                     .and_then([&](ort::SessionBuilder b) {
                       return std::move(b).with_model_from_file(folder + "/model-optimized.onnx");
                     });
  if (!session) return std::fprintf(stderr, "%s\n", session.error().to_string().c_str()), 1;

  std::vector<std::string> names;
  for (const auto& input : session->inputs()) names.push_back(input.name);
  const auto tokenizer = tok::get_tokenizer(folder + "/tokenizer.json", window, std::nullopt);
  const auto encoded = second ? tok::tokenize_pair(text, *second, *tokenizer, names)
                              : tok::tokenize_string(text, *tokenizer, names);
  const std::size_t tokens = encoded.inputs.front().size();

  const auto arrays = [&] {
    std::vector<ort::Array<std::int64_t>> out;
    for (const auto& values : encoded.inputs) out.emplace_back(std::vector<std::size_t>{1, values.size()}, values);
    return out;
  };
  // Warm-up, as a server gets from its first requests.
  for (int i = 0; i < 3; ++i) {
    if (!session->run(arrays())) return std::fprintf(stderr, "run failed\n"), 1;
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
    auto outputs = session->run(arrays());
    if (!outputs) return std::fprintf(stderr, "%s\n", outputs.error().to_string().c_str()), 1;
    checksum += outputs->front().view().data()[0];
    ++runs;
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed.count() < seconds);

  const double cpu = cpu_seconds() - cpu_start;
  std::printf("tokens %zu, threads %d: %zu runs in %.2f s = %.3f runs/s (%.4f ms/run, %.4f ms CPU per run) [%g]\n",
              tokens, threads, runs, elapsed.count(), static_cast<double>(runs) / elapsed.count(),
              1000.0 * elapsed.count() / static_cast<double>(runs), 1000.0 * cpu / static_cast<double>(runs), checksum);
  return 0;
}
