#include "src/tok/tokenize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tavrin::tok {
namespace {

using I64 = std::vector<std::int64_t>;
const std::string kTiny = "src/tok/testdata/tiny_wordpiece.json";
const std::vector<std::string> kBert = {"input_ids", "attention_mask", "token_type_ids"};

// The tiny tokenizer with another truncation block, in a file of its own: ctest -j runs the tests
// that use it at the same time, and a shared name let one read the other's half-written file.
class TruncatedTokenizerFile {
 public:
  explicit TruncatedTokenizerFile(const std::string& truncation, const std::string& key = "truncation") {
    std::ifstream in(kTiny);
    auto j = nlohmann::json::parse(in);
    j[key] = nlohmann::json::parse(truncation);
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin_tok_truncation_XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed for " + pattern);
    close(fd);
    path_ = pattern;
    std::ofstream(path_) << j.dump();
  }
  ~TruncatedTokenizerFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TruncatedTokenizerFile(const TruncatedTokenizerFile&) = delete;
  TruncatedTokenizerFile& operator=(const TruncatedTokenizerFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(GetTokenizer, InstallsTruncationOnlyWhenTheFileHasNone) {
  auto t = get_tokenizer(kTiny, std::nullopt, std::nullopt);
  ASSERT_TRUE(t->truncation());
  EXPECT_EQ(t->truncation()->max_length, 384u);
  EXPECT_EQ(t->truncation()->stride, 0u);
  EXPECT_EQ(t->truncation()->strategy, TruncationStrategy::LongestFirst);

  t = get_tokenizer(kTiny, 510, 3);
  EXPECT_EQ(t->truncation()->max_length, 510u);
  EXPECT_EQ(t->truncation()->stride, 3u);

  const TruncatedTokenizerFile file(R"({"max_length": 7, "stride": 2, "strategy": "OnlyFirst", "direction": "Right"})");
  t = get_tokenizer(file.path(), 510, std::nullopt);
  EXPECT_EQ(t->truncation()->max_length, 7u);
  EXPECT_EQ(t->truncation()->stride, 2u);
  EXPECT_EQ(t->truncation()->strategy, TruncationStrategy::OnlyFirst);
}

// Model inputs drop a fixed padding (the engine pads runs itself); the file's
// other padding settings and /tokenize's view of the file stay as written.
TEST(GetTokenizer, FixedPaddingOnlyWhereAsked) {
  struct Case {
    const char* padding;
    std::size_t as_file;
    std::size_t for_model;
    std::vector<std::size_t> windows;  // "a b c" three times: 4 text tokens a window, later ones padded to the first
  };
  // "a b c" is 3 tokens and 2 specials.
  const Case cases[] = {
      {R"({"strategy": {"Fixed": 12}, "direction": "Right", "pad_to_multiple_of": null, "pad_id": 0,
           "pad_type_id": 0, "pad_token": "[PAD]"})",
       12,
       5,
       {6, 6, 6}},
      {R"({"strategy": {"Fixed": 12}, "direction": "Right", "pad_to_multiple_of": 4, "pad_id": 0,
           "pad_type_id": 0, "pad_token": "[PAD]"})",
       12,
       8,
       {8, 8, 8}},
      {R"({"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": 4, "pad_id": 0,
           "pad_type_id": 0, "pad_token": "[PAD]"})",
       8,
       8,
       {8, 8, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding);
    const TruncatedTokenizerFile file(c.padding, "padding");
    const auto as_file = get_tokenizer(file.path(), 6, std::nullopt);
    const auto for_model = get_tokenizer(file.path(), 6, std::nullopt, /*fixed_padding=*/false);
    const auto a = tokenize_string("a b c", *as_file, kBert);
    const auto b = tokenize_string("a b c", *for_model, kBert);
    EXPECT_EQ(a.inputs[0].size(), c.as_file);
    ASSERT_EQ(b.inputs[0].size(), c.for_model);
    // The real tokens are the same, in the same places.
    EXPECT_TRUE(std::equal(b.inputs[0].begin(), b.inputs[0].end(), a.inputs[0].begin()));
    EXPECT_EQ(for_model->padding()->pad_to_multiple_of, as_file->padding()->pad_to_multiple_of);
    // Long texts: windows no longer than the first, not the fixed length.
    std::vector<std::size_t> lengths;
    for (const auto& w : tokenize_string_long("a b c a b c a b c", *for_model, kBert).inputs)
      lengths.push_back(w[0].size());
    EXPECT_EQ(lengths, c.windows);
  }
}

