// libFuzzer target: arbitrary bytes as text (and, split at the first 0xFF, as a pair)
// through the server's operations on two small tokenizers with windows and stride,
// and on the real files of every family in ../shared/models-meta when they are there.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/tok/tokenize.h"

namespace {

using namespace tavrin::tok;

// The stride of 2 stays below the max_length of 8, since Encoding::truncate throws otherwise. The
// added tokens repeat the ids the vocabulary gives them: <m> is 9 in both places. The raw string
// passes doubled backslashes on to the JSON parser, which turns \\s+ into the regex \s+.
const char* kTokenizer = R"({
  "truncation": {"max_length": 8, "stride": 2, "strategy": "LongestFirst", "direction": "Right"},
  "padding": {"strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 4, "pad_id": 0,
              "pad_type_id": 0, "pad_token": "[PAD]"},
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "special": true, "normalized": false},
    {"id": 1, "content": "[UNK]", "special": true, "normalized": false},
    {"id": 2, "content": "[CLS]", "special": true, "normalized": false},
    {"id": 3, "content": "[SEP]", "special": true, "normalized": false},
    {"id": 9, "content": "<m>", "special": true, "normalized": false, "lstrip": true, "rstrip": true},
    {"id": 10, "content": "ab cd", "special": false, "normalized": true, "single_word": true}
  ],
  "normalizer": {"type": "Sequence", "normalizers": [
    {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": true, "lowercase": true},
    {"type": "NFKC"}, {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "}, {"type": "Prepend", "prepend": "_"},
    {"type": "Strip", "strip_left": true, "strip_right": true}]},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
    {"type": "Split", "pattern": {"Regex": "\\p{L}+|\\d"}, "behavior": "MergedWithNext", "invert": false},
    {"type": "BertPreTokenizer"}, {"type": "Digits", "individual_digits": false}]},
  "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
  "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 10,
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "a": 4, "##b": 5, "_": 6, "##c": 7, "1": 8,
                      "<m>": 9, "ab cd": 10, "日": 11, "##_": 12, "e": 13}}
})";

// Parsed on the first call and kept for the whole process, so later inputs pay only for encoding.
// An exception from from_string is not caught here and would end the run.
const Tokenizer& rich() {
  static const std::unique_ptr<Tokenizer> t = Tokenizer::from_string(kTokenizer);
  return *t;
}

// The maximum length of 6 is short enough that brief inputs already spill into overflowing
// windows. The static shared_ptr keeps the tokenizer alive behind the returned reference.
const Tokenizer& tiny() {
  static const std::shared_ptr<const Tokenizer> t = [] {
    const char* dir = std::getenv("TAVRIN_SOURCE_DIR");
    return get_tokenizer(std::string(dir ? dir : ".") + "/src/tok/testdata/tiny_wordpiece.json", 6, 1);
  }();
  return *t;
}

// One real file per family: byte-level BPE, CLIP's BPE, Unigram with Precompiled,
// byte-fallback BPE with Metaspace, and the WordPiece family.
const std::vector<std::shared_ptr<const Tokenizer>>& real_files() {
  static const std::vector<std::shared_ptr<const Tokenizer>> all = [] {
    std::vector<std::shared_ptr<const Tokenizer>> out;
    const char* dir = std::getenv("TAVRIN_SOURCE_DIR");
    const std::string meta = std::string(dir ? dir : ".") + "/../shared/models-meta/";
    for (const char* name : {"roberta-base", "clip-vit-b16", "t5-small", "phi3-mini", "bert-base-chinese"}) {
      const std::string path = meta + name + "/tokenizer.json";
      // A missing file is skipped before get_tokenizer sees it, so the list may end up empty and
      // the target still runs on the two small tokenizers.
      if (std::ifstream(path).good()) out.push_back(get_tokenizer(path, 16, 3));
    }
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> names = {"input_ids", "attention_mask", "token_type_ids"};
  // Raw pointers are enough here: the statics inside rich, tiny and real_files own the tokenizers
  // and outlive this call.
  std::vector<const Tokenizer*> tokenizers = {&rich(), &tiny()};
  for (const auto& t : real_files()) tokenizers.push_back(t.get());
  for (const Tokenizer* t : tokenizers) {
    // The byte 0xFF never occurs in valid UTF-8, so well-formed text takes the single-text path.
    // The bytes of "ab", 0xFF, "c" give cut 2 and the pair "ab" and "c". A cut at the last byte
    // leaves the second text empty, and further 0xFF bytes stay in the second text.
    const auto cut = all.find('\xFF');
    if (cut == std::string_view::npos) {
      // Nothing is caught on this path, so an exception from a single text escapes and libFuzzer
      // reports it as a crash.
      TokenWindows w = tokenize_string_long(all, *t, names);
      (void)tokenize_string(all, *t, names);
      for (const auto& e : w.encodings) (void)t->decode(e.ids, false);
    } else {
      try {
        (void)tokenize_pair_long(all.substr(0, cut), all.substr(cut + 1), *t, names);
      } catch (const TooManyWindows&) {
        // Refused before any window is built: the expected answer to long pairs.
      }
    }
  }
  // Zero lets libFuzzer add the input to its corpus when it reaches new code.
  return 0;
}
