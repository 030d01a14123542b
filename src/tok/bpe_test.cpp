#include "src/tok/bpe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/tok/bpe_merge.h"
#include "src/tok/error.h"

namespace tavrin::tok {
namespace {

using Json = nlohmann::json;

struct Piece {
  std::string value;
  std::size_t start;
  std::size_t end;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> run(const Model& m, std::string_view text) {
  std::vector<Token> tokens;
  m.tokenize(text, tokens);
  std::vector<Piece> out;
  for (const auto& t : tokens) out.push_back({t.value, t.offsets.first, t.offsets.second});
  return out;
}

Json base_model() {
  return Json::parse(R"({
    "type": "BPE", "dropout": null, "unk_token": "<unk>", "continuing_subword_prefix": null,
    "end_of_word_suffix": null, "fuse_unk": false, "byte_fallback": false,
    "vocab": {"<unk>": 0, "a": 1, "b": 2, "c": 3, "aa": 4, "ab": 5, "abc": 6, "bc": 7, "<0x61>": 8,
              "<0xC3>": 9, "<0xA9>": 10, "é": 11},
    "merges": ["a a", "b c", "a b", "ab c"]
  })");
}

TEST(Bpe, MergesLowestRankFirstAndLeftmostOnTies) {
  auto m = BpeModel::from_json(base_model());
  // "b c" (rank 1) beats "a b" (rank 2), so abc comes from a + bc... which has no merge.
  EXPECT_EQ(run(*m, "abc"), (std::vector<Piece>{{"a", 0, 1}, {"bc", 1, 3}}));
  EXPECT_EQ(run(*m, "aaa"), (std::vector<Piece>{{"aa", 0, 2}, {"a", 2, 3}}));
  EXPECT_EQ(run(*m, "abab"), (std::vector<Piece>{{"ab", 0, 2}, {"ab", 2, 4}}));
  EXPECT_TRUE(run(*m, "").empty());
}

TEST(Bpe, BothMergeFormsGiveTheSameModel) {
  Json pairs = base_model();
  pairs["merges"] = Json::parse(R"([["a","a"],["b","c"],["a","b"],["ab","c"]])");
  auto a = BpeModel::from_json(base_model());
  auto b = BpeModel::from_json(pairs);
  for (const char* text : {"abc", "aaab", "cabbca", "bcbcaa"}) EXPECT_EQ(run(*a, text), run(*b, text)) << text;
}

// Long pieces are merged word by word when no merge joins across the start of a
// "\u2581" run; one merge that does must keep the piece whole.
TEST(Bpe, LongPiecesGiveTheSameSymbolsAsWholeMerging) {
  const std::string word = "\u2581ab";  // 5 bytes
  std::string text;
  for (int i = 0; i < 100; ++i) text += word;
  text += "\u2581\u2581ab";
  Json j = Json::parse(R"({
    "type": "BPE", "dropout": null, "unk_token": "<unk>", "continuing_subword_prefix": null,
    "end_of_word_suffix": null, "fuse_unk": false, "byte_fallback": false,
    "vocab": {"<unk>": 0, "a": 1, "b": 2, "\u2581": 3, "ab": 4, "\u2581ab": 5, "b\u2581": 6, "\u2581\u2581": 7},
    "merges": ["a b", "\u2581 ab", "\u2581 \u2581"]
  })");
  std::vector<Piece> words;
  for (std::size_t i = 0; i < 100; ++i) words.push_back({word, 5 * i, 5 * i + 5});
  words.push_back({"\u2581", 500, 503});
  words.push_back({word, 503, 508});
  EXPECT_EQ(run(*BpeModel::from_json(j), text), words);

  j["merges"] = Json::parse(R"(["b \u2581", "a b", "\u2581 ab", "\u2581 \u2581"])");
  std::vector<Piece> joined{{"\u2581", 0, 3}};
  for (std::size_t i = 0; i < 100; ++i) {
    joined.push_back({"a", 5 * i + 3, 5 * i + 4});
    joined.push_back({"b\u2581", 5 * i + 4, 5 * i + 8});
  }
  joined.push_back({word, 503, 508});
  EXPECT_EQ(run(*BpeModel::from_json(j), text), joined);
}

// Scanning for the best pair (short words) and the heap (long ones) must join the
// same pairs in the same order: random merge lists over a four-letter alphabet, with
// pairs listed twice and tokens made two ways, on words past the scanned length.
TEST(Bpe, ScanAndHeapMergeAlike) {
  std::mt19937 rng(7);
  for (int table_round = 0; table_round < 20; ++table_round) {
    std::vector<std::string> tokens = {"a", "b", "c", "d"};
    std::map<std::string, std::uint32_t> ids = {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}};
    MergeTable table(400);
    for (std::uint32_t rank = 0; rank < 400; ++rank) {
      const std::string left = tokens[rng() % tokens.size()];
      const std::string right = tokens[rng() % tokens.size()];
      const std::string joined = left + right;
      if (joined.size() > 12) continue;
      auto [it, added] = ids.emplace(joined, static_cast<std::uint32_t>(tokens.size()));
      if (added) tokens.push_back(joined);
      table.insert(ids[left], ids[right], {rank, it->second});
    }
    for (int word_round = 0; word_round < 50; ++word_round) {
      std::vector<BpeSymbol> word(1 + rng() % (2 * kScannedSymbols + 10));
      for (auto& s : word) s = {static_cast<std::uint32_t>(rng() % 4), 1};
      auto scanned = word;
      auto heaped = word;
      merge_by_scan(table, scanned);
      merge_by_heap(table, heaped);
      ASSERT_EQ(scanned.size(), heaped.size()) << table_round << " " << word_round;
      for (std::size_t i = 0; i < scanned.size(); ++i) {
        ASSERT_EQ(scanned[i].id, heaped[i].id) << table_round << " " << word_round << " at " << i;
        ASSERT_EQ(scanned[i].len, heaped[i].len) << table_round << " " << word_round << " at " << i;
      }
    }
  }
}

