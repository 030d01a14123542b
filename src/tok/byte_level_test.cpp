/*
 * Checks that hand-written splitting patterns cut text exactly where Oniguruma cuts it with the
 * same regex, and that the byte-level helpers map bytes, classify characters, decode tokens and
 * trim offsets as expected. The split tests pass each text to expect_same_split, which runs the
 * pairs from hand_matchers over it and compares the pieces that pieces_of collects. Their texts
 * come from a corpus file and from a seeded random generator. The other tests compare results with
 * fixed values or with Oniguruma's own character classes.
 */
#include "src/tok/byte_level.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "src/tok/pattern.h"
#include "src/tok/unicode.h"

namespace tavrin::tok {
namespace {

// Tuples give gtest the equality and printing it needs to compare whole lists. Unmatched stretches
// stay in with their flag, so a wrong gap shows up as well as a wrong match.
std::vector<std::tuple<std::size_t, std::size_t, bool>> pieces_of(const Pattern& p, std::string_view text) {
  std::vector<PatternPiece> pieces;
  p.find_matches(text, pieces);
  std::vector<std::tuple<std::size_t, std::size_t, bool>> out;
  for (const auto& piece : pieces) out.emplace_back(piece.start, piece.end, piece.is_match);
  return out;
}

std::string repo_file(const std::string& rel) {
  // Without the variable, paths are relative to the working directory, so the corpus is found only
  // when the tests run from the repository root.
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + rel;
}

// Each hand-written matcher against Oniguruma running the regex it stands for.
struct HandMatcher {
  const char* name;
  // Held by reference, so both patterns must outlive the struct; hand_matchers keeps them in
  // static locals, which also builds each regex once rather than once per text.
  const Pattern& fast;
  const RegexPattern& onig;
};

std::vector<HandMatcher> hand_matchers() {
  static const byte_level::Gpt2Pattern gpt2;
  static const RegexPattern gpt2_onig(byte_level::kGpt2Regex);
  static const ClipPattern clip;
  static const RegexPattern clip_onig(kClipRegex);
  static const SpaceRunPattern spaces;
  static const RegexPattern spaces_onig(kSpaceRunRegex);
  return {{"gpt2", gpt2, gpt2_onig}, {"clip", clip, clip_onig}, {"spaces", spaces, spaces_onig}};
}

void expect_same_split(std::string_view text) {
  for (const auto& m : hand_matchers()) {
    // A failed ASSERT_EQ returns from this helper only, not from the calling test; a loop that
    // should stop there has to ask HasFatalFailure.
    ASSERT_EQ(pieces_of(m.fast, text), pieces_of(m.onig, text)) << m.name << " on '" << text << "'";
  }
}

TEST(HandPatterns, MakePatternPicksThemForTheirRegex) {
  auto make = [](const char* re) { return make_pattern(nlohmann::json{{"Regex", re}}, "test"); };
  EXPECT_NE(dynamic_cast<const ClipPattern*>(make(kClipRegex).get()), nullptr);
  EXPECT_NE(dynamic_cast<const SpaceRunPattern*>(make(kSpaceRunRegex).get()), nullptr);
  // A regex without a hand-written matcher has to fall back to the general one.
  EXPECT_NE(dynamic_cast<const RegexPattern*>(make(R"(\s+x)").get()), nullptr);
}

TEST(HandPatterns, SplitTheParityCorpusExactlyAsOniguruma) {
  std::ifstream in(repo_file("tests/tok_parity/corpus.jsonl"));
  ASSERT_TRUE(in) << "corpus not found";
  std::string line;
  int texts = 0;
  while (std::getline(in, line)) {
    // With exceptions turned off, a malformed line parses to a discarded value, which is not an
    // object and is skipped below.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    for (const char* key : {"text", "pair"}) {
      if (j.contains(key) && j[key].is_string()) {
        expect_same_split(j[key].get<std::string>());
        ++texts;
      }
    }
  }
  // Guards against passing without having compared anything, for instance if the corpus lines
  // changed shape.
  EXPECT_GT(texts, 100);
}

TEST(HandPatterns, SplitFuzzedTextExactlyAsOniguruma) {
  // Pieces chosen to hit every alternative and its edges: contractions in every case,
  // spaces of several kinds before letters, digits and symbols, marks and emoji.
  const std::vector<std::string> pool = {
      "'",  "s",  "t",  "re",   "ve",     "m",      "ll",       "d",      "S",      "T",    "RE", "LL", " ", " ",
      "  ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u2003",   "\u0085", "\u200b", "a",    "Z",  "é",  "ß", "Ω",
      "ж",  "中", "あ", "한",   "ा",      "\u0301", "1",        "9",      "٣",      "½",    "Ⅻ",  "²",  "!", ".",
      ",",  "-",  "_",  "$",    "€",      "😀",      "👍🏽", "\u200d", "\ufeff", "\x01", "x"};
  // A fixed seed makes failures repeatable. Taking the remainder, rather than using a standard
  // distribution, gives the same texts with every standard library.
  std::mt19937 rng(20240229);
  expect_same_split("");
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) text += pool[rng() % pool.size()];
    expect_same_split(text);
    if (HasFatalFailure()) return;
  }
}

