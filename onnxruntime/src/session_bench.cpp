// Cost of one run through the adapter (validation, zero-copy inputs, output views) and of softmax.
// Run from the repository root: build/tavrin_ort_bench
#include <benchmark/benchmark.h>

#include "onnxruntime/src/session.h"
#include "onnxruntime/src/test_util.h"

namespace tavrin::ort {
namespace {

Session load(const char* folder) {
  auto session = Environment::builder()
                     .with_name("tavrin0")
                     .build()
                     .and_then([](Environment env) { return std::move(env).new_session_builder(); })
                     .and_then([](SessionBuilder b) { return std::move(b).with_optimization_level(99); })
                     .and_then([](SessionBuilder b) { return std::move(b).with_number_threads(1); })
                     .and_then([&](SessionBuilder b) {
                       return std::move(b).with_model_from_file(testing::test_model(folder));
                     });
  if (!session) throw std::runtime_error(session.error().to_string());
  return std::move(session).value();
}

void text_run(benchmark::State& state, const char* folder) {
  Session session = load(folder);
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<Array<std::int64_t>> inputs;
    inputs.emplace_back(std::vector<std::size_t>{1, n}, std::vector<std::int64_t>(n, 2204));
    inputs.emplace_back(std::vector<std::size_t>{1, n}, std::vector<std::int64_t>(n, 1));
    inputs.emplace_back(std::vector<std::size_t>{1, n});
    auto out = session.run(std::move(inputs));
    if (!out) state.SkipWithError(out.error().to_string().c_str());
    benchmark::DoNotOptimize(out.value()[0].view().data());
  }
}

void BM_RunBertTiny(benchmark::State& state) { text_run(state, "bert-tiny"); }
BENCHMARK(BM_RunBertTiny)->Arg(8)->Arg(126);

// Nearly all of this is the adapter: the model is one table lookup.
void BM_RunFixedTable(benchmark::State& state) { text_run(state, "token-classification-fixed"); }
BENCHMARK(BM_RunFixedTable)->Arg(8)->Arg(126);

void BM_Softmax(benchmark::State& state) {
  const auto classes = static_cast<std::size_t>(state.range(0));
  Array<float> logits({1, classes}, std::vector<float>(classes, 0.5f));
  for (auto _ : state) {
    auto p = softmax(logits.view(), 1);
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_Softmax)->Arg(3)->Arg(151);

}  // namespace
}  // namespace tavrin::ort

int main(int argc, char** argv) {
  // The adapter's debug records would dominate the timing through the default sink.
  tavrin::ort::set_log_sink([](spdlog::level::level_enum, std::string_view, std::string_view) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