TEST(Bpe, UnknownCharactersFuseOnlyWhenAsked) {
  Json j = base_model();
  auto plain = BpeModel::from_json(j);
  EXPECT_EQ(run(*plain, "xya"), (std::vector<Piece>{{"<unk>", 0, 1}, {"<unk>", 1, 2}, {"a", 2, 3}}));
  j["fuse_unk"] = true;
  auto fused = BpeModel::from_json(j);
  EXPECT_EQ(run(*fused, "xy中a"), (std::vector<Piece>{{"<unk>", 0, 5}, {"a", 5, 6}}));
  j["unk_token"] = nullptr;            // without an unknown token they are dropped, and offsets
  auto none = BpeModel::from_json(j);  // count only what is kept, as the reference's do
  EXPECT_EQ(run(*none, "xay"), (std::vector<Piece>{{"a", 0, 1}}));
  j["unk_token"] = "<missing>";  // named but absent: an error only when needed
  auto missing = BpeModel::from_json(j);
  EXPECT_EQ(run(*missing, "a"), (std::vector<Piece>{{"a", 0, 1}}));
  EXPECT_THROW(run(*missing, "x"), TokenizerError);
}

TEST(Bpe, ByteFallbackSpellsUnknownCharactersAsBytes) {
  Json j = base_model();
  j["byte_fallback"] = true;
  j["vocab"].erase("é");
  auto m = BpeModel::from_json(j);
  // é is C3 A9: one token per byte, each one byte long.
  EXPECT_EQ(run(*m, "aé"), (std::vector<Piece>{{"a", 0, 1}, {"<0xC3>", 1, 2}, {"<0xA9>", 2, 3}}));
  // A byte without its <0xNN> token falls back to the unknown token.
  EXPECT_EQ(run(*m, "z"), (std::vector<Piece>{{"<unk>", 0, 1}}));
}

TEST(Bpe, PrefixAndSuffixDecorateContinuationsAndWordEnds) {
  const Json j = Json::parse(R"({
    "type": "BPE", "unk_token": "<unk>", "continuing_subword_prefix": "##", "end_of_word_suffix": "</w>",
    "vocab": {"<unk>": 0, "l": 1, "##o": 2, "##w</w>": 3, "##ow</w>": 4, "lo": 5, "low</w>": 6, "o</w>": 7},
    "merges": ["##o ##w</w>", "l ##ow</w>"]
  })");
  auto m = BpeModel::from_json(j);
  EXPECT_EQ(run(*m, "low"), (std::vector<Piece>{{"low</w>", 0, 3}}));
  EXPECT_EQ(run(*m, "lo"), (std::vector<Piece>{{"l", 0, 1}, {"<unk>", 1, 2}}));  // "##o</w>" is missing
}

TEST(Bpe, IgnoreMergesTakesWholeVocabularyWords) {
  Json j = base_model();
  j["vocab"]["aab"] = 12;
  j["merges"].push_back("aa b");
  j["ignore_merges"] = true;
  auto m = BpeModel::from_json(j);
  EXPECT_EQ(run(*m, "abc"), (std::vector<Piece>{{"abc", 0, 3}}));  // merges would give a + bc
  EXPECT_EQ(run(*m, "aab"), (std::vector<Piece>{{"aab", 0, 3}}));
}

TEST(Bpe, RefusesWhatItCannotHonour) {
  const std::vector<std::pair<const char*, Json>> bad = {
      {"dropout", Json(0.1)},
      {"merges", Json::parse(R"(["a b c"])")},
      {"merges", Json::parse(R"(["a x"])")},  // token not in the vocabulary
      {"merges", Json::parse(R"(["c c"])")},  // "cc" not in the vocabulary
      {"merges", Json::parse(R"([["a"]])")},
      {"vocab", Json::parse(R"({"a": -1})")},
      {"surprise", Json(true)},
  };
  for (const auto& [key, value] : bad) {
    Json j = base_model();
    j[key] = value;
    EXPECT_THROW(BpeModel::from_json(j), TokenizerError) << key << " = " << value.dump();
  }
  Json versioned = base_model();
  versioned["merges"].insert(versioned["merges"].begin(), "#version: 0.2");
  EXPECT_NO_THROW(BpeModel::from_json(versioned));
}

TEST(Bpe, CacheNeverChangesResults) {
  // Two models with different merges on one thread, a long piece past the cache limit,
  // and other threads: every answer equals a fresh merge.
  auto a = BpeModel::from_json(base_model());
  Json other = base_model();
  other["merges"] = Json::array();
  auto b = BpeModel::from_json(other);
  const std::string long_piece(300, 'a');
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(run(*a, "abc"), (std::vector<Piece>{{"a", 0, 1}, {"bc", 1, 3}}));
    EXPECT_EQ(run(*b, "abc"), (std::vector<Piece>{{"a", 0, 1}, {"b", 1, 2}, {"c", 2, 3}}));
    EXPECT_EQ(run(*a, long_piece).size(), 150u);
  }
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) ok[static_cast<std::size_t>(t)] += run(*a, "aaab").size() == 2;
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace tavrin::tok