TEST(Gpt2Pattern, CharacterClassesMatchOnigurumaForEveryCodePoint) {
  const RegexPattern letter(R"(\p{L})"), number(R"(\p{N})"), space(R"(\s)");
  auto matches = [](const RegexPattern& p, const std::string& s) {
    std::vector<PatternPiece> pieces;
    p.find_matches(s, pieces);
    // The string holds one character, so a single matched piece means the class contains it.
    return pieces.size() == 1 && pieces[0].is_match;
  };
  int mismatches = 0;
  // Stops after ten mismatches, so that a wholly wrong table does not flood the log.
  for (char32_t c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
    // Surrogates have no valid UTF-8 form, so there is no text to give the regex.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    unicode::append_utf8(s, c);
    byte_level::CharClass want = byte_level::CharClass::Other;
    if (matches(space, s)) {
      want = byte_level::CharClass::Space;
    } else if (matches(letter, s)) {
      want = byte_level::CharClass::Letter;
    } else if (matches(number, s)) {
      want = byte_level::CharClass::Number;
    }
    if (byte_level::char_class(c) != want) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
      ++mismatches;
    }
  }
}

TEST(ByteLevel, DecodeReadsBytesBackAsLossyUtf8) {
  struct Case {
    std::vector<std::string> tokens;
    std::string want;
  };
  auto chars = [](std::string_view bytes) {
    std::string s;
    // Spells raw bytes the way a token stores them, one mapped character per byte, so the cases
    // can be written as plain bytes.
    for (unsigned char b : bytes) s += byte_level::byte_char_utf8(b);
    return s;
  };
  // The split emoji only works if bytes are joined across tokens before being read as UTF-8. E0
  // needs a second byte from A0 to BF and ED one from 80 to 9F, so in those two cases the lead
  // byte is rejected alone and each following byte gets its own replacement.
  const std::vector<Case> cases = {
      {{chars("Hello"), chars(" world")}, "Hello world"},
      {{chars("\xF0\x9F"), chars("\x98\x80")}, "😀"},                      // an emoji split over two tokens
      {{chars("\xF0\x9F\x98")}, "\xEF\xBF\xBD"},                          // cut short: one replacement
      {{chars("\xE0\x80")}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // bad second byte: two
      {{chars("\xED\xA0\x80")}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {{chars("a\xC3"), chars("\xA9")}, "aé"},
      {{chars("x"), "<mask>"}, "x<mask>"},  // its chars are byte chars too
      {{chars("x"), "中"}, "x中"},          // not a byte char: kept as is
  };
  for (const auto& c : cases) EXPECT_EQ(byte_level::decode(c.tokens), c.want);
}

TEST(ByteLevel, ByteCharsCoverEveryByteOnce) {
  for (int b = 0; b < 256; ++b) {
    const char32_t c = byte_level::byte_char(static_cast<std::uint8_t>(b));
    // The round trip also proves the characters distinct: if two bytes shared one, char_byte could
    // return only one of them.
    EXPECT_EQ(byte_level::char_byte(c), b);
  }
  EXPECT_EQ(byte_level::byte_char(' '), U'\u0120');
  EXPECT_EQ(byte_level::byte_char('A'), U'A');
  EXPECT_EQ(byte_level::char_byte(U'中'), -1);
}

TEST(ByteLevel, TrimOffsetsTakesSpacesOutOfTokens) {
  Encoding e;
  e.push(1, 0, "\u0120hello", {5, 11}, 0, 1, 0);     // leading space
  e.push(2, 0, "x\u0120\u0120", {11, 14}, 0, 1, 1);  // trailing spaces
  e.push(3, 0, "\u0120", {14, 15}, 0, 1, 2);         // only a space: start stops at the end
  Encoding overflow;
  overflow.push(4, 0, "\u0120a", {15, 17}, 0, 1, 3);
  e.overflowing.push_back(overflow);
  byte_level::trim_offsets(e, false);
  // One offset unit goes per blank character: {5, 11} loses one in front and {11, 14} two behind.
  // The overflowing window must be trimmed as well.
  EXPECT_EQ(e.offsets, (std::vector<Offsets>{{6, 11}, {11, 12}, {15, 15}}));
  EXPECT_EQ(e.overflowing[0].offsets, (std::vector<Offsets>{{16, 17}}));

  // Other white space counts too; look-alike two-byte characters do not.
  Encoding other;
  other.push(1, 0, "\u00a0a\u3000", {10, 13}, 0, 1, 0);
  other.push(2, 0, "\u00c3\u0085", {20, 22}, 0, 1, 1);
  other.push(3, 0, "\u00e9\u0121", {22, 24}, 0, 1, 2);
  byte_level::trim_offsets(other, false);
  EXPECT_EQ(other.offsets, (std::vector<Offsets>{{11, 12}, {20, 21}, {22, 24}}));

  // With add_prefix_space, the single space that opens the text was added, not trimmed.
  Encoding first;
  first.push(1, 0, "\u0120hi", {0, 2}, 0, 1, 0);
  byte_level::trim_offsets(first, true);
  // The added blank takes no room in the source text, so {0, 2} already covers just "hi"; trimming
  // would cut off the "h".
  EXPECT_EQ(first.offsets[0], (Offsets{0, 2}));
}

}  // namespace
}  // namespace tavrin::tok
