#include "src/tok/normalized_string.h"

#include <gtest/gtest.h>

#include "src/tok/byte_level.h"
#include "src/tok/normalizers.h"
#include "src/tok/pattern.h"

namespace tavrin::tok {
namespace {

// Original offsets of every character of the normalized text.
std::vector<Offsets> char_offsets(const NormalizedString& s) {
  std::vector<Offsets> out;
  const std::string& t = s.get();
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t b = i;
    unicode::next_char(t, i);
    out.push_back(s.original_offsets(b, i));
  }
  return out;
}

TEST(NormalizedString, EditsKeepOffsetsInTheOriginal) {
  NormalizedString s("Æé日x");
  BertNormalizer(true, true, true, true).normalize(s);
  EXPECT_EQ(s.get(), "æe 日 x");
  // é decomposes and loses its accent but still points at both of its bytes;
  // the blanks around 日 point at 日.
  EXPECT_EQ(char_offsets(s), (std::vector<Offsets>{{0, 2}, {2, 4}, {4, 7}, {4, 7}, {4, 7}, {7, 8}}));
}

TEST(NormalizedString, InsertionsAndRemovals) {
  NormalizedString s("  ab  ");
  s.strip(true, true);
  s.prepend("▁");
  EXPECT_EQ(s.get(), "▁ab");
  EXPECT_EQ(char_offsets(s), (std::vector<Offsets>{{2, 3}, {2, 3}, {3, 4}}));

  NormalizedString r("a--b");
  r.replace(LiteralPattern("--"), "+");
  EXPECT_EQ(r.get(), "a+b");
  EXPECT_EQ(char_offsets(r), (std::vector<Offsets>{{0, 1}, {2, 3}, {3, 4}}));

  // Many matches in one pass: at both ends, side by side, a longer replacement,
  // removal, and empty matches (which insert at the byte before them).
  NormalizedString m(" a  b ");
  m.replace(LiteralPattern(" "), "▁");
  EXPECT_EQ(m.get(), "▁a▁▁b▁");
  EXPECT_EQ(char_offsets(m), (std::vector<Offsets>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}));
  NormalizedString d("a--b--");
  d.replace(LiteralPattern("--"), "");
  EXPECT_EQ(d.get(), "ab");
  EXPECT_EQ(char_offsets(d), (std::vector<Offsets>{{0, 1}, {3, 4}}));
  NormalizedString e("ab");
  e.replace(RegexPattern("x*"), "-");
  EXPECT_EQ(e.get(), "-a-b-");
  EXPECT_EQ(char_offsets(e), (std::vector<Offsets>{{0, 0}, {0, 1}, {0, 1}, {1, 2}, {1, 2}}));

  // Byte-level spelling: every byte becomes a character of its own, all pointing at
  // the character the byte was part of.
  NormalizedString b(" é");
  b.map_bytes(&byte_level::byte_char_utf8);
  EXPECT_EQ(b.get(), "ĠÃ©");
  EXPECT_EQ(char_offsets(b), (std::vector<Offsets>{{0, 1}, {1, 3}, {1, 3}}));

  NormalizedString l("İx");
  l.lowercase();
  EXPECT_EQ(l.get(), "i\u0307x");
  EXPECT_EQ(char_offsets(l), (std::vector<Offsets>{{0, 2}, {0, 2}, {2, 3}}));
}

TEST(NormalizedString, SplitBehaviors) {
  const NormalizedString s("a,,b,");
  const CharPattern comma([](char32_t c) { return c == ','; });
  auto pieces = [&](SplitBehavior b, bool invert) {
    std::vector<NormalizedString> out;
    s.split(comma, b, invert, out);
    std::vector<std::string> texts;
    for (const auto& p : out) texts.push_back(p.get());
    return texts;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(pieces(SplitBehavior::Removed, false), (V{"a", "b"}));
  EXPECT_EQ(pieces(SplitBehavior::Isolated, false), (V{"a", ",", ",", "b", ","}));
  EXPECT_EQ(pieces(SplitBehavior::MergedWithPrevious, false), (V{"a,", ",", "b,"}));
  EXPECT_EQ(pieces(SplitBehavior::MergedWithNext, false), (V{"a", ",", ",b", ","}));
  EXPECT_EQ(pieces(SplitBehavior::Contiguous, false), (V{"a", ",,", "b", ","}));
  EXPECT_EQ(pieces(SplitBehavior::Removed, true), (V{",", ",", ","}));
}

TEST(NormalizedString, SlicesPointIntoTheWholeText) {
  NormalizedString s("xx ÉCOLE");
  s.lowercase();
  const NormalizedString piece = s.slice(3, s.size());
  EXPECT_EQ(piece.get(), "école");
  EXPECT_EQ(piece.original(), "ÉCOLE");
  EXPECT_EQ(piece.original_offsets(0, 2), (Offsets{3, 5}));
}

}  // namespace
}  // namespace tavrin::tok
