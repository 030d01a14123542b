#include "src/tok/unigram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/tok/error.h"

namespace tavrin::tok {
namespace {

using Json = nlohmann::json;

std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>> run(const Model& m, std::string_view text) {
  std::vector<Token> tokens;
  m.tokenize(text, tokens);
  std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>> out;
  for (const auto& t : tokens) out.emplace_back(t.id, t.offsets.first, t.offsets.second);
  return out;
}

Json model(bool byte_fallback) {
  Json j = Json::parse(R"({"type": "Unigram", "unk_id": 0, "vocab": [
    ["<unk>", 0.0], ["a", 0.0], ["b", 0.0], ["c", 0.0], ["d", 0.0], ["cd", 1.0], ["ab", 2.0], ["abc", 5.0],
    ["abcd", 10.0], ["<0xC3>", -1.0], ["<0xA9>", -1.0]]})");
  j["byte_fallback"] = byte_fallback;
  return j;
}

TEST(Unigram, FindsTheBestSegmentationAndFusesUnknownRuns) {
  auto m = UnigramModel::from_json(model(false));
  using T = std::tuple<std::uint32_t, std::size_t, std::size_t>;
  // abcd (10) beats abc + d (5); the two unknown x's are one unknown piece.
  EXPECT_EQ(run(*m, "abcdacdxx"), (std::vector<T>{{8, 0, 4}, {1, 4, 5}, {5, 5, 7}, {0, 7, 9}}));
  EXPECT_EQ(run(*m, "xaé"), (std::vector<T>{{0, 0, 1}, {1, 1, 2}, {0, 2, 4}}));
  EXPECT_TRUE(run(*m, "").empty());
}

TEST(Unigram, ByteFallbackSpellsUnknownPiecesAsBytes) {
  auto m = UnigramModel::from_json(model(true));
  using T = std::tuple<std::uint32_t, std::size_t, std::size_t>;
  // Every byte token keeps the range of the whole piece.
  EXPECT_EQ(run(*m, "aé"), (std::vector<T>{{1, 0, 1}, {9, 1, 3}, {10, 1, 3}}));
  // Without the byte tokens for 'x' it is the unknown piece.
  EXPECT_EQ(run(*m, "x"), (std::vector<T>{{0, 0, 1}}));
}

TEST(Unigram, ScoresReadAsTheReferenceDoesDecideTies) {
  // From t5-small's file: 25 dashes are 8 x "---" and one "-" wherever the "-" goes,
  // so the last bit of the "---" score picks the place. Read as the reference reads
  // it (one ulp above the nearest double), the "-" comes third.
  auto m = UnigramModel::from_json(Json::parse(
      R"({"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["-", -5.129043102264404], ["---", -12.130167007446289]]})"));
  std::vector<std::uint32_t> ids;
  for (const auto& t : run(*m, std::string(25, '-'))) ids.push_back(std::get<0>(t));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 2, 1, 2, 2, 2, 2, 2, 2}));
}

TEST(Unigram, UnknownIdIsNeededOnlyForUnknownText) {
  Json j = model(false);
  j.erase("unk_id");
  auto m = UnigramModel::from_json(j);
  EXPECT_EQ(run(*m, "ab").size(), 1u);
  EXPECT_THROW(run(*m, "x"), TokenizerError);
}

TEST(Unigram, RefusesBrokenFiles) {
  for (const char* text : {R"({"vocab": []})", R"({"vocab": [["a", 0.0]], "unk_id": 3})",
                           R"({"vocab": [["a"]]})", R"({"vocab": {"a": 0}})", R"({"vocab": [["a", "x"]]})",
                           R"({"vocab": [["a", 0.0]], "alpha": 0.1})"}) {
    EXPECT_THROW(UnigramModel::from_json(Json::parse(text)), TokenizerError) << text;
  }
}

}  // namespace
}  // namespace tavrin::tok
