/*
 * Checks the sparse-vector functions first on hand-made data and then as whole jobs on a loaded
 * test model. Window vectors are compared with a plain version of the formula, and merging,
 * parsing and JSON output with literal values. The model tests go through embed(), which parses a
 * body, prepares the job, completes it and reads the JSON back into vectors, so a batch, a lone
 * input and the single-text route can be compared entry by entry. The last tests cover inputs
 * longer than one window and answers over a byte limit.
 */
#include "src/sparse/sparse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/engine/engine.h"
#include "src/pipelines/test_models.h"

namespace tavrin::sparse {
namespace {

using pipelines::testing::load_model;

// Hands over a bare pointer, so `data` must outlive the view; pass a named vector, not a
// temporary.
ort::ArrayView<const float> view(const std::vector<float>& data, std::vector<std::size_t> shape) {
  return ort::ArrayView<const float>(data.data(), std::move(shape));
}

// The formula itself, token by token, for the cases below.
SparseVector brute_force(const std::vector<float>& logits, std::size_t tokens, std::size_t vocabulary,
                         const std::vector<std::uint32_t>& mask) {
  SparseVector out;
  // Walking the vocabulary on the outside yields ascending indexes, the order SparseVector
  // promises and the equality checks below rely on.
  for (std::size_t v = 0; v < vocabulary; ++v) {
    float best = 0.0f;
    for (std::size_t t = 0; t < tokens; ++t) {
      // Logits are row-major, one row per token. In the first case below, index 0 has logits 1 and
      // 2, giving log(3), about 1.10; index 3 has 3 and 0.5, giving log(4), about 1.39; indexes 1
      // and 2 stay at 0 and are dropped.
      if (mask[t] != 0) best = std::max(best, std::log1p(std::max(logits[t * vocabulary + v], 0.0f)));
    }
    if (best > 0.0f) out.push_back({static_cast<std::uint32_t>(v), best});
  }
  return out;
}

TEST(Sparse, WindowVectorIsTheMaskedMaximumOfLogOnePlusRelu) {
  struct Case {
    const char* name;
    std::vector<float> logits;  // tokens × 4
    std::vector<std::uint32_t> mask;
    SparseVector expected_indexes;  // values from brute_force
  };
  const std::vector<Case> cases = {
      {"max over tokens", {1, -2, 0, 3, 2, -1, 0, 0.5}, {1, 1}, {{0, 0}, {3, 0}}},
      {"masked token ignored", {1, -2, 0, 3, 9, 9, 9, 9}, {1, 0}, {{0, 0}, {3, 0}}},
      {"all negative or zero gives nothing", {-1, 0, -3, -0.5}, {1}, {}},
      {"every token masked gives nothing", {5, 5, 5, 5}, {0}, {}},
  };
  for (const auto& c : cases) {
    const std::size_t tokens = c.mask.size();
    const SparseVector got = window_vector(view(c.logits, {1, tokens, 4}), c.mask);
    const SparseVector expected = brute_force(c.logits, tokens, 4, c.mask);
    ASSERT_EQ(got.size(), c.expected_indexes.size()) << c.name;
    // Entry compares its floats exactly, so window_vector must reach the same bits as brute_force,
    // not merely a close value.
    ASSERT_EQ(got, expected) << c.name;
    // The hand-written indexes are a second opinion, independent of brute_force; their zero values
    // are not compared.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].index, c.expected_indexes[i].index) << c.name;
    // Without the batch axis the same.
    EXPECT_EQ(window_vector(view(c.logits, {tokens, 4}), c.mask), expected) << c.name;
  }
  // Both shapes hold exactly these eight floats, so it is the shape that gets refused: one has no
  // vocabulary axis, the other a batch of two.
  const std::vector<float> flat(8, 1.0f);
  EXPECT_THROW(window_vector(view(flat, {8}), {1}), pipelines::ApiError);
  EXPECT_THROW(window_vector(view(flat, {2, 1, 4}), {1}), pipelines::ApiError);
}

TEST(Sparse, MergeKeepsEveryIndexWithItsLargerValue) {
  const SparseVector a = {{1, 0.5f}, {4, 2.0f}, {9, 1.0f}};
  const SparseVector b = {{0, 0.1f}, {4, 3.0f}, {9, 0.25f}, {12, 7.0f}};
  const SparseVector merged = {{0, 0.1f}, {1, 0.5f}, {4, 3.0f}, {9, 1.0f}, {12, 7.0f}};
  // Index 4 takes its value from b and index 9 from a, and swapping the arguments must change
  // nothing.
  EXPECT_EQ(merge_max(a, b), merged);
  EXPECT_EQ(merge_max(b, a), merged);
  EXPECT_EQ(merge_max({}, a), a);
}

TEST(Sparse, EmbedSparseRequestMembersAndErrors) {
  auto ok = parse_embed_sparse("application/json", R"({"inputs":["a","b"],"truncate":true,"prompt_name":null})", false);
  ASSERT_TRUE(std::holds_alternative<EmbedSparseRequest>(ok));
  EXPECT_EQ(std::get<EmbedSparseRequest>(ok).inputs, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::get<EmbedSparseRequest>(ok).truncate);
  // A lone string counts as a list of one, and "Right" is accepted as a direction while "Left" is
  // refused in the table below.
  ok = parse_embed_sparse("application/json", R"({"inputs":"a","truncation_direction":"Right"})", false);
  ASSERT_TRUE(std::holds_alternative<EmbedSparseRequest>(ok));
  EXPECT_FALSE(std::get<EmbedSparseRequest>(ok).truncate);

  struct Case {
    std::string body;
    unsigned status;
  };
  // Wrong members, a body that is not an object and text that is not JSON all give the same status
  // and error type.
  const Case cases[] = {
      {R"({})", 422},
      {R"({"inputs":[]})", 422},
      {R"({"inputs":[1,2]})", 422},
      {R"({"inputs":""})", 422},
      {R"({"inputs":{"a":1}})", 422},
      {R"({"inputs":"a","truncate":"yes"})", 422},
      {R"({"inputs":"a","truncation_direction":"Left"})", 422},
      {R"({"inputs":"a","prompt_name":3})", 422},
      {R"([1])", 422},
      {R"(not json)", 422},
  };
  for (const auto& c : cases) {
    auto got = parse_embed_sparse("application/json", c.body, false);
    ASSERT_TRUE(std::holds_alternative<pipelines::ApiError>(got)) << c.body;
    const auto reply = std::get<pipelines::ApiError>(got).reply();
    EXPECT_EQ(reply.status, c.status) << c.body;
    const auto j = nlohmann::json::parse(reply.body);
    EXPECT_TRUE(j["error"].is_string()) << c.body;
    EXPECT_EQ(j["error_type"], "Validation") << c.body;
  }
  std::string many = R"({"inputs":[)";
  for (int i = 0; i < 2049; ++i) many += i ? ",\"a\"" : "\"a\"";
  many += "]}";
  auto too_many = parse_embed_sparse("application/json", many, false);
  ASSERT_TRUE(std::holds_alternative<pipelines::ApiError>(too_many));
  EXPECT_EQ(std::get<pipelines::ApiError>(too_many).status, 413u);
  // The same "{}" is a 422 in the table above; with the too-large flag set it must be a 413, so
  // size is judged before content.
  EXPECT_EQ(std::get<pipelines::ApiError>(parse_embed_sparse("application/json", "{}", true)).status, 413u);
}

TEST(Sparse, AnswerShapes) {
  const SparseVector v = {{3, 0.5f}, {7, 1.25f}};
  // 0.5 and 1.25 are exact in binary, which keeps the expected text free of rounding digits. An
  // input without entries still gets its own empty list.
  EXPECT_EQ(embed_sparse_json({v, {}}), R"([[{"index":3,"value":0.5},{"index":7,"value":1.25}],[]])");
  const std::string ours = sparse_json(v, "hi", 30522, 1, 5);
  EXPECT_EQ(ours, R"({"indices":[3,7],"text":"hi","took":5,"values":[0.5,1.25],"vocabulary_size":30522,"windows":1})");
}

// Takes a body that must parse: std::get throws on a refusal. Failures inside are recorded with
// ADD_FAILURE and EXPECT because the ASSERT macros need a function returning void.
std::vector<SparseVector> embed(pipelines::testing::LoadedModel& m, const std::string& body) {
  auto parsed = parse_embed_sparse("application/json", body, false);
  auto prepared = prepare_embed_sparse(std::get<EmbedSparseRequest>(std::move(parsed)), m.input_names, *m.tokenizer,
                                       *m.session);
  if (prepared.reply) ADD_FAILURE() << prepared.reply->body;
  const auto reply = engine::complete(std::move(prepared));
  EXPECT_EQ(reply.status, 200u) << reply.body;
  std::vector<SparseVector> out;
  for (const auto& list : nlohmann::json::parse(reply.body)) {
    SparseVector v;
    for (const auto& e : list) v.push_back({e["index"].get<std::uint32_t>(), e["value"].get<float>()});
    out.push_back(std::move(v));
  }
  return out;
}

// The inputs of one request share padded runs; padding must not reach the
// maximum (the test model ignores its mask), so each equals its lone answer.
TEST(Sparse, BatchedInputsEqualTheirLoneAnswersAndOurRoute) {
  auto m = load_model("sparse", 128);
  const std::vector<std::string> texts = {"hello world", "a much longer sentence about the paris weather today", "hi"};
  const auto together = embed(m, nlohmann::json{{"inputs", texts}}.dump());
  ASSERT_EQ(together.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto alone = embed(m, nlohmann::json{{"inputs", texts[i]}}.dump());
    EXPECT_EQ(together[i], alone.at(0)) << texts[i];
    EXPECT_FALSE(alone[0].empty());
    // The single-text route must give the same numbers as the batch route, though it prints
    // indexes and values as two parallel lists.
    const auto reply = engine::complete(prepare_text(texts[i], m.input_names, *m.tokenizer, *m.session));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto j = nlohmann::json::parse(reply.body);
    ASSERT_EQ(j["indices"].size(), alone[0].size());
    for (std::size_t k = 0; k < alone[0].size(); ++k) {
      EXPECT_EQ(j["indices"][k], alone[0][k].index);
      EXPECT_EQ(j["values"][k].get<float>(), alone[0][k].value);
    }
    EXPECT_EQ(j["vocabulary_size"], 30522);
  }
}

TEST(Sparse, LongInputIs413UnlessTruncatedAndOurRouteTakesEveryWindow) {
  auto m = load_model("sparse", 16);
  std::string text;
  // Forty numbered words are more than one window of this model holds, which both the 413 and the
  // window count below depend on.
  for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + " ";
  auto prepared = prepare_embed_sparse(EmbedSparseRequest{{text}, false, std::nullopt}, m.input_names, *m.tokenizer,
                                       *m.session);
  ASSERT_TRUE(prepared.reply);
  EXPECT_EQ(prepared.reply->status, 413u);
  EXPECT_EQ(nlohmann::json::parse(prepared.reply->body)["error_type"], "Validation");

  const auto cut = embed(m, nlohmann::json{{"inputs", text}, {"truncate", true}}.dump());
  const auto reply = engine::complete(prepare_text(text, m.input_names, *m.tokenizer, *m.session));
  ASSERT_EQ(reply.status, 200u);
  const auto whole = nlohmann::json::parse(reply.body);
  EXPECT_GT(whole["windows"].get<int>(), 1);
  // Every index of the first window is in the whole text's vector, none smaller.
  std::map<std::uint32_t, float> all;
  // Keyed by vocabulary index, so the cut vector's entries can be looked up whatever else the
  // later windows added.
  for (std::size_t k = 0; k < whole["indices"].size(); ++k) all[whole["indices"][k]] = whole["values"][k];
  EXPECT_GT(all.size(), cut[0].size());
  for (const auto& e : cut[0]) {
    ASSERT_TRUE(all.count(e.index));
    // A maximum over more windows can raise a value but not lower it.
    EXPECT_GE(all[e.index], e.value);
  }
  // A missing text is a 400 on this route, where the /embed_sparse reader answers 422 for missing
  // inputs.
  const auto missing = engine::complete(prepare_text(std::nullopt, m.input_names, *m.tokenizer, *m.session));
  EXPECT_EQ(missing.status, 400u);
}

TEST(Sparse, AnAnswerPastTheLimitIs413) {
  auto m = load_model("sparse", 128);
  const auto one = embed(m, R"({"inputs":"hello world"})");
  ASSERT_FALSE(one[0].empty());
  const std::vector<std::string> texts(8, "hello world");
  // The limits grow with the entries of one vector. With 10 entries the second is 10 * 24 * 3 =
  // 720 bytes, too few for eight copies, while the 1920 used after the loop must be enough.
  for (std::size_t limit : {std::size_t{10}, one[0].size() * 24 * 3}) {
    const auto reply = engine::complete(prepare_embed_sparse(EmbedSparseRequest{texts, false, std::nullopt},
                                                             m.input_names, *m.tokenizer, *m.session, {}, limit));
    EXPECT_EQ(reply.status, 413u) << limit;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["error_type"], "Validation");
  }
  const auto fits = engine::complete(prepare_embed_sparse(EmbedSparseRequest{texts, false, std::nullopt}, m.input_names,
                                                          *m.tokenizer, *m.session, {}, one[0].size() * 24 * 8));
  EXPECT_EQ(fits.status, 200u);
}

}  // namespace
}  // namespace tavrin::sparse
