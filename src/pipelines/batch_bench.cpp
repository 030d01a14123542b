// Where sharing a run pays: windows per second for B windows of L tokens run
// as one [B, L] batch, against the same windows run one by one (B = 1). One
// intra-op thread, as the server runs. The model folder comes from
// TAVRIN_BENCH_MODEL (default build/minilm).
//
//   build/batch_bench --benchmark_filter='L:32/'

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "onnxruntime/src/environment.h"
#include "onnxruntime/src/session.h"

namespace {

using namespace tavrin;

ort::Session& session() {
  static std::unique_ptr<ort::Session> s = [] {
    const char* folder = std::getenv("TAVRIN_BENCH_MODEL");
    const std::string model = std::string(folder != nullptr ? folder : "build/minilm") + "/model-optimized.onnx";
    auto env = ort::Environment::builder().with_name("tavrin-bench").build();
    auto built = std::move(env.value())
                     .new_session_builder()
                     .and_then([](ort::SessionBuilder b) { return std::move(b).with_optimization_level(99); })
                     .and_then([](ort::SessionBuilder b) { return std::move(b).with_number_threads(1); })
                     .and_then([&](ort::SessionBuilder b) { return std::move(b).with_model_from_file(model); });
    if (!built) {
      std::fprintf(stderr, "cannot load %s: %s\n", model.c_str(), built.error().to_string().c_str());
      std::exit(1);
    }
    auto loaded = std::make_unique<ort::Session>(std::move(built).value());
    // The first runs pay for allocation and kernel choice; keep them out of every case.
    for (int i = 0; i < 3; ++i) {
      std::vector<ort::Array<std::int64_t>> warm;
      for (std::size_t k = 0; k < loaded->inputs().size(); ++k) {
        warm.emplace_back(std::vector<std::size_t>{1, 8}, std::vector<std::int64_t>(8, 1));
      }
      (void)loaded->run(std::move(warm));
    }
    return loaded;
  }();
  return *s;
}

std::vector<ort::Array<std::int64_t>> inputs(std::size_t rows, std::size_t length) {
  std::vector<ort::Array<std::int64_t>> out;
  for (const auto& input : session().inputs()) {
    std::vector<std::int64_t> values(rows * length, input.name == "attention_mask" ? 1 : 0);
    if (input.name == "input_ids") {
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(1000 + (i * 37) % 20000);
    }
    out.emplace_back(std::vector<std::size_t>{rows, length}, std::move(values));
  }
  return out;
}

// B windows of L tokens in one run; items are windows.
void SharedRun(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto length = static_cast<std::size_t>(state.range(1));
  session();  // loaded before the clock starts
  for (auto _ : state) {
    auto outputs = session().run(inputs(rows, length));
    benchmark::DoNotOptimize(outputs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(SharedRun)
    ->ArgNames({"B", "L"})
    ->ArgsProduct({{1, 4, 8, 16, 32}, {8, 16, 32, 48, 64, 128}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);

BENCHMARK_MAIN();
