// BPE merging of one word, by scanning its pairs and by a heap, on the words of
// tests/tok_bench/english.txt for Llama's (phi3) and GPT-2's merges, side by side;
// the word cache left out, so every word is merged.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/tok/bpe_merge.h"
#include "src/tok/unicode.h"
#include "src/tok/wordpiece.h"

namespace {

using namespace tavrin::tok;

// Times merge_by_scan and merge_by_heap on identical input. Before the timed loop starts, load()
// builds one MergeTable from a model's merge list and cuts the corpus into unmerged symbols.
// merge_words() then copies each word into a reused vector and merges it through the function
// pointer it was given. Paths hang off source_dir(), the current directory unless the environment
// variable is set.
std::string source_dir() {
  const char* d = std::getenv("TAVRIN_SOURCE_DIR");
  return d ? d : ".";
}

struct Words {
  MergeTable table;
  std::vector<std::vector<BpeSymbol>> words;  // before merging
  std::size_t symbols = 0;
};

// Each word of the corpus behind the model's space mark, as one symbol per
// character; words with a character the vocabulary lacks are left out.
Words load(const std::string& model, const std::string& mark) {
  Words w;
  std::ifstream file(source_dir() + "/../shared/models-meta/" + model + "/tokenizer.json");
  // Returning with no words is how a missing file is reported: merge_words() skips the benchmark
  // when it sees an empty list.
  if (!file) return w;
  const auto j = nlohmann::json::parse(file);
  const Vocab vocab = vocab_from_json(j["model"], "model");
  const auto& merges = j["model"]["merges"];
  // insert() never grows the table, so it must be sized for the whole list up front.
  w.table = MergeTable(merges.size());
  std::uint32_t rank = 0;
  for (const auto& m : merges) {
    std::string a;
    std::string b;
    // A merge is either one string split at its first space ("ab c" gives "ab" and "c") or a
    // two-element array.
    if (m.is_string()) {
      const auto& s = m.get_ref<const std::string&>();
      a = s.substr(0, s.find(' '));
      b = s.substr(s.find(' ') + 1);
    } else {
      a = m[0].get<std::string>();
      b = m[1].get<std::string>();
    }
    const auto left = vocab.id(a);
    const auto right = vocab.id(b);
    const auto joined = vocab.id(a + b);
    if (left && right && joined) w.table.insert(*left, *right, {rank, *joined});
    // Advances for skipped merges too, so a rank stays the merge's position in the list.
    ++rank;
  }
  std::ifstream corpus(source_dir() + "/tests/tok_bench/english.txt");
  std::string word;
  while (corpus >> word) {
    const std::string text = mark + word;
    std::vector<BpeSymbol> symbols;
    bool known = true;
    for (std::size_t i = 0; i < text.size() && known;) {
      const std::size_t start = i;
      unicode::next_char(text, i);
      const auto id = vocab.id(std::string_view(text).substr(start, i - start));
      known = id.has_value();
      if (known) symbols.push_back({*id, static_cast<std::uint32_t>(i - start)});
    }
    if (!known) continue;
    w.symbols += symbols.size();
    w.words.push_back(std::move(symbols));
  }
  return w;
}

using MergeFn = void (*)(const MergeTable&, std::vector<BpeSymbol>&);

void merge_words(benchmark::State& state, MergeFn merge, const std::string& model, const std::string& mark) {
  const Words w = load(model, mark);
  if (w.words.empty()) {
    state.SkipWithError("tokenizer file or corpus not found (run from the repository root)");
    return;
  }
  std::vector<BpeSymbol> symbols;
  for (auto _ : state) {
    for (const auto& word : w.words) {
      // Merging shrinks the vector in place, so every pass needs a fresh copy; its cost is timed
      // equally for both ways.
      symbols.assign(word.begin(), word.end());
      merge(w.table, symbols);
      benchmark::DoNotOptimize(symbols.data());
    }
  }
  state.counters["words"] = static_cast<double>(w.words.size());
  // Inverted rate, hence seconds per word: 1000 words in 2 ms per iteration show as 2 µs.
  state.counters["per_word"] = benchmark::Counter(
      static_cast<double>(w.words.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_CAPTURE(merge_words, phi3_scan, merge_by_scan, "phi3-mini", "\u2581")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_words, phi3_heap, merge_by_heap, "phi3-mini", "\u2581")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_words, gpt2_scan, merge_by_scan, "gpt2", "\u0120")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_words, gpt2_heap, merge_by_heap, "gpt2", "\u0120")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
