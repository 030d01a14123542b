// Expected values come from the reference tokenizer run on the same files.
#include "src/tok/tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/tok/error.h"

namespace tavrin::tok {
namespace {

using Ids = std::vector<std::uint32_t>;
using Offs = std::vector<Offsets>;

// The path is relative, so the tests find the file only when run from the directory that holds
// src/.
const char* kTiny = "src/tok/testdata/tiny_wordpiece.json";

std::unique_ptr<Tokenizer> tiny() { return Tokenizer::from_file(kTiny); }

// Parses the file afresh on every call, so a test can edit the result without changing what
// another test or table row sees. A file that cannot be opened ends in a parse exception here, not
// in a TokenizerError.
nlohmann::json tiny_json() {
  std::ifstream in(kTiny);
  return nlohmann::json::parse(in);
}

// Lists the first window's ids and then those of its overflowing windows, in the order the
// tokenizer produced them. It goes one level deep: overflowing windows nested inside another
// overflowing window would not be listed.
std::vector<Ids> window_ids(const Encoding& e) {
  std::vector<Ids> out{e.ids};
  for (const auto& o : e.overflowing) out.push_back(o.ids);
  return out;
}

// One text with the ids and offsets expected for it, special tokens included. The two lists run in
// parallel, and special tokens carry the empty range {0, 0}.
struct Case {
  std::string text;
  Ids ids;
  Offs offsets;  // characters
};

TEST(Tokenizer, EncodesLikeTheReference) {
  // Offsets point into the text as given, not into its normalized form: in "The unaffable cafés!"
  // the é counts as one character, so the word's two pieces are {14, 18} and {18, 19}. The row
  // with a NUL passes its length, 9 bytes, because a plain literal would end at the NUL; its first
  // word spans {0, 5} since the removed characters still take up positions.
  const std::vector<Case> cases = {
      {"", {2, 3}, {{0, 0}, {0, 0}}},
      {"The unaffable cafés!",
       {2, 4, 5, 6, 7, 22, 13, 10, 3},
       {{0, 0}, {0, 3}, {4, 6}, {6, 9}, {9, 13}, {14, 18}, {18, 19}, {19, 20}, {0, 0}}},
      {"CAFÉ, Café.", {2, 22, 11, 22, 12, 3}, {{0, 0}, {0, 4}, {4, 5}, {6, 10}, {10, 11}, {0, 0}}},
      // lstrip/rstrip special token swallows the blanks around it
      {"x<m>  y", {2, 1, 26, 1, 3}, {{0, 0}, {0, 1}, {1, 6}, {6, 7}, {0, 0}}},
      // single_word added token, matched after normalization
      {"say hello world", {2, 1, 36, 3}, {{0, 0}, {0, 3}, {4, 15}, {0, 0}}},
      {"sayhello world", {2, 1, 9, 3}, {{0, 0}, {0, 8}, {9, 14}, {0, 0}}},
      {"hello worlds", {2, 8, 9, 13, 3}, {{0, 0}, {0, 5}, {6, 11}, {11, 12}, {0, 0}}},
      {"HELLO  World", {2, 8, 9, 3}, {{0, 0}, {0, 5}, {7, 12}, {0, 0}}},
      {"日本", {2, 24, 25, 3}, {{0, 0}, {0, 1}, {1, 2}, {0, 0}}},
      {"we'll don't",
       {2, 29, 27, 1, 32, 27, 33, 3},
       {{0, 0}, {0, 2}, {2, 3}, {3, 5}, {6, 9}, {9, 10}, {10, 11}, {0, 0}}},
      // longer than max_input_chars_per_word
      {"unaffableunaffable", {2, 1, 3}, {{0, 0}, {0, 18}, {0, 0}}},
      // NUL and zero-width space are cleaned away, the tab splits
      {std::string("a\0b\u200Bc\td", 9), {2, 1, 17, 3}, {{0, 0}, {0, 5}, {6, 7}, {0, 0}}},
      {"éé", {2, 18, 23, 3}, {{0, 0}, {0, 1}, {1, 2}, {0, 0}}},
  };
  auto t = tiny();
  for (const auto& c : cases) {
    const Encoding e = t->encode(c.text, OffsetUnit::Chars);
    EXPECT_EQ(e.ids, c.ids) << c.text;
    EXPECT_EQ(e.offsets, c.offsets) << c.text;
    // The parentheses matter: they make one 1 per token, where braces would make a list of two
    // numbers. Without padding, no position is masked out.
    EXPECT_EQ(e.attention_mask, Ids(c.ids.size(), 1)) << c.text;
  }
}

TEST(Tokenizer, ByteOffsetsCountBytes) {
  // No unit is given, so the default, bytes, applies. Each é takes 2 bytes and each ideograph 3:
  // the blank sits at byte 4 and the ideographs cover {5, 8} and {8, 11}.
  const Encoding e = tiny()->encode("éé 日本");
  EXPECT_EQ(e.offsets, (Offs{{0, 0}, {0, 2}, {2, 4}, {5, 8}, {8, 11}, {0, 0}}));
}

TEST(Tokenizer, PairTypesAndOffsets) {
  // The second text's offsets start again from 0, so only the type id tells which text an offset
  // belongs to. The separator between the texts has type 0 like the first text, and the last one
  // has type 1. The é is 2 bytes, which puts "c" at {3, 4}.
  const Encoding e = tiny()->encode_pair("a b", "é c");
  EXPECT_EQ(e.ids, (Ids{2, 14, 15, 3, 18, 16, 3}));
  EXPECT_EQ(e.type_ids, (Ids{0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(e.offsets, (Offs{{0, 0}, {0, 1}, {2, 3}, {0, 0}, {0, 2}, {3, 4}, {0, 0}}));
}

TEST(Tokenizer, TruncationWindows) {
  // Truncation settings and the windows expected from them, the first window leading and the
  // overflowing ones after it.
  struct W {
    std::size_t max;
    std::size_t stride;
    Direction dir;
    std::vector<Ids> windows;
  };
  // The text has 17 tokens and a maximum of 6 leaves room for 4 beside the two special tokens.
  // Each window starts 4 minus stride tokens after the one before: with stride 2 the starts are 0,
  // 2, 4 and so on to 14, where the end is reached and no further window follows. Cutting from the
  // left counts from the end instead: with stride 1 the windows end at 17, 14, 11, 8, 5 and 2, so
  // the last one holds just two text tokens.
  const std::vector<W> cases = {
      {6,
       0,
       Direction::Right,
       {{2, 14, 15, 16, 17, 3}, {2, 18, 19, 20, 21, 3}, {2, 14, 15, 16, 17, 3}, {2, 18, 19, 20, 21, 3}, {2, 14, 3}}},
      {6,
       2,
       Direction::Right,
       {{2, 14, 15, 16, 17, 3},
        {2, 16, 17, 18, 19, 3},
        {2, 18, 19, 20, 21, 3},
        {2, 20, 21, 14, 15, 3},
        {2, 14, 15, 16, 17, 3},
        {2, 16, 17, 18, 19, 3},
        {2, 18, 19, 20, 21, 3},
        {2, 20, 21, 14, 3}}},
      {6,
       1,
       Direction::Left,
       {{2, 19, 20, 21, 14, 3},
        {2, 16, 17, 18, 19, 3},
        {2, 21, 14, 15, 16, 3},
        {2, 18, 19, 20, 21, 3},
        {2, 15, 16, 17, 18, 3},
        {2, 14, 15, 3}}},
  };
  for (const auto& c : cases) {
    // Each row gets a tokenizer of its own, because set_truncation changes the object it is called
    // on.
    auto t = tiny();
    t->set_truncation(TruncationParams{c.max, c.stride, TruncationStrategy::LongestFirst, c.dir});
    EXPECT_EQ(window_ids(t->encode("a b c d e f g h a b c d e f g h a")), c.windows) << c.max << " " << c.stride;
  }
}

TEST(Tokenizer, PairTruncationStrategies) {
  auto t = tiny();
  // A pair takes 3 special tokens, so 7 leaves room for 4 of the 8 text tokens, shared out as 2
  // and 2. The first text then falls into pieces of 2, 2 and 1 tokens and the second into 2 and 1.
  // Every combination of the pieces appears, 6 windows in all: first the two kept heads, then each
  // later piece of the first text with each piece of the second, and last the first text's head
  // with the second's later piece.
  t->set_truncation(TruncationParams{7, 0, TruncationStrategy::LongestFirst, Direction::Right});
  EXPECT_EQ(window_ids(t->encode_pair("a b c d e", "f g h")), (std::vector<Ids>{{2, 14, 15, 3, 19, 20, 3},
                                                                                {2, 16, 17, 3, 19, 20, 3},
                                                                                {2, 16, 17, 3, 21, 3},
                                                                                {2, 18, 3, 19, 20, 3},
                                                                                {2, 18, 3, 21, 3},
                                                                                {2, 14, 15, 3, 21, 3}}));
  // Windows of the second sequence keep its type id.
  const Encoding e = t->encode_pair("a b c d e", "f g h");
  EXPECT_EQ(e.overflowing[0].type_ids, (Ids{0, 0, 0, 0, 1, 1, 1}));

  // Only the first text may shrink here. The second keeps its 3 tokens, which with 3 special ones
  // leaves a single place, so the first text's 5 tokens make 5 windows.
  t->set_truncation(TruncationParams{7, 0, TruncationStrategy::OnlyFirst, Direction::Right});
  EXPECT_EQ(window_ids(t->encode_pair("a b c d e", "f g h")), (std::vector<Ids>{{2, 14, 3, 19, 20, 21, 3},
                                                                                {2, 15, 3, 19, 20, 21, 3},
                                                                                {2, 16, 3, 19, 20, 21, 3},
                                                                                {2, 17, 3, 19, 20, 21, 3},
                                                                                {2, 18, 3, 19, 20, 21, 3}}));

  // The pair is 4 tokens over the limit while the second text has only 3 to give. The single text
  // needs 6 + 2 = 8 places, one more than allowed, so it has to be cut and the strategy names a
  // text that is not there.
  t->set_truncation(TruncationParams{7, 0, TruncationStrategy::OnlySecond, Direction::Right});
  EXPECT_THROW(t->encode_pair("a b c d e", "f g h"), TokenizerError);  // the second is too short to cut
  EXPECT_THROW(t->encode("a b c d e f"), TokenizerError);              // there is no second
}

TEST(Tokenizer, TruncationThatCannotWorkIsAnError) {
  auto t = tiny();
  // Windows advance by their room minus the stride. Here that is 2 - 2 = 0, so a second window
  // would start where the first did and the end would never be reached.
  t->set_truncation(TruncationParams{4, 2, TruncationStrategy::LongestFirst, Direction::Right});
  EXPECT_THROW(t->encode("a b c d e"), TokenizerError);  // stride must stay below 4 - 2
  t->set_truncation(TruncationParams{1, 0, TruncationStrategy::LongestFirst, Direction::Right});
  EXPECT_THROW(t->encode("a"), TokenizerError);  // no room next to [CLS] and [SEP]
}

TEST(Tokenizer, Padding) {
  auto j = tiny_json();
  // "a b" encodes to 4 tokens, so a fixed length of 8 puts 4 pads in front. The pad type id is 1
  // on purpose: it differs from the text's 0, so the check on type ids shows that the setting is
  // used. Pads also get attention 0 and the range {0, 0}.
  j["padding"] = {{"strategy", {{"Fixed", 8}}}, {"direction", "Left"}, {"pad_to_multiple_of", nullptr}, {"pad_id", 0},
                  {"pad_type_id", 1},           {"pad_token", "[PAD]"}};
  Encoding e = Tokenizer::from_json(j)->encode("a b");
  EXPECT_EQ(e.ids, (Ids{0, 0, 0, 0, 2, 14, 15, 3}));
  EXPECT_EQ(e.type_ids, (Ids{1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(e.attention_mask, (Ids{0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(e.offsets[0], (Offsets{0, 0}));

  // A maximum of 5 leaves room for 3 text tokens, so the fourth goes to an overflowing window. The
  // first window's length of 5 is rounded up to the next multiple of 4, which is 8. The
  // overflowing window has 3 tokens and would round to 4 by itself, yet it is expected at 8: all
  // windows share the first one's target.
  j["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Right"}, {"pad_to_multiple_of", 4}, {"pad_id", 0},
                  {"pad_type_id", 0},           {"pad_token", "[PAD]"}};
  j["truncation"] = {{"max_length", 5}, {"stride", 0}, {"strategy", "LongestFirst"}, {"direction", "Right"}};
  e = Tokenizer::from_json(j)->encode("a b c d");
  EXPECT_EQ(e.ids, (Ids{2, 14, 15, 16, 3, 0, 0, 0}));
  EXPECT_EQ(e.attention_mask, (Ids{1, 1, 1, 1, 1, 0, 0, 0}));
  // Overflowing windows are padded like the first.
  EXPECT_EQ(e.overflowing.at(0).ids, (Ids{2, 17, 3, 0, 0, 0, 0, 0}));
}

TEST(Tokenizer, Decode) {
  auto t = tiny();
  // Id 999 is in no vocabulary and leaves no trace in the text. Continuation pieces join the piece
  // before them, so 5, 6 and 7 become one word, and "!" loses the blank before it.
  EXPECT_EQ(t->decode({2, 4, 5, 6, 7, 10, 26, 36, 29, 30, 31, 3, 999}, false),
            "[CLS] the unaffable! <m> hello world we' s [SEP]");
  // Skipping depends on the token's special flag, not on its being an added token: "<m>" goes
  // along with [CLS] and [SEP], while the added token "hello world" stays.
  EXPECT_EQ(t->decode({2, 4, 5, 6, 7, 10, 26, 36, 3}, true), "the unaffable! hello world");
}

TEST(Tokenizer, RefusesBadFiles) {
  // One edit that makes the good file unacceptable, and a piece of text the error message must
  // contain. The message is matched as a substring, so its wording may change as long as it still
  // names the offending part.
  struct Bad {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    const char* message;
  };
  // Each edit breaks one thing only, so the error can come from nothing else. The huge id,
  // 4000000000, still fits in 32 unsigned bits; it has to be refused by a range check, not by a
  // failed conversion.
  const std::vector<Bad> cases = {
      {"unknown normalizer",
       [](auto& j) {
         j["normalizer"] = {{"type", "Precompiled2"}};
       },
       "Precompiled2"},
      {"unknown option", [](auto& j) { j["normalizer"]["fancy"] = true; }, "fancy"},
      {"unknown model", [](auto& j) { j["model"]["type"] = "Mystery"; }, "Mystery"},
      {"bad behavior",
       [](auto& j) {
         j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", "x"}}}, {"behavior", "Sideways"}};
       },
       "Sideways"},
      {"bad regex",
       [](auto& j) {
         j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(("}}}, {"behavior", "Isolated"}};
       },
       "(("},
      {"undefined special", [](auto& j) { j["post_processor"]["special_tokens"].erase("[SEP]"); }, "[SEP]"},
      {"wrong field type", [](auto& j) { j["normalizer"]["lowercase"] = "yes"; }, "lowercase"},
      {"huge id", [](auto& j) { j["model"]["vocab"]["zzz"] = 4000000000u; }, "out of range"},
      {"no model", [](auto& j) { j.erase("model"); }, "model"},
      {"unknown top-level key", [](auto& j) { j["extras"] = 1; }, "extras"},
  };
  for (const auto& c : cases) {
    auto j = tiny_json();
    c.edit(j);
    // A try block is used instead of EXPECT_THROW because the message is examined too. An
    // exception of another type is not caught here and fails the test, so errors of the JSON
    // library must not escape from loading unconverted.
    try {
      Tokenizer::from_json(j);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const TokenizerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // Text that is not JSON and a path that does not exist must give the same error type as a bad
  // setting, so that callers need a single catch.
  EXPECT_THROW(Tokenizer::from_string("{not json"), TokenizerError);
  EXPECT_THROW(Tokenizer::from_file("/nonexistent/tokenizer.json"), TokenizerError);
}

TEST(Tokenizer, OldFilesWithoutModelType) {
  auto j = tiny_json();
  // With no "type" the model's kind is inferred from its other keys. Both edits act on the same
  // object: first the WordPiece keys are still there and "unaffable" splits into 5, 6, 7; once two
  // of them are gone the vocabulary is looked up by whole words, and the same word becomes the
  // unknown token 1.
  j["model"].erase("type");
  EXPECT_EQ(Tokenizer::from_json(j)->encode("unaffable").ids, (Ids{2, 5, 6, 7, 3}));  // WordPiece keys
  j["model"].erase("continuing_subword_prefix");
  j["model"].erase("max_input_chars_per_word");
  EXPECT_EQ(Tokenizer::from_json(j)->encode("the unaffable").ids, (Ids{2, 4, 1, 3}));  // WordLevel
}

TEST(Tokenizer, RefusesInvalidUtf8AndMissingUnknownToken) {
  auto t = tiny();
  // The byte C3 opens a two-byte sequence that the text ends without completing. The pair case
  // puts the bad bytes in the second text, so checking the first alone would not be enough.
  EXPECT_THROW(t->encode("a\xC3"), TokenizerError);
  EXPECT_THROW(t->encode_pair("a", "\xED\xA0\x80"), TokenizerError);  // a UTF-16 surrogate
  auto j = tiny_json();
  j["model"]["unk_token"] = "[NOPE]";
  // Loading and encoding share one statement, so the test accepts the error from either of them.
  EXPECT_THROW(Tokenizer::from_json(j)->encode("zzz"), TokenizerError);
}

TEST(Tokenizer, OtherComponents) {
  // A pipeline of the other part-1 components; expectations from the reference.
  auto j = tiny_json();
  // The order counts: NFKD separates é into a letter and its accent, which StripAccents can then
  // remove. The digit 7 becomes "b" here, so the Digits stage that follows finds no digit to split
  // off.
  j["normalizer"] = {{"type", "Sequence"},
                     {"normalizers",
                      {{{"type", "NFKD"}},
                       {{"type", "StripAccents"}},
                       {{"type", "Lowercase"}},
                       {{"type", "Replace"}, {"pattern", {{"Regex", "\\d"}}}, {"content", "b"}},
                       {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}}}};
  // Contiguous keeps a run of punctuation together, so "!!," stays one word, which the vocabulary
  // does not hold: hence a single unknown token over bytes {11, 14}.
  j["pre_tokenizer"] = {{"type", "Sequence"},
                        {"pretokenizers",
                         {{{"type", "WhitespaceSplit"}},
                          {{"type", "Punctuation"}, {"behavior", "Contiguous"}},
                          {{"type", "Digits"}, {"individual_digits", true}}}}};
  j["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
  const Encoding e = Tokenizer::from_json(j)->encode_pair("  Ⅻ Café!!, 7 ", "A");
  EXPECT_EQ(e.ids, (Ids{2, 1, 22, 1, 15, 3, 14, 3}));
  EXPECT_EQ(e.type_ids, (Ids{0, 0, 0, 0, 0, 0, 1, 1}));
  // Offsets survive changes of length: the numeral Ⅻ turns into three letters but still maps to
  // its own 3 bytes, {2, 5}. The two blanks that Strip removes still count, so nothing starts
  // before byte 2.
  EXPECT_EQ(e.offsets, (Offs{{0, 0}, {2, 5}, {6, 11}, {11, 14}, {15, 16}, {0, 0}, {0, 1}, {0, 0}}));
}

// encode and encode_windows build the windows themselves where the post-processor only
// adds special tokens; they must match the general steps (encode_windows without the
// token texts).
TEST(Tokenizer, WindowsBuiltDirectlyMatchEncode) {
  using Json = nlohmann::json;
  const Json cls = {{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}};
  // The type ids here differ from the usual ones for a single text, so a builder that assumed 0
  // for everything would be noticed.
  const Json sep = {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 1}}}};
  const Json a1 = {{"Sequence", {{"id", "A"}, {"type_id", 1}}}};
  // Replaces only the template for a single text and keeps the rest of the file's post-processor,
  // whose special_tokens map is where the names [CLS] and [SEP] get their ids.
  auto tmpl = [&](Json single) {
    Json p = tiny_json()["post_processor"];
    p["single"] = std::move(single);
    return p;
  };
  // A post-processor setting, and whether encode_windows is expected to leave `tokens` empty with
  // it. The flag affects only that one check; every other field must agree in both cases.
  struct Processor {
    const char* name;
    Json json;
    bool direct;  // built without token texts
  };
  // The rows marked false are a template that uses the text twice and Roberta with its default
  // offset trimming; for these the windows must carry token texts. The same Roberta setting with
  // trimming turned off is expected to do without them.
  const std::vector<Processor> processors = {
      {"template", tiny_json()["post_processor"], true},
      {"template, text type 1, two specials before", tmpl({cls, cls, a1, sep}), true},
      {"template, text twice", tmpl({cls, a1, sep, a1}), false},
      {"bert", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}, true},
      {"sequence of one", {{"type", "Sequence"}, {"processors", {tiny_json()["post_processor"]}}}, true},
      {"roberta", {{"type", "RobertaProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}, false},
      {"roberta, no trimming",
       {{"type", "RobertaProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}, {"trim_offsets", false}},
       true},
      {"none", nullptr, true},
  };
  auto truncation = [](std::size_t max, std::size_t stride, const char* strategy, const char* direction) {
    return Json{{"max_length", max}, {"stride", stride}, {"strategy", strategy}, {"direction", direction}};
  };
  // How much room a maximum leaves depends on the post-processor: a maximum of 4 leaves 2 places
  // beside two special tokens, 1 beside three, and all 4 when there is none. Stride 3 is thus an
  // error for some processors and valid for others, which is why the test does not list the
  // outcomes but takes them from the general steps.
  const std::vector<Json> truncations = {
      nullptr,
      truncation(6, 0, "LongestFirst", "Right"),
      truncation(7, 2, "LongestFirst", "Right"),
      truncation(6, 1, "OnlyFirst", "Left"),
      truncation(4, 3, "LongestFirst", "Right"),  // stride too large for the room left: an error
      truncation(4, 0, "OnlySecond", "Right"),    // an error once the text is cut
      truncation(3, 0, "LongestFirst", "Right"),  // no room for text after two specials
      truncation(2, 0, "LongestFirst", "Right"),
  };
  // The fixed length of 9 exceeds every maximum above, so each truncated window needs pads. The
  // other setting derives the length from the encoding and rounds it up.
  const std::vector<Json> paddings = {
      nullptr,
      {{"strategy", {{"Fixed", 9}}}, {"direction", "Left"}, {"pad_id", 0}, {"pad_type_id", 1}, {"pad_token", "[PAD]"}},
      {{"strategy", "BatchLongest"},
       {"direction", "Right"},
       {"pad_to_multiple_of", 4},
       {"pad_id", 0},
       {"pad_type_id", 0},
       {"pad_token", "[PAD]"}},
  };
  const std::vector<std::string> texts = {"", "a", "a b c d e f g h a b c",
                                          "日本 éé cafés! x<m>  y hello world unaffableunaffable a b"};
  // Every processor meets every truncation, padding, text and unit, 8 x 8 x 3 x 4 x 2 = 1536
  // combinations, so each shortcut is also tried together with settings that might rule it out.
  for (const auto& p : processors) {
    for (const auto& tr : truncations) {
      for (const auto& pad : paddings) {
        auto j = tiny_json();
        j["post_processor"] = p.json;
        j["truncation"] = tr;
        j["padding"] = pad;
        auto t = Tokenizer::from_json(j);
        for (const auto& text : texts) {
          for (OffsetUnit unit : {OffsetUnit::Bytes, OffsetUnit::Chars}) {
            const std::string where = std::string(p.name) + " " + tr.dump() + " " + pad.dump() + " '" + text + "'";
            // Turns an encoding with nested windows into the flat list that encode_windows
            // returns, so both forms can be compared index by index. The nested list is cleared
            // because its elements have been moved from.
            auto flat = [](Encoding e) {
              std::vector<Encoding> out{std::move(e)};
              for (auto& o : out[0].overflowing) out.push_back(std::move(o));
              out[0].overflowing.clear();
              return out;
            };
            // The reference: the general steps, tokens first, then truncation, special tokens, padding.
            std::vector<Encoding> want;
            try {
              // encode_sequence applies no truncation, special tokens or padding; post_process
              // adds them afterwards. Any error raised on this path must also come from both other
              // entry points, after which there is nothing to compare.
              want = flat(t->post_process(t->encode_sequence(text, 0, unit), std::nullopt, true));
            } catch (const TokenizerError&) {
              EXPECT_THROW(t->encode_windows(text, unit), TokenizerError) << where;
              EXPECT_THROW(t->encode(text, unit), TokenizerError) << where;
              continue;
            }
            const std::vector<Encoding> windows = t->encode_windows(text, unit);
            const std::vector<Encoding> encoded = flat(t->encode(text, unit));
            for (const auto* got : {&windows, &encoded}) {
              // encode must supply token texts whatever the processor; encode_windows does so only
              // where the processor needs them.
              const bool with_texts = got == &encoded || !p.direct;
              // Has to be an ASSERT: the loop below indexes `want` by the other list's length.
              ASSERT_EQ(got->size(), want.size()) << where;
              for (std::size_t k = 0; k < got->size(); ++k) {
                const Encoding& g = (*got)[k];
                const std::string at = where + (with_texts ? " with" : " without") + " texts, window " +
                                       std::to_string(k);
                EXPECT_EQ(g.ids, want[k].ids) << at;
                EXPECT_EQ(g.type_ids, want[k].type_ids) << at;
                EXPECT_EQ(g.offsets, want[k].offsets) << at;
                EXPECT_EQ(g.attention_mask, want[k].attention_mask) << at;
                EXPECT_EQ(g.special_tokens_mask, want[k].special_tokens_mask) << at;
                EXPECT_EQ(g.words, want[k].words) << at;
                EXPECT_EQ(g.tokens, with_texts ? want[k].tokens : std::vector<std::string>()) << at;
                EXPECT_TRUE(g.overflowing.empty()) << at;
              }
            }
          }
        }
      }
    }
  }
  // This needs a check of its own, because the comparison above runs on valid text and
  // encode_sequence does not look at the encoding.
  EXPECT_THROW(tiny()->encode_windows("a\xC3", OffsetUnit::Chars), TokenizerError);
}

// Long texts are tokenized in pieces cut before blanks where that cannot change the
// result; a pre-tokenizer wrapped in a Sequence is never cut, which gives the reference.
// The same pre-tokenizer followed by a split that never matches, which no check can
// vouch for: the text is then always tokenized whole.
nlohmann::json whole_text(const nlohmann::json& pre_tokenizer) {
  // The pattern is a negative lookahead for nothing, which fails at every position, so the stage
  // passes its pieces on unchanged. With no pre-tokenizer it stands alone in the list, since a
  // null entry would not describe a stage.
  const nlohmann::json never = {
      {"type", "Split"}, {"pattern", {{"Regex", "(?!)"}}}, {"behavior", "Isolated"}, {"invert", false}};
  return {{"type", "Sequence"},
          {"pretokenizers",
           pre_tokenizer.is_null() ? nlohmann::json::array({never}) : nlohmann::json::array({pre_tokenizer, never})}};
}

TEST(Tokenizer, LongTextsCutIntoPiecesEncodeAsWhole) {
  using Json = nlohmann::json;
  std::string varied;
  const std::vector<std::string> phrases = {
      "The unaffable cafés! ", "hello world ", "日本\u3000x<m>  y ", "we'll\tdon't ", "a  b,c ", "CAFÉ. ", "éé\n"};
  // The second index runs through 0 to 4 while the first runs through all 7 phrases, so the pairs
  // repeat only after 35 rounds and cuts land in differing surroundings.
  for (std::size_t i = 0; varied.size() < 40000; ++i) varied += phrases[i % phrases.size()] + phrases[(i * 3) % 5];
  // The first cut falls right after "<m>": a token taking the blanks after it must stop the cutting.
  const std::string at_cut = std::string(8190, 'a') + "<m>  y " + varied;
  // No blank at all: BERT's chain may cut before an ideograph, whatever precedes it.
  std::string ideographs;
  while (ideographs.size() < 40000) ideographs += "日本é\u0301\u03a3\u03a3日abc<m>日\u0301本,日\u3000本";
  // The first such cut right after "<m>", and between the two ideographs of "日本".
  const std::string after_token = std::string(8189, 'a') + "<m>" + ideographs;
  // The lengths of the runs of "a" are chosen by byte. In at_cut "<m>" covers bytes 8190 to 8192
  // and the first blank is at 8193. In after_token it ends just before an ideograph at 8192. Here
  // the first ideograph covers 8190 to 8192 and the second starts at 8193. These numbers go with
  // the size of the pieces: if that changes, adjust them, or the cuts move elsewhere and the test
  // passes without trying these spots.
  const std::string in_pair = std::string(8190, 'a') + ideographs;
  struct Edit {
    const char* what;
    std::function<void(Json&)> edit;
  };
  // The file's "<m>" takes the blanks on both sides of it: here only those before it.
  const auto drop_hello_world = [](Json& j) {
    // Leaves "<m>" without rstrip and "hello world" out, as either would keep the text from being
    // cut at blanks. The loop works on copies and builds a new array, so nothing is erased from
    // the array being walked.
    Json kept = Json::array();
    for (auto t : j["added_tokens"]) {
      if (t["content"] == "<m>") t["rstrip"] = false;
      if (t["content"] != "hello world") kept.push_back(t);
    }
    j["added_tokens"] = kept;
  };
  // Some edits permit cutting and others must prevent it. The test does not ask which happened,
  // only that the tokens come out the same.
  const std::vector<Edit> edits = {
      {"as is (an added token holds a blank)", [](Json&) {}},
      {"no added token with a blank", drop_hello_world},
      {"<m> needs word boundaries",
       [&](Json& j) {
         drop_hello_world(j);
         for (auto& t : j["added_tokens"]) {
           if (t["content"] == "<m>") t["single_word"] = true;
         }
       }},
      {"an added token of ideographs",
       [&](Json& j) {
         drop_hello_world(j);
         // Id 36 is free because drop_hello_world has just removed the token that held it. The new
         // token spans two ideographs, so a cut between them would lose the match.
         j["added_tokens"].push_back({{"id", 36}, {"content", "日本"}, {"normalized", false}, {"special", false}});
       }},
      {"<m> takes the blanks after it",
       [&](Json& j) {
         drop_hello_world(j);
         for (auto& t : j["added_tokens"]) {
           if (t["content"] == "<m>") t["rstrip"] = true;
         }
       }},
      {"no normalizer",
       [&](Json& j) {
         drop_hello_world(j);
         j["normalizer"] = nullptr;
       }},
      // Byte-level splitting (the tiny vocabulary makes most words unknown: the
      // pieces and offsets are what matters here).
      {"byte level",
       [&](Json& j) {
         drop_hello_world(j);
         j["normalizer"] = nullptr;
         j["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}};
       }},
      {"byte level, prefix space",
       [&](Json& j) {
         drop_hello_world(j);
         j["normalizer"] = nullptr;
         j["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}};
       }},
      {"byte level without the pattern (the text is one piece)",
       [&](Json& j) {
         drop_hello_world(j);
         j["normalizer"] = nullptr;
         // Without the pattern the whole text is one word. The file's own limit, which 18
         // characters already exceed, would make it a single unknown token, and the model's
         // matching across pieces would not be exercised.
         j["model"]["max_input_chars_per_word"] = 1000000;
         j["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}};
       }},
  };
  for (const auto& e : edits) {
    auto j = tiny_json();
    e.edit(j);
    // Copied after the edit, so the two configurations differ in the pre-tokenizer alone.
    auto whole = j;
    whole["pre_tokenizer"] = whole_text(j["pre_tokenizer"]);
    auto cut = Tokenizer::from_json(j);
    auto reference = Tokenizer::from_json(whole);
    for (const std::string* text :
         std::vector<const std::string*>{&varied, &at_cut, &ideographs, &after_token, &in_pair}) {
      for (OffsetUnit unit : {OffsetUnit::Bytes, OffsetUnit::Chars}) {
        // encode_sequence is compared directly because truncation and special tokens would only
        // hide where the text tokens differ.
        const Encoding want = reference->encode_sequence(*text, 0, unit);
        const Encoding got = cut->encode_sequence(*text, 0, unit);
        EXPECT_EQ(got.ids, want.ids) << e.what;
        EXPECT_EQ(got.offsets, want.offsets) << e.what;
        EXPECT_EQ(got.words, want.words) << e.what;
        EXPECT_EQ(got.tokens, want.tokens) << e.what;
      }
    }
  }
}

// Real files whose stages each vouch for cutting before blanks (CLIP's and t5's
// chains among them) give the whole text's tokens, and files whose stages cannot
// vouch (phi3's text-start mark) are left whole.
TEST(Tokenizer, LongTextsCutIntoPiecesOnRealFiles) {
  using Json = nlohmann::json;
  // Without the variable the current directory serves as the root. The model files are looked up
  // in a directory beside the root, not inside it.
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  const std::string meta = std::string(root ? root : ".") + "/../shared/models-meta/";
  std::string text;
  // The phrases aim at places where a stage may look across a blank: lowercasing a sigma can
  // depend on its neighbours, U+00A8 decomposes into a blank and a mark under compatibility
  // normalization, and the angle-bracket tokens have blanks on one or both sides.
  const std::vector<std::string> phrases = {"The Unaffable CAFÉS! ",
                                            "hello  world ",
                                            "\u65e5\u672c\u3000x  y ",
                                            "we'll\tdon't ",
                                            "\u03a3\u039f\u03a6\u039f\u03a3 a ",
                                            "e\u0301e\u0301 ",
                                            "\u00a8\u00a0x ",
                                            "\r\n1,234.5 ",
                                            "<|end|>   next<s> ",
                                            "x</s>\t<|assistant|> y "};
  for (std::size_t i = 0; text.size() < 40000; ++i) text += phrases[i % phrases.size()] + phrases[(i * 3) % 5];
  // Chinese without a blank, cut before ideographs by the BERT files.
  std::string ideographs;
  while (ideographs.size() < 40000) ideographs += "中文文本，没有空格ABCé。";
  for (const char* model :
       {"clip-vit-b16", "t5-small", "minilm-l6", "bert-base-chinese", "roberta-base", "phi3-mini"}) {
    std::ifstream in(meta + model + "/tokenizer.json");
    // Skipping leaves the whole test at the first file that cannot be opened, so the models listed
    // after it are not tried.
    if (!in) GTEST_SKIP() << "models-meta not found";
    const Json j = Json::parse(in);
    Json whole = j;
    whole["pre_tokenizer"] = whole_text(j["pre_tokenizer"]);
    auto cut = Tokenizer::from_json(j);
    auto reference = Tokenizer::from_json(whole);
    for (const std::string* sample : {&text, &ideographs}) {
      for (OffsetUnit unit : {OffsetUnit::Bytes, OffsetUnit::Chars}) {
        const Encoding want = reference->encode_sequence(*sample, 0, unit);
        const Encoding got = cut->encode_sequence(*sample, 0, unit);
        EXPECT_EQ(got.ids, want.ids) << model;
        EXPECT_EQ(got.offsets, want.offsets) << model;
        EXPECT_EQ(got.words, want.words) << model;
      }
    }
  }
}

// The head is the whole encoding's start at any keep and limit, across the pieces a
// long text is read in, and the count stops one past the limit.
TEST(Tokenizer, EncodeHeadIsTheStartOfTheWholeEncoding) {
  auto t = Tokenizer::from_file("tests/models/cross-encoder/tokenizer.json");
  std::string text;
  // Mixes words with an accent and ideographs into plain ones, so byte and character offsets drift
  // apart along the text.
  for (std::size_t i = 0; text.size() < 40000; ++i) text += i % 3 == 0 ? "Caf\u00e9 \u65e5\u672c " : "word ";
  for (OffsetUnit unit : {OffsetUnit::Bytes, OffsetUnit::Chars}) {
    const Encoding whole = t->encode_sequence(text, 1, unit);
    // The pairs cover the edges. {0, 0} keeps nothing, yet the count is 1, meaning "more than 0".
    // {5, 3} stops after 4 tokens, so the head holds 4 although 5 were asked for. A limit of one
    // below the full size makes the count equal the size, and the last pair exceeds the text, so
    // the count is exact.
    for (const auto& [keep, limit] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 0}, {5, 3}, {126, 126}, {4000, 5000}, {whole.size(), whole.size() - 1}, {100000, 1000000}}) {
      SCOPED_TRACE(testing::Message() << "keep " << keep << " limit " << limit);
      std::size_t count = 0;
      const Encoding head = t->encode_head(text, 1, unit, keep, limit, count);
      EXPECT_EQ(count, std::min(whole.size(), limit + 1));
      // The head is bounded by `keep` and also by the number of tokens seen, whichever is smaller.
      // The type is signed because it is added to iterators.
      const auto n = static_cast<std::ptrdiff_t>(std::min(keep, count));
      EXPECT_EQ(head.ids, Ids(whole.ids.begin(), whole.ids.begin() + n));
      EXPECT_EQ(head.type_ids, Ids(whole.type_ids.begin(), whole.type_ids.begin() + n));
      EXPECT_EQ(head.offsets, Offs(whole.offsets.begin(), whole.offsets.begin() + n));
      EXPECT_EQ(head.words, decltype(whole.words)(whole.words.begin(), whole.words.begin() + n));
      EXPECT_EQ(head.tokens, std::vector<std::string>(whole.tokens.begin(), whole.tokens.begin() + n));
    }
  }
}

TEST(Tokenizer, EncodesFromManyThreadsAtOnce) {
  // Holding the tokenizer as const leaves the threads only its const methods; the setters cannot
  // be called through this pointer.
  std::shared_ptr<const Tokenizer> t = tiny();
  const std::string text = "The unaffable cafés! hello world 日本 we'll";
  const Encoding expected = t->encode(text);
  std::vector<std::thread> threads;
  // One int per thread, so no two threads write the same element. A vector<bool> would pack
  // several flags into one word and make these writes a data race.
  std::vector<int> ok(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      // k is captured by value because the loop variable changes while the threads run. Each equal
      // result adds 1, so 200 means that every round matched; the counters are read only after all
      // threads are joined.
      for (int i = 0; i < 200; ++i) ok[static_cast<std::size_t>(k)] += t->encode(text).ids == expected.ids;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 200));
}

}  // namespace
}  // namespace tavrin::tok

namespace tavrin::tok {
namespace {

// Byte-level offset trimming done as windows are built (from each id's text, or the
// text an added token matched) gives what the general steps give from token texts.
TEST(Tokenizer, TrimmedOffsetsWithoutTokenTexts) {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  const std::string meta = std::string(root ? root : ".") + "/../shared/models-meta/";
  // Blanks appear at the ends, doubled, as tabs, as U+00A0 and U+0085, and next to added tokens.
  // The last two texts have nothing but blanks or nothing at all, where trimming could move a
  // start past its end.
  const std::vector<std::string> texts = {"Hello  world",
                                          " leading and trailing  ",
                                          "<s> roberta </s> <mask> <pad> <unk> tokens",
                                          "a  <mask>b\t\tc \u00a0 d",
                                          "caf\u00e9   \u65e5\u672c\u8a9e  \u0085 x",
                                          "   ",
                                          ""};
  for (const char* model : {"roberta-base", "twitter-roberta-sentiment", "gpt2"}) {
    if (!std::ifstream(meta + model + "/tokenizer.json")) GTEST_SKIP() << "models-meta not found";
    auto t = Tokenizer::from_file(meta + model + "/tokenizer.json");
    for (const auto& text : texts) {
      for (OffsetUnit unit : {OffsetUnit::Bytes, OffsetUnit::Chars}) {
        const Encoding general = t->encode(text, unit, false);  // trims from the token texts
        const Encoding streamed = t->encode(text, unit, true);
        const std::vector<Encoding> windows = t->encode_windows(text, unit);
        // One window is required because the comparison below reads only the first; the texts are
        // short enough not to be truncated.
        ASSERT_EQ(windows.size(), 1u);
        // Finds how many special tokens stand before the text, taking it that as many come after
        // it. Two added tokens give 1, so token i of the text is compared with position i + 1; a
        // model that adds none gives 0.
        const std::size_t before = streamed.size() - general.size() > 0 ? (streamed.size() - general.size()) / 2 : 0;
        for (std::size_t i = 0; i < general.size(); ++i) {
          EXPECT_EQ(streamed.offsets[before + i], general.offsets[i]) << model << " '" << text << "' token " << i;
          EXPECT_EQ(windows[0].offsets[before + i], general.offsets[i]) << model << " '" << text << "' token " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::tok
