// Encoding throughput (one thread) through the server's window path for every
// family (WordPiece, byte-level BPE, CLIP, Unigram, byte-fallback BPE), on an English
// and a multilingual corpus, and on the file TAVRIN_TOK_TEXT names when set (as
// encode_corpus/<model>_text). tests/tok_bench/throughput.js and real_text.js run it
// beside the reference on the same files.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/tok/tokenize.h"
#include "src/tok/tokenizer.h"

namespace {

using tavrin::tok::Tokenizer;

std::string source_dir() {
  const char* d = std::getenv("TAVRIN_SOURCE_DIR");
  return d ? d : ".";
}

bool readable(const std::string& path) { return std::ifstream(path).good(); }

// One text per non-empty line; JSON lines give their "text".
std::vector<std::string> read_corpus(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '{') {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("text") && j["text"].is_string() && !j.contains("pair")) {
        out.push_back(j["text"].get<std::string>());
      }
      continue;
    }
    out.push_back(line);
  }
  return out;
}

// A path (with a slash) as it is; else the shared benchmark corpora when present,
// otherwise English prose from the system's licence texts and the parity corpus for
// many scripts.
std::string corpus_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string shared = source_dir() + "/tests/tok_bench/" + name + ".txt";
  if (readable(shared)) return shared;
  return name == "english" ? "/usr/share/common-licenses/GPL-3" : source_dir() + "/tests/tok_parity/corpus.jsonl";
}

void encode_corpus(benchmark::State& state, const std::string& model, std::size_t max_length,
                   const std::string& corpus) {
  const std::string file = source_dir() + "/../shared/models-meta/" + model + "/tokenizer.json";
  if (!readable(file)) {
    state.SkipWithError("tokenizer file not found");
    return;
  }
  auto tokenizer = tavrin::tok::get_tokenizer(file, max_length, std::nullopt);
  const std::vector<std::string> texts = read_corpus(corpus_path(corpus));
  const std::vector<std::string> inputs = {"input_ids", "attention_mask"};
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto windows = tavrin::tok::tokenize_string_long(t, *tokenizer, inputs);
      benchmark::DoNotOptimize(windows);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

}  // namespace

#define TOK_BENCH(id, model, len)                                                                       \
  BENCHMARK_CAPTURE(encode_corpus, id##_english, model, len, "english")->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(encode_corpus, id##_multilingual, model, len, "multilingual")->Unit(benchmark::kMillisecond)

TOK_BENCH(minilm_l6, "minilm-l6", 510);
TOK_BENCH(bert_base_ner, "bert-base-ner-conll03", 510);
TOK_BENCH(bert_base_chinese, "bert-base-chinese", 510);
TOK_BENCH(roberta_base, "roberta-base", 512);
TOK_BENCH(clip, "clip-vit-b16", 77);
TOK_BENCH(gpt2, "gpt2", 1024);
TOK_BENCH(t5_small, "t5-small", 512);
TOK_BENCH(phi3_mini, "phi3-mini", 4096);

int main(int argc, char** argv) {
  if (const char* text = std::getenv("TAVRIN_TOK_TEXT")) {
    const std::pair<const char*, const char*> models[] = {{"minilm_l6", "minilm-l6"},
                                                          {"bert_base_ner", "bert-base-ner-conll03"},
                                                          {"bert_base_chinese", "bert-base-chinese"},
                                                          {"roberta_base", "roberta-base"},
                                                          {"clip", "clip-vit-b16"},
                                                          {"gpt2", "gpt2"},
                                                          {"t5_small", "t5-small"},
                                                          {"phi3_mini", "phi3-mini"}};
    const std::size_t lengths[] = {510, 510, 510, 512, 77, 1024, 512, 4096};
    for (std::size_t i = 0; i < std::size(models); ++i) {
      benchmark::RegisterBenchmark((std::string("encode_corpus/") + models[i].first + "_text").c_str(), encode_corpus,
                                   std::string(models[i].second), lengths[i], std::string(text))
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
