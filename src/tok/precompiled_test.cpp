/*
 * Tests the character-map normalizer on fixed examples, on random texts and on malformed input.
 * The random test compares it with plain_normalize, a direct version without shortcuts, and
 * demands the same text and the same original range for each byte. The tests that need a real map
 * read it from a T5 tokenizer.json outside the source tree and skip themselves when that cannot be
 * opened; the malformed-map and base64 tests need no file.
 */
#include "src/tok/precompiled.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <utf8proc.h>

#include <fstream>
#include <random>

#include "src/tok/error.h"

namespace tavrin::tok {
namespace {

using Json = nlohmann::json;

// Returns null when the file cannot be opened, so callers must check before use. Without the
// environment variable the path is taken relative to the working directory.
NormalizerPtr t5_normalizer() {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/../shared/models-meta/t5-small/tokenizer.json");
  if (!in) return nullptr;
  const Json j = Json::parse(in);
  return PrecompiledNormalizer::from_json(j["normalizer"], "normalizer Precompiled");
}

// normalize() below stores one range per character, while plain_normalize() stores one per byte,
// so their chars vectors must not be compared with each other.
struct Result {
  std::string text;
  std::vector<Offsets> chars;  // original range of each normalized character
};

Result normalize(const Normalizer& n, const std::string& text) {
  NormalizedString s(text);
  n.normalize(s);
  Result r{s.get(), {}};
  for (std::size_t i = 0; i < s.get().size();) {
    const std::size_t start = i;
    // Steps by the length the lead byte announces, so each range covers a whole character.
    i += unicode::lead_len(static_cast<unsigned char>(s.get()[i]));
    r.chars.push_back(s.original_offsets(start, i));
  }
  return r;
}

TEST(Precompiled, MapsCharactersAndKeepsTheirOriginalRanges) {
  auto n = t5_normalizer();
  if (!n) GTEST_SKIP() << "models-meta not found";
  // Fullwidth letters fold one for one; "ﬁ" grows into two characters that both
  // point at the ligature; text the map does not hold stays as it is.
  const Result r = normalize(*n,
                             "\xEF\xBC\xA1"
                             "b\xEF\xAC\x81x");
  EXPECT_EQ(r.text, "Abfix");
  // The fullwidth A takes bytes 0 to 3, b 3 to 4, the ligature 4 to 7 and x 7 to 8; the f and the
  // i that come from the ligature both carry {4, 7}.
  EXPECT_EQ(r.chars, (std::vector<Offsets>{{0, 3}, {3, 4}, {4, 7}, {4, 7}, {7, 8}}));
  // A combining sequence is looked up as one cluster and composed.
  EXPECT_EQ(normalize(*n, "e\xCC\x81").text, "\xC3\xA9");
  EXPECT_EQ(normalize(*n, "plain text").text, "plain text");
}

// The plain algorithm: every cluster looked up, the whole text rewritten when
// anything maps. The normalizer must give the same text and alignment.
Result plain_normalize(const CharsMap& map, const std::string& text) {
  std::vector<NormalizedString::Change> changes;
  bool modified = false;
  auto replace = [&](std::string_view old_part, std::string_view new_part) {
    // Both counts are cast to signed before subtracting, since a shorter replacement must give a
    // negative difference.
    const auto diff = static_cast<std::int32_t>(unicode::count_chars(new_part)) -
                      static_cast<std::int32_t>(unicode::count_chars(old_part));
    for (std::size_t i = 0; i < new_part.size();) changes.push_back({unicode::next_char(new_part, i), 0});
    if (diff > 0) {
      // The last diff characters count as insertions. One character growing into two gives diff 1,
      // so the first has change 0 and the second change 1.
      for (std::int32_t k = 0; k < diff; ++k) changes[changes.size() - 1 - static_cast<std::size_t>(k)].change = 1;
    } else if (diff < 0 && !changes.empty()) {
      // A shorter result is charged to the latest edit: e plus a combining accent becoming one
      // character gives diff -1, so that character gets change -1. With no edit before it, a
      // deletion leaves nothing to charge and goes unrecorded.
      changes.back().change += diff;
    }
  };
  // Must outlive the cluster loop: some break rules depend on earlier characters, such as the
  // pairing of regional indicators.
  utf8proc_int32_t state = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    char32_t prev = unicode::next_char(text, i);
    while (i < text.size()) {
      std::size_t j = i;
      const char32_t c = unicode::next_char(text, j);
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(c),
                                           &state)) {
        // i has not moved past c, so the next cluster starts with it.
        break;
      }
      prev = c;
      i = j;
    }
    const std::string_view grapheme = std::string_view(text).substr(start, i - start);
    // Clusters of 6 bytes or more skip the whole lookup, and a short cluster the map does not hold
    // also falls through to the loop over single characters. An e with three combining marks is 7
    // bytes and goes there directly.
    if (auto norm = grapheme.size() < 6 ? map.transform(grapheme) : std::nullopt) {
      modified = true;
      replace(grapheme, *norm);
      continue;
    }
    for (std::size_t p = 0; p < grapheme.size();) {
      const std::size_t q = p;
      const char32_t c = unicode::next_char(grapheme, p);
      if (auto norm = map.transform(grapheme.substr(q, p - q))) {
        modified = true;
        replace(grapheme.substr(q, p - q), *norm);
      } else {
        changes.push_back({c, 0});
      }
    }
  }
  NormalizedString s(text);
  // Without a mapped character the string keeps the alignment it was constructed with.
  if (modified) s.transform(changes, 0);
  Result r{s.get(), {}};
  // Ranges are taken per byte, so a difference inside a multi-byte character shows up too.
  for (std::size_t i = 0; i < s.get().size(); ++i) r.chars.push_back(s.original_offsets(i, i + 1));
  return r;
}

