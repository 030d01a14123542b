// The JSON writer on a large embeddings answer: time per float written.
#include <benchmark/benchmark.h>

#include <random>

#include "src/pipelines/json_writer.h"

namespace {

// The seed is fixed, so repeated runs on the same standard library format the same values and
// their timings can be compared.
tavrin::pipelines::Rows make_rows(std::size_t rows, std::size_t width) {
  std::mt19937 random(1);
  std::normal_distribution<float> value(0.0f, 1.0f);
  tavrin::pipelines::Rows out(rows, std::vector<float>(width));
  for (auto& row : out) {
    for (auto& x : row) x = value(random);
  }
  return out;
}

void BM_EncodeResponse(benchmark::State& state) {
  tavrin::pipelines::EncodeResponse response;
  response.text = "a text";
  response.outputs = make_rows(static_cast<std::size_t>(state.range(0)), 768);
  response.shape = {1, 768};
  for (auto _ : state) {
    std::string body = tavrin::pipelines::to_json(response);
    benchmark::DoNotOptimize(body.data());
  }
  const auto floats = static_cast<double>(state.range(0)) * 768.0;
  // The rate flag divides the float count by the elapsed time and the invert flag turns that into
  // time per float. With an argument of 128 and 10 iterations the count is 128 * 768 * 10 =
  // 983040.
  state.counters["ns_per_float"] = benchmark::Counter(floats * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodeResponse)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_FormatFloat(benchmark::State& state) {
  const auto rows = make_rows(1, 4096);
  char buffer[tavrin::pipelines::kFloatBufferSize];
  for (auto _ : state) {
    // Every call overwrites the same buffer; consuming the returned end pointer keeps the call
    // from being dropped. The 4096 in the item count below must match the row width.
    for (float x : rows[0]) benchmark::DoNotOptimize(tavrin::pipelines::format_float(buffer, x));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_FormatFloat);

}  // namespace
