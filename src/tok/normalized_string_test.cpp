#include "src/tok/normalized_string.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>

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
  NormalizedString b(" éx");
  byte_level::to_byte_chars(b);
  EXPECT_EQ(b.get(), "ĠÃ©x");
  EXPECT_EQ(char_offsets(b), (std::vector<Offsets>{{0, 1}, {1, 3}, {1, 3}, {3, 4}}));

  // Runs of white space become one space; a lone space stays as it is.
  NormalizedString w(" a \t\nb ");
  w.replace(SpaceRunPattern(), " ");
  EXPECT_EQ(w.get(), " a b ");
  EXPECT_EQ(char_offsets(w), (std::vector<Offsets>{{0, 1}, {1, 2}, {4, 5}, {5, 6}, {6, 7}}));
}

TEST(NormalizedString, Lowercase) {
  struct Case {
    const char* text;
    const char* want;
    std::vector<Offsets> offsets;
  };
  const std::vector<Case> cases = {
      {"AbC", "abc", {{0, 1}, {1, 2}, {2, 3}}},     {"ÉΩж", "éωж", {{0, 2}, {2, 4}, {4, 6}}},  // in place, same lengths
      {"İx", "i\u0307x", {{0, 2}, {0, 2}, {2, 3}}},  // one character becomes two
      {"Éİ", "éi\u0307", {{0, 2}, {2, 4}, {2, 4}}},  // in place, then an edit
      {"\u023Ab", "\u2C65b", {{0, 2}, {2, 3}}},      // a longer spelling
  };
  for (const auto& c : cases) {
    NormalizedString s(c.text);
    s.lowercase();
    EXPECT_EQ(s.get(), c.want) << c.text;
    EXPECT_EQ(char_offsets(s), c.offsets) << c.text;
  }
}

// A Unicode form as utf8proc computes it, without offsets.
std::string utf8proc_form(const std::string& text, utf8proc_uint8_t* (*form)(const utf8proc_uint8_t*)) {
  std::unique_ptr<char, decltype(&std::free)> out(
      reinterpret_cast<char*>(form(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()))), &std::free);
  return out ? std::string(out.get()) : std::string();
}

TEST(NormalizedString, UnicodeFormsAgreeWithUtf8proc) {
  // Starters that compose with what comes before them (Hangul jamo, Indic vowel
  // signs, the kana voiced mark), precomposed and decomposed Latin, singletons and
  // excluded compositions, among plain text.
  const std::vector<std::string> pool = {
      "a",      "e",      " ",      "é",      "e\u0301", "\u0301", "\u0327", "\u0323",     "\u1E0A",     "\u212B",
      "\u0958", "\u0344", "\u1100", "\u1161", "\u11A8",  "\uAC00", "\uAC01", "\u09C7",     "\u09BE",     "\u09D7",
      "\u0B47", "\u0B3E", "\u0BC6", "\u0BBE", "\u0CC6",  "\u0CD5", "\u0DD9", "\u0DCF",     "\u1025",     "\u102E",
      "\u304B", "\u3099", "\u65E5", "\u00C5", "\u0391",  "\u0313", "😀",      "\U0001D15E", "\U000110A5", "\U000110BA",
      "x",      "\uFB01", "\u2460", "\u00BD", "\u3000",  "\uFF21"};
  struct Form {
    const char* name;
    void (NormalizedString::*apply)();
    utf8proc_uint8_t* (*reference)(const utf8proc_uint8_t*);
  };
  const std::vector<Form> forms = {{"NFC", &NormalizedString::nfc, &utf8proc_NFC},
                                   {"NFD", &NormalizedString::nfd, &utf8proc_NFD},
                                   {"NFKC", &NormalizedString::nfkc, &utf8proc_NFKC},
                                   {"NFKD", &NormalizedString::nfkd, &utf8proc_NFKD}};
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const int len = static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) text += pool[rng() % pool.size()];
    for (const Form& f : forms) {
      NormalizedString s(text);
      (s.*f.apply)();
      ASSERT_EQ(s.get(), utf8proc_form(text, f.reference)) << f.name << " of " << text;
      // Unchanged text keeps its own offsets.
      if (s.get() == text) {
        NormalizedString plain(text);
        ASSERT_EQ(char_offsets(s), char_offsets(plain)) << f.name << " of " << text;
      }
    }
  }
  NormalizedString s("Cafe\u0301 \u1100\u1161\u11A8!");
  s.nfc();
  EXPECT_EQ(s.get(), "Café \uAC01!");
  // A composed character points where its first part did.
  EXPECT_EQ(char_offsets(s), (std::vector<Offsets>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {6, 7}, {7, 10}, {16, 17}}));
}

// Every byte's original range.
std::vector<Offsets> byte_offsets(const NormalizedString& s) {
  std::vector<Offsets> out;
  for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.original_offsets(i, i + 1));
  return out;
}

TEST(NormalizedString, CompactAlignmentsActAsTables) {
  // A fresh string and its byte spelling keep no alignment table; a string put
  // through a no-op filter keeps one. Every step must give both the same text and
  // offsets, also for spellings of slices that cut characters and edits after the
  // spelling.
  using Step = std::function<void(NormalizedString&)>;
  const std::vector<std::pair<const char*, Step>> steps = {
      {"slice",
       [](NormalizedString& s) {
         // Without the first and the last character.
         const std::string& t = s.get();
         if (t.empty()) return;
         const std::size_t from = unicode::lead_len(static_cast<unsigned char>(t[0]));
         std::size_t to = t.size() - 1;
         while (to > 0 && (static_cast<unsigned char>(t[to]) & 0xC0) == 0x80) --to;
         s = s.slice(from, std::max(from, to));
       }},
      {"whole", [](NormalizedString& s) { s.become_whole_slice(); }},
      {"spell", [](NormalizedString& s) { byte_level::to_byte_chars(s); }},
      {"spell a slice",
       [](NormalizedString& s) { s = s.slice_mapped(s.empty() ? 0 : 1, s.size(), byte_level::spelling()); }},
      {"lowercase", [](NormalizedString& s) { s.lowercase(); }},
      {"prepend", [](NormalizedString& s) { s.prepend("\u2581"); }},
      {"replace", [](NormalizedString& s) { s.replace(LiteralPattern("a"), "AA"); }},
      {"strip", [](NormalizedString& s) { s.strip(true, true); }},
  };
  const std::vector<std::string> texts = {"Hello wörld", " É日本 x😀", "ab", "a", "\u0130a b\u00E9"};
  for (const auto& text : texts) {
    for (std::size_t first = 0; first < steps.size(); ++first) {
      for (std::size_t second = 0; second < steps.size(); ++second) {
        NormalizedString compact(text);
        NormalizedString table(text);
        table.filter([](char32_t) { return true; });
        for (std::size_t k : {first, second}) {
          steps[k].second(compact);
          steps[k].second(table);
          ASSERT_EQ(compact.get(), table.get()) << text << " after " << steps[k].first;
          ASSERT_EQ(byte_offsets(compact), byte_offsets(table)) << text << " after " << steps[k].first;
          ASSERT_EQ(compact.original_range(), table.original_range()) << text << " after " << steps[k].first;
        }
      }
    }
  }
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
