#include "src/tok/precompiled.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "src/tok/error.h"

namespace tavrin::tok {
namespace {

using Json = nlohmann::json;

NormalizerPtr t5_normalizer() {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/../shared/models-meta/t5-small/tokenizer.json");
  if (!in) return nullptr;
  const Json j = Json::parse(in);
  return PrecompiledNormalizer::from_json(j["normalizer"], "normalizer Precompiled");
}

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
  const Result r = normalize(*n, "\xEF\xBC\xA1" "b\xEF\xAC\x81x");
  EXPECT_EQ(r.text, "Abfix");
  EXPECT_EQ(r.chars, (std::vector<Offsets>{{0, 3}, {3, 4}, {4, 7}, {4, 7}, {7, 8}}));
  // A combining sequence is looked up as one cluster and composed.
  EXPECT_EQ(normalize(*n, "e\xCC\x81").text, "\xC3\xA9");
  EXPECT_EQ(normalize(*n, "plain text").text, "plain text");
}

TEST(Precompiled, RefusesMalformedMaps) {
  auto encode = [](const std::string& bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
      out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (bytes.size() - i == 1) {
      const unsigned v = (unsigned char)bytes[i] << 16;
      out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
      const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
      out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
  };
  const std::vector<std::string> bad = {
      "",                                      // too short
      std::string("\x08\x00\x00\x00", 4),      // trie larger than the blob
      std::string("\x00\x00\x00\x00", 4),      // no trie
      std::string("\x04\x00\x00\x00\x00\x00\x00\x00\xFF", 9),  // pool not UTF-8
  };
  for (const auto& blob : bad) {
    Json j{{"type", "Precompiled"}, {"precompiled_charsmap", encode(blob)}};
    EXPECT_THROW(PrecompiledNormalizer::from_json(j, "normalizer Precompiled"), TokenizerError);
  }
  Json not_base64{{"type", "Precompiled"}, {"precompiled_charsmap", "@@@"}};
  EXPECT_THROW(PrecompiledNormalizer::from_json(not_base64, "normalizer Precompiled"), TokenizerError);
}

TEST(Precompiled, Base64) {
  EXPECT_EQ(decode_base64("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64("aGVsbG8"), "hello");
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_FALSE(decode_base64("a"));
  EXPECT_FALSE(decode_base64("a$b="));
}

}  // namespace
}  // namespace tavrin::tok
