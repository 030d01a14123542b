// Where an image request's time goes: Base64 and image decoding plus the
// conversion to the model's floats, against the image tower's run, for one
// 224 x 224 picture.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "onnxruntime/src/environment.h"
#include "onnxruntime/src/session.h"
#include "src/visual/base64.h"
#include "src/visual/image/image.h"
#include "src/visual/test_images.h"
#include "src/visual/visual.h"

namespace tavrin::visual {
namespace {

constexpr std::uint32_t kSide = 224;

// A gradient with noise, so that the PNG is about as large as a photograph's.
const std::vector<std::uint8_t>& picture() {
  // The lambda runs on the first call only. The start value of state is fixed, so every run of the
  // program measures the same pixels.
  static const std::vector<std::uint8_t> rgb = [] {
    auto out = testing::gradient(kSide, kSide);
    std::uint32_t state = 12345;
    for (auto& v : out) {
      // Unsigned arithmetic wraps modulo 2^32 by definition. The shift by 28 keeps the top four
      // bits, so the noise added to a sample is 0 to 15. The cast wraps as well: 250 + 10 = 260 is
      // stored as 4.
      state = state * 1664525u + 1013904223u;
      v = static_cast<std::uint8_t>(v + (state >> 28));
    }
    return out;
  }();
  return rgb;
}

const std::string& png_url() {
  static const std::string url = testing::data_url(testing::png_bytes(kSide, kSide, 3, picture()));
  return url;
}

const std::string& jpeg_url() {
  static const std::string url = testing::data_url(testing::jpeg_bytes(kSide, kSide, picture()), "image/jpeg");
  return url;
}

// Takes one argument, so it overloads the pipeline's own prepare, which needs at least a session
// too. It covers the whole way from URL to model floats without running a model.
ort::Array<float> prepare(const std::string& url) {
  const auto bytes = from_base64(url);
  return to_input(image::decode(bytes));
}

void BM_FromBase64Png(benchmark::State& state) {
  // Asking for the size here also builds the picture and its URL before the timed loop starts.
  state.counters["url_bytes"] = static_cast<double>(png_url().size());
  for (auto _ : state) benchmark::DoNotOptimize(from_base64(png_url()));
  // Counts the characters of the URL, not the decoded bytes, so the throughput is that of Base64
  // input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png_url().size()));
}

void BM_ToInput(benchmark::State& state) {
  // Decoded once outside the loop, which leaves only the conversion to floats in the measured
  // time.
  const auto decoded = image::decode(from_base64(png_url()));
  for (auto _ : state) benchmark::DoNotOptimize(to_input(decoded));
}

void BM_PreparePng(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(prepare(png_url()));
}

void BM_PrepareJpeg(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(prepare(jpeg_url()));
}

void BM_ImageTowerRun(benchmark::State& state) {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  // Without the variable the path is relative to the working directory.
  const auto path = std::filesystem::path(root != nullptr ? root : ".") / "tests/models/visual-image/model-visual.onnx";
  auto env = ort::Environment::builder().with_name("tavrin0").build();
  if (!env) throw std::runtime_error(env.error().to_string());
  // Each and_then step runs only if the one before it succeeded, so session holds either the
  // loaded model or the first error.
  auto session = std::move(env.value())
                     .new_session_builder()
                     .and_then([](ort::SessionBuilder b) { return std::move(b).with_optimization_level(99); })
                     .and_then([](ort::SessionBuilder b) { return std::move(b).with_number_threads(1); })
                     .and_then([&](ort::SessionBuilder b) { return std::move(b).with_model_from_file(path); });
  if (!session) {
    state.SkipWithError(session.error().to_string().c_str());
    return;
  }
  const auto input = prepare(png_url());
  for (auto _ : state) {
    // The run takes its inputs by move, so the vector is rebuilt for every iteration and that cost
    // counts in the result.
    std::vector<ort::Array<float>> inputs;
    inputs.emplace_back(input.shape(), input.values());
    auto outputs = session->run(std::move(inputs));
    if (!outputs) {
      // Marking the error does not leave the loop; the return does.
      state.SkipWithError(outputs.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(outputs->front().view().data());
  }
}

BENCHMARK(BM_FromBase64Png)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToInput)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreparePng)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareJpeg)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageTowerRun)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin::visual

BENCHMARK_MAIN();