TEST(GetTokenizer, FailureMessage) {
  try {
    get_tokenizer("/nonexistent/tokenizer.json", std::nullopt, std::nullopt);
    FAIL();
  } catch (const TokenizerError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("I couldn't load a tokenizer!: ", 0), 0u) << e.what();
  }
}

TEST(GetDyninputs, FillsKnownNamesAndWarnsAboutOthers) {
  auto t = get_tokenizer(kTiny, std::nullopt, std::nullopt);
  const Encoding e = t->encode_pair("a", "b");
  testing::internal::CaptureStdout();
  const InputArrays arrays = get_dyninputs(e,
                                           {"input", "pixel_values", "token_type_ids", "attention_mask", "input_ids"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unused input 'pixel_values'!  This might not work...\n");
  ASSERT_EQ(arrays.size(), 4u);
  EXPECT_EQ(arrays[0], (I64{2, 14, 3, 15, 3}));
  EXPECT_EQ(arrays[1], (I64{0, 0, 0, 1, 1}));
  EXPECT_EQ(arrays[2], (I64{1, 1, 1, 1, 1}));
  EXPECT_EQ(arrays[3], arrays[0]);
}

TEST(GetDyninputs, WidensWithoutSignExtension) {
  Encoding e;
  e.push(0xFFFFFFFFu, 0, "x", {0, 0}, 0, 1, std::nullopt);
  EXPECT_EQ(get_dyninputs(e, {"input_ids"})[0], (I64{4294967295LL}));
}

TEST(TokenizeString, FirstWindowOnlyAndReplacementOnFailure) {
  auto t = get_tokenizer(kTiny, 4, std::nullopt);
  TokenizedText out = tokenize_string("a b c d e", *t, kBert);
  EXPECT_EQ(out.inputs[0], (I64{2, 14, 15, 3}));
  EXPECT_EQ(out.encoding.overflowing.size(), 2u);

  out = tokenize_string("bad \xFF text", *t, kBert);
  EXPECT_EQ(out.inputs, (InputArrays{{101}, {1}, {0}}));
  EXPECT_EQ(out.encoding.tokens, std::vector<std::string>{"[CLS]"});
  EXPECT_EQ(out.encoding.offsets, (std::vector<Offsets>{{0, 0}}));

  t = get_tokenizer(kTiny, std::nullopt, std::nullopt);
  out = tokenize_pair("é", "b", *t, kBert);
  EXPECT_EQ(out.encoding.offsets, (std::vector<Offsets>{{0, 0}, {0, 2}, {0, 0}, {0, 1}, {0, 0}}));
}

TEST(TokenizeStringLong, WindowsAndTheirTexts) {
  auto t = get_tokenizer(kTiny, 4, std::nullopt);
  // Two tokens per window; 2.5 windows' worth of tokens and a trailing blank.
  const TokenWindows w = tokenize_string_long("  a é\tc d e ", *t, kBert);
  ASSERT_EQ(w.encodings.size(), 3u);
  ASSERT_EQ(w.inputs.size(), 3u);
  EXPECT_EQ(w.inputs[2][0], (I64{2, 18, 3}));
  EXPECT_EQ(w.encodings[1].offsets, (std::vector<Offsets>{{0, 0}, {6, 7}, {8, 9}, {0, 0}}));  // characters
  EXPECT_EQ(w.texts, (std::vector<std::string>{"  a é", "\tc d", " e"}));
}

TEST(TokenizeStringLong, StrideSharesTokensButNotText) {
  const TruncatedTokenizerFile file(R"({"max_length": 5, "stride": 1, "strategy": "LongestFirst"})");
  auto t = get_tokenizer(file.path(), 9, std::nullopt);
  const TokenWindows w = tokenize_string_long("a b c d e", *t, kBert);
  ASSERT_EQ(w.encodings.size(), 2u);
  EXPECT_EQ(w.encodings[1].ids, (std::vector<std::uint32_t>{2, 16, 17, 18, 3}));
  EXPECT_EQ(w.texts, (std::vector<std::string>{"a b c", " d e"}));
}

TEST(TokenizeStringLong, Failure) {
  auto t = get_tokenizer(kTiny, std::nullopt, std::nullopt);
  const TokenWindows w = tokenize_string_long("\xC0\x80", *t, kBert);
  EXPECT_EQ(w.inputs, (std::vector<InputArrays>{{{101}, {1}, {0}}}));
  EXPECT_EQ(w.texts, std::vector<std::string>{""});
}

TEST(TokenizePairLong, EveryWindowHoldsBothSequences) {
  auto t = get_tokenizer(kTiny, 7, std::nullopt);
  const TokenWindows w = tokenize_pair_long("a", "b c d e f", *t, kBert);
  // Room for 4 tokens: the longer sequence gets 3 per window.
  ASSERT_EQ(w.encodings.size(), 2u);
  EXPECT_TRUE(w.texts.empty());
  EXPECT_EQ(w.encodings[0].ids, (std::vector<std::uint32_t>{2, 14, 3, 15, 16, 17, 3}));
  EXPECT_EQ(w.encodings[1].ids, (std::vector<std::uint32_t>{2, 14, 3, 18, 19, 3}));
  EXPECT_EQ(w.encodings[1].offsets[4], (Offsets{8, 9}));  // bytes into the second text
}

std::string repeat_a(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "a ";
  return s;
}

// Windows as building them gives; 1 when the library fails and the stand-in is used.
std::size_t built_windows(const Tokenizer& t, std::size_t n1, std::size_t n2) {
  try {
    return 1 + t.encode_pair(repeat_a(n1), repeat_a(n2)).overflowing.size();
  } catch (const TokenizerError&) {
    return 1;
  }
}

void expect_same_window(const Encoding& got, const Encoding& want) {
  EXPECT_EQ(got.ids, want.ids);
  EXPECT_EQ(got.type_ids, want.type_ids);
  EXPECT_EQ(got.tokens, want.tokens);
  EXPECT_EQ(got.offsets, want.offsets);
  EXPECT_EQ(got.special_tokens_mask, want.special_tokens_mask);
  EXPECT_EQ(got.attention_mask, want.attention_mask);
  EXPECT_EQ(got.words, want.words);
  EXPECT_TRUE(got.overflowing.empty());
}

TEST(PairWindowCount, EqualsTheWindowsBuilt) {
  std::unique_ptr<Tokenizer> t = Tokenizer::from_file(kTiny);
  const std::size_t added = t->added_tokens(true);
  ASSERT_EQ(added, 3u);
  EXPECT_EQ(pair_window_count(50, 50, std::nullopt, added), 1u);
  for (auto strategy :
       {TruncationStrategy::LongestFirst, TruncationStrategy::OnlyFirst, TruncationStrategy::OnlySecond}) {
    for (auto direction : {Direction::Right, Direction::Left}) {
      // Below, at and just past the special tokens' room; short and long windows.
      for (std::size_t max_length : {0u, 2u, 3u, 4u, 5u, 6u, 8u, 13u}) {
        for (std::size_t stride : {0u, 1u, 2u, 4u}) {
          t->set_truncation(TruncationParams{max_length, stride, strategy, direction});
          for (std::size_t n1 : {0u, 1u, 2u, 5u, 17u}) {
            for (std::size_t n2 : {0u, 1u, 3u, 11u}) {
              SCOPED_TRACE(testing::Message() << "strategy " << static_cast<int>(strategy) << " max " << max_length
                                              << " stride " << stride << " n1 " << n1 << " n2 " << n2);
              const std::size_t expected = built_windows(*t, n1, n2);
              EXPECT_EQ(pair_window_count(n1, n2, t->truncation(), added), expected);
              EXPECT_EQ(tokenize_pair_long(repeat_a(n1), repeat_a(n2), *t, kBert).encodings.size(), expected);
              // The first window alone, built from the sequences' heads, is tokenize_pair's.
              const TokenizedText whole = tokenize_pair(repeat_a(n1), repeat_a(n2), *t, kBert);
              const PairHead head = tokenize_pair_head(repeat_a(n1), repeat_a(n2), *t, kBert);
              EXPECT_EQ(head.windows, expected);
              expect_same_window(head.tokenized.encoding, whole.encoding);
              EXPECT_EQ(head.tokenized.inputs, whole.inputs);
            }
          }
        }
      }
    }
  }
}

TEST(TokenizePairLong, RefusesTooManyWindowsBeforeBuildingThem) {
  auto t = get_tokenizer(kTiny, 7, std::nullopt);  // room for 4: two tokens of each side per window
  // 64 tokens a side: 32 x 32 windows, exactly the limit.
  EXPECT_EQ(tokenize_pair_long(repeat_a(64), repeat_a(64), *t, kBert).inputs.size(), kMaxPairWindows);
  try {
    tokenize_pair_long(repeat_a(100), repeat_a(66), *t, kBert);
    FAIL() << "expected TooManyWindows";
  } catch (const TooManyWindows& e) {
    EXPECT_EQ(e.windows(), 50u * 33u);
    EXPECT_EQ(e.limit(), 1024u);
  }
  // A million windows' worth of text is refused at once rather than exhausting memory.
  EXPECT_THROW(tokenize_pair_long(repeat_a(2000), repeat_a(2000), *t, kBert), TooManyWindows);
  // The stand-in path is unaffected: an invalid pair still gives one window.
  EXPECT_EQ(tokenize_pair_long("\xFF", repeat_a(2000), *t, kBert).inputs,
            (std::vector<InputArrays>{{{101}, {1}, {0}}}));
}

TEST(TokenizePairHead, RefusesBeyondTheWindowLimitBeforeBuildingAny) {
  auto t = get_tokenizer(kTiny, 7, std::nullopt);  // room for 4 a pair, two tokens of each side per window
  // 64 x 64 tokens: 32 x 32 windows, the limit itself; 66 make 33 x 32.
  PairHead head = tokenize_pair_head(repeat_a(64), repeat_a(64), *t, kBert);
  EXPECT_EQ(head.windows, kMaxPairWindows);
  EXPECT_EQ(head.tokenized.inputs[0], (I64{2, 14, 14, 3, 14, 14, 3}));
  head = tokenize_pair_head(repeat_a(64), repeat_a(66), *t, kBert);
  EXPECT_EQ(head.windows, 32u * 33u);
  EXPECT_TRUE(head.tokenized.inputs.empty());
  // A side longer than 1025 windows' room is refused on its own, counted no further.
  head = tokenize_pair_head(repeat_a(4 * 1025 + 1), "a", *t, kBert);
  EXPECT_EQ(head.windows, kMaxPairWindows + 1);
  EXPECT_TRUE(head.tokenized.inputs.empty());
  head = tokenize_pair_head("a", repeat_a(100000), *t, kBert, 3);
  EXPECT_EQ(head.windows, 4u);
  // Invalid text gets the stand-in, as tokenize_pair gives it.
  head = tokenize_pair_head("\xFF", repeat_a(100000), *t, kBert);
  EXPECT_EQ(head.windows, 1u);
  EXPECT_EQ(head.tokenized.inputs, (InputArrays{{101}, {1}, {0}}));
}

TEST(Realign, CutsByCharactersWithoutGapsOrOverlap) {
  auto window = [](const std::vector<Offsets>& offsets) {
    Encoding e;
    for (auto o : offsets) e.push(0, 0, "", o, 0, 1, std::nullopt);
    return e;
  };
  // Ends walk back over closing specials and padding; ends past the text are clamped.
  EXPECT_EQ(realign("añb日c", {window({{0, 0}, {0, 2}, {0, 0}, {0, 0}}), window({{0, 0}, {3, 4}, {0, 0}}),
                               window({{0, 0}, {4, 99}, {0, 0}})}),
            (std::vector<std::string>{"añ", "b日", "c"}));
  // The same in ASCII text, which is cut by bytes directly.
  EXPECT_EQ(realign("abcd", {window({{0, 0}, {0, 2}, {0, 0}}), window({{0, 0}, {3, 99}, {0, 0}})}),
            (std::vector<std::string>{"ab", "cd"}));
  // Only token 0 has a non-zero end: it is used, whatever it is.
  EXPECT_EQ(realign("abc", {window({{0, 2}, {0, 0}})}), std::vector<std::string>{"ab"});
  // A window ending before the previous one (unusual files) gets nothing.
  EXPECT_EQ(realign("abc", {window({{0, 0}, {0, 2}}), window({{0, 0}, {0, 1}}), window({})}),
            (std::vector<std::string>{"ab", "", ""}));
}

}  // namespace
}  // namespace tavrin::tok
