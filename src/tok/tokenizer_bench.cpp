// Encoding throughput (one thread) of the WordPiece family on an English and a
// multilingual corpus (tests/tok_bench). The reference's numbers on the same files
// come from tests/tok_bench/throughput.js.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "src/tok/tokenize.h"
#include "src/tok/tokenizer.h"

namespace {

using namespace tavrin::tok;

// Reads the environment on each call and falls back to the working directory. The tokenizer files
// are looked up through "/../shared", so they lie beside the source tree rather than inside it.
std::string source_dir() {
  const char* d = std::getenv("TAVRIN_SOURCE_DIR");
  return d ? d : ".";
}

// One text per non-empty line.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // getline drops the newline, so the byte count built from these strings leaves line ends out.
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

struct Setup {
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  bool ok = false;
};

// Reads the corpus and checks that the tokenizer file can be opened before a benchmark starts
// timing. SkipWithError only marks the run as failed and does not leave the function, so callers
// must test ok and return before their loop.
Setup load(benchmark::State& state, const std::string& model, const std::string& corpus) {
  Setup s;
  s.texts = read_lines(source_dir() + "/tests/tok_bench/" + corpus + ".txt");
  for (const auto& t : s.texts) s.bytes += t.size();
  // The temporary stream is only opened to see whether the file exists; the benchmarks load the
  // tokenizer themselves.
  if (s.texts.empty() || !std::ifstream(source_dir() + "/../shared/models-meta/" + model + "/tokenizer.json")) {
    state.SkipWithError("corpus or tokenizer file not found (run from the repository root)");
    return s;
  }
  s.ok = true;
  return s;
}

// The library alone, without truncation: every byte is tokenized (as the reference is measured).
void encode(benchmark::State& state, const std::string& model, const std::string& corpus) {
  Setup s = load(state, model, corpus);
  if (!s.ok) return;
  auto tokenizer = Tokenizer::from_file(source_dir() + "/../shared/models-meta/" + model + "/tokenizer.json");
  // This has to come before the loop, while the tokenizer is still owned by this benchmark alone.
  tokenizer->set_truncation(std::nullopt);
  for (auto _ : state) {
    for (const auto& t : s.texts) benchmark::DoNotOptimize(tokenizer->encode(t));
  }
  // One iteration encodes the whole corpus, so the total is the corpus size times the iterations.
  // Loading lies outside the timed loop and does not count.
  state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes) * state.iterations());
}

// The server's path: windows of 510 tokens with character offsets, arrays and texts.
void windows(benchmark::State& state, const std::string& model, const std::string& corpus) {
  Setup s = load(state, model, corpus);
  if (!s.ok) return;
  auto tokenizer = get_tokenizer(source_dir() + "/../shared/models-meta/" + model + "/tokenizer.json", 510,
                                 std::nullopt);
  const std::vector<std::string> inputs = {"input_ids", "attention_mask", "token_type_ids"};
  for (auto _ : state) {
    for (const auto& t : s.texts) benchmark::DoNotOptimize(tokenize_string_long(t, *tokenizer, inputs));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes) * state.iterations());
}

}  // namespace

// Registers four benchmarks for a tokenizer: both paths on both corpora. The id is pasted into the
// name, so ms_marco_uncased gives encode/ms_marco_uncased_english, and it must be a valid
// identifier part. The last line has no semicolon because each use supplies it.
#define WORDPIECE_BENCH(id, model)                                                                    \
  BENCHMARK_CAPTURE(encode, id##_english, model, "english")->Unit(benchmark::kMillisecond);           \
  BENCHMARK_CAPTURE(encode, id##_multilingual, model, "multilingual")->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(windows, id##_english, model, "english")->Unit(benchmark::kMillisecond);          \
  BENCHMARK_CAPTURE(windows, id##_multilingual, model, "multilingual")->Unit(benchmark::kMillisecond)

WORDPIECE_BENCH(ms_marco_uncased, "ms-marco-cross-encoder");
WORDPIECE_BENCH(bert_ner_cased, "bert-base-ner-conll03");
WORDPIECE_BENCH(bert_chinese, "bert-base-chinese");

BENCHMARK_MAIN();