TEST(Precompiled, SameAsRewritingTheWholeText) {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/../shared/models-meta/t5-small/tokenizer.json");
  if (!in) GTEST_SKIP() << "models-meta not found";
  const Json j = Json::parse(in);
  // The expected side gets a map of its own, as the normalizer takes over the one it is given.
  const CharsMap map(*decode_base64(j["normalizer"]["precompiled_charsmap"].get<std::string>()));
  const PrecompiledNormalizer n(CharsMap(*decode_base64(j["normalizer"]["precompiled_charsmap"].get<std::string>())));
  // ASCII runs next to what ends them: CR LF, controls the map deletes or turns
  // into spaces, combining marks, clusters of 6 bytes and more, regional
  // indicators, emoji sequences, fullwidth and compatibility characters.
  const std::vector<std::string> parts = {"a",
                                          "b",
                                          " ",
                                          "\r",
                                          "\n",
                                          "\t",
                                          "\x01",
                                          "\x7f",
                                          std::string(1, '\0'),
                                          "e\xCC\x81",
                                          "\xC3\xA9",
                                          "\xCC\x81",
                                          "e\xCC\x81\xCC\x82\xCC\x83",
                                          "\xEF\xAC\x81",
                                          "\xEF\xBC\xA1",
                                          "\xEF\xBC\x8C",
                                          "\xF0\x9F\x87\xAB",
                                          "\xF0\x9F\x87\xB7",
                                          "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
                                          "\xE2\x80\x8D",
                                          "\xC2\xA0",
                                          "\xED\x95\x9C",
                                          "\xE3\x80\x80",
                                          "\xEF\xBD\xB6\xEF\xBE\x9E",
                                          "\xE2\x85\xA0"};
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Between 0 and 11 parts, so the empty text occurs as well.
    const std::size_t count = rng() % 12;
    for (std::size_t k = 0; k < count; ++k) text += parts[rng() % parts.size()];
    NormalizedString s(text);
    n.normalize(s);
    const Result want = plain_normalize(map, text);
    // Has to come before the loop: want.chars holds one entry per byte of want.text, so equal
    // texts keep the index below in range.
    ASSERT_EQ(s.get(), want.text) << testing::PrintToString(text);
    for (std::size_t i = 0; i < s.get().size(); ++i) {
      ASSERT_EQ(s.original_offsets(i, i + 1), want.chars[i]) << testing::PrintToString(text) << " byte " << i;
    }
  }
}

TEST(Precompiled, RefusesMalformedMaps) {
  auto encode = [](const std::string& bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
      const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
      out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    // One byte left gives two digits and two padding signs; two bytes left give three digits and
    // one.
    if (bytes.size() - i == 1) {
      const unsigned v = (unsigned char)bytes[i] << 16;
      out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
      const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
      out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
  };
  // The explicit lengths keep the NUL bytes, at which a plain literal would end. The second blob
  // announces 8 trie bytes, two units, with none following; the last has one zero unit and then
  // the pool byte FF.
  const std::vector<std::string> bad = {
      "",                                                      // too short
      std::string("\x08\x00\x00\x00", 4),                      // trie larger than the blob
      std::string("\x00\x00\x00\x00", 4),                      // no trie
      std::string("\x04\x00\x00\x00\x00\x00\x00\x00\xFF", 9),  // pool not UTF-8
  };
  for (const auto& blob : bad) {
    Json j{{"type", "Precompiled"}, {"precompiled_charsmap", encode(blob)}};
    // CharsMap's own error is caught in from_json and raised again through json::fail, so
    // TokenizerError is expected for these as well.
    EXPECT_THROW(PrecompiledNormalizer::from_json(j, "normalizer Precompiled"), TokenizerError);
  }
  // Fails earlier than the blobs above: decoding gives nullopt, and no map is built.
  Json not_base64{{"type", "Precompiled"}, {"precompiled_charsmap", "@@@"}};
  EXPECT_THROW(PrecompiledNormalizer::from_json(not_base64, "normalizer Precompiled"), TokenizerError);
}

TEST(Precompiled, Base64) {
  // Seven digits carry 42 bits: five bytes come out and the 2 bits left over are dropped.
  EXPECT_EQ(decode_base64("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64("aGVsbG8"), "hello");
  // Empty text decodes to an empty string, not nullopt, which is why the empty blob above is
  // refused for its size.
  EXPECT_EQ(decode_base64(""), "");
  // A single digit holds 6 bits, too few for a byte.
  EXPECT_FALSE(decode_base64("a"));
  EXPECT_FALSE(decode_base64("a$b="));
}

}  // namespace
}  // namespace tavrin::tok
