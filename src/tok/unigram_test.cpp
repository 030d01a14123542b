#include "src/tok/unigram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/tok/error.h"
#include "src/tok/metaspace.h"
#include "src/tok/pattern.h"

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

TEST(Unigram, RepeatedWordsGiveTheSameTokensPerModel) {
  // Words are kept per thread after their first tokenization; a second model, also
  // one made where the first one was, must not see the first one's words.
  using T = std::tuple<std::uint32_t, std::size_t, std::size_t>;
  // Past the cached length a word is tokenized afresh each time.
  std::string long_word;
  std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>> long_tokens;
  for (std::size_t k = 0; k < 20; ++k) {
    long_word += "abcd";
    long_tokens.emplace_back(8, 4 * k, 4 * k + 4);
  }
  for (int round = 0; round < 2; ++round) {
    auto a = UnigramModel::from_json(model(true));
    for (const char* text : {"abcdacdxx", "aé", "x", "abcd"}) {
      std::vector<Token> first;
      std::vector<Token> again;
      std::vector<TokenSpan> spans;
      a->tokenize(text, first);
      a->tokenize(text, again);
      a->tokenize_spans(text, spans);
      ASSERT_EQ(first.size(), again.size()) << text;
      ASSERT_EQ(first.size(), spans.size()) << text;
      for (std::size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(again[k].id, first[k].id) << text;
        EXPECT_EQ(again[k].value, first[k].value) << text;  // "<0xC3>", not the text
        EXPECT_EQ(again[k].offsets, first[k].offsets) << text;
        EXPECT_EQ(spans[k].id, first[k].id) << text;
        EXPECT_EQ(spans[k].offsets, first[k].offsets) << text;
      }
    }
    EXPECT_EQ(run(*a, long_word), long_tokens);
    EXPECT_EQ(run(*a, long_word), long_tokens);
    a.reset();
    auto b = UnigramModel::from_json(Json::parse(
        R"({"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["ab", 1.0], ["cd", 1.0], ["abcd", -10.0]]})"));
    EXPECT_EQ(run(*b, "abcd"), (std::vector<T>{{1, 0, 2}, {2, 2, 4}}));
    EXPECT_EQ(run(*b, "aé"), (std::vector<T>{{0, 0, 3}}));
  }
}

// Metaspace as its steps read: spaces to marks, the mark put in front, a cut before
// every mark.
std::vector<NormalizedString> plain_metaspace(NormalizedString piece, const MetaspaceOptions& o) {
  const std::string mark = "\u2581";
  piece.replace(LiteralPattern(" "), mark);
  const bool starts_with_mark = piece.get().rfind(mark, 0) == 0;
  if (!starts_with_mark && (o.prepend_scheme == PrependScheme::Always ||
                            (o.prepend_scheme == PrependScheme::First && piece.original_range().first == 0))) {
    piece.prepend(mark);
  }
  std::vector<NormalizedString> parts;
  if (!o.split) {
    parts.push_back(std::move(piece));
  } else {
    const CharPattern marks([](char32_t c) { return c == 0x2581; });
    piece.split(marks, SplitBehavior::MergedWithNext, false, parts);
  }
  std::erase_if(parts, [](const NormalizedString& p) { return p.empty(); });
  return parts;
}

std::string describe(const NormalizedString& s) {
  auto range = [](Offsets o) { return std::to_string(o.first).append("-").append(std::to_string(o.second)); };
  std::string out = s.get();
  out.append(" @").append(range(s.original_range())).append(":");
  for (std::size_t i = 0; i < s.size(); ++i) out.append(" ").append(range(s.original_offsets(i, i + 1)));
  return out;
}

TEST(Metaspace, PreTokenizesAsItsStepsRead) {
  // Whole texts and pieces cut at spaces (the first one starts the text), with and
  // without marks of their own, multi-byte first characters, and a piece whose
  // ends are not its first and last characters' (a deleted control character).
  std::vector<std::pair<std::string, bool>> inputs;  // text, cut at spaces first
  for (const char* text :
       {"Hello world", "\u2581Hey \u2581\u2581you", "a\u2581b", "\u00e9t\u00e9  x ", " lead", "\u2581", "plain"}) {
    inputs.emplace_back(text, false);
    inputs.emplace_back(text, true);
  }
  for (const auto scheme : {PrependScheme::Always, PrependScheme::First, PrependScheme::Never}) {
    for (const bool split : {true, false}) {
      MetaspaceOptions o;
      o.prepend_scheme = scheme;
      o.split = split;
      const MetaspacePreTokenizer pre(o);
      auto check = [&](PreTokenizedString& s, const std::string& what) {
        std::vector<std::string> want;
        for (const Split& piece : s.splits()) {
          for (const auto& p : plain_metaspace(piece.normalized, o)) want.push_back(describe(p));
        }
        pre.pre_tokenize(s);
        std::vector<std::string> got;
        for (const Split& piece : s.splits()) got.push_back(describe(piece.normalized));
        EXPECT_EQ(got, want) << what << " scheme " << static_cast<int>(scheme) << " split " << split;
      };
      for (const auto& [text, cut] : inputs) {
        PreTokenizedString s(text);
        if (cut) s.split_on(LiteralPattern(" "), SplitBehavior::Removed);
        check(s, text);
      }
      PreTokenizedString deleted(
          "\x01"
          "ab");
      deleted.splits()[0].normalized.filter([](char32_t c) { return c != 1; });
      check(deleted, "control deleted");
    }
  }
}

TEST(Unigram, RefusesBrokenFiles) {
  for (const char* text :
       {R"({"vocab": []})", R"({"vocab": [["a", 0.0]], "unk_id": 3})", R"({"vocab": [["a"]]})",
        R"({"vocab": {"a": 0}})", R"({"vocab": [["a", "x"]]})", R"({"vocab": [["a", 0.0]], "alpha": 0.1})"}) {
    EXPECT_THROW(UnigramModel::from_json(Json::parse(text)), TokenizerError) << text;
  }
}

}  // namespace
}  // namespace tavrin::tok
