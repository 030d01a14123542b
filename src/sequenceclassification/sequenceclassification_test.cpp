/*
 * Checks class probabilities for a single text and logistic scores for a text and document pair,
 * through timed_inference as a request would see them. The helpers ask and answer send the request
 * and parse the reply. Models with a "-fixed" name give known logits for chosen words, so their
 * scores are compared with exact formulas, while for the others only shapes, ranges and sums are
 * checked. Refused and failed requests are followed by a good one on the same session, to show
 * that it still works.
 */
#include "src/sequenceclassification/sequenceclassification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "src/pipelines/test_models.h"
#include "src/sequenceclassification/page.h"
#include "src/tok/tokenize.h"

namespace tavrin::sequenceclassification {
namespace {

using nlohmann::json;
using pipelines::testing::load_model;
using pipelines::testing::LoadedModel;

pipelines::Reply ask(LoadedModel& m, const std::optional<std::string>& text,
                     const std::optional<std::string>& document = {}) {
  return timed_inference(text, document, m.input_names, *m.tokenizer, *m.session);
}

// The checks here do not stop the test, so a failed request shows its body before the parse or the
// caller's own checks fail.
json answer(LoadedModel& m, const std::optional<std::string>& text, const std::optional<std::string>& document = {}) {
  const auto reply = ask(m, text, document);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  return json::parse(reply.body);
}

// Leaves a space at the end, so another word can be appended directly, as in words("word", 19) +
// "no".
std::string words(const std::string& word, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += word + " ";
  return s;
}

// Repeats the formula of the code under test, whose own copy is local to its source file.
float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(SequenceClassification, MissingOrEmptyTextGivesTheDemoPageEvenWithADocument) {
  auto m = load_model("cross-encoder-fixed", 64);
  const std::optional<std::string> texts[] = {std::nullopt, std::string()};
  const std::optional<std::string> documents[] = {std::nullopt, std::string(), std::string("yes")};
  for (const auto& text : texts) {
    for (const auto& document : documents) {
      const auto reply = ask(m, text, document);
      EXPECT_EQ(reply.status, 200u);
      EXPECT_EQ(reply.content_type, "text/html");
      EXPECT_EQ(reply.body, demo_page());
    }
  }
}

TEST(SequenceClassification, ProbabilitiesPerWindowSumToOne) {
  auto m = load_model("sequence-classification", 126);
  auto j = answer(m, std::string("a short text"));
  EXPECT_EQ(j["text"], "a short text");
  EXPECT_EQ(j["shape"], json::array({1, 3}));

  m = load_model("sequence-classification", 10);  // 8 tokens per window
  // 20 one-token words at 8 per window make windows of 8, 8 and 4, hence three rows of three
  // classes.
  j = answer(m, words("word", 20));
  EXPECT_EQ(j["shape"], json::array({3, 3}));
  ASSERT_EQ(j["logits"].size(), 3u);
  for (const auto& row : j["logits"]) {
    float sum = 0.0f;
    for (const auto& p : row) {
      EXPECT_GT(p.get<float>(), 0.0f);
      sum += p.get<float>();
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
  }
}

TEST(SequenceClassification, ExactSoftmaxWithoutOverflow) {
  auto m = load_model("sequence-classification-fixed", 64);
  // "good" gives the logits (0, 0, 2); [CLS] and [SEP] add nothing.
  const float e = std::exp(-2.0f);
  // With the maximum 2 taken off, the logits are (-2, -2, 0), so the exponentials are e^-2, e^-2
  // and 1. The row is about (0.107, 0.107, 0.787).
  const float sum = e + e + 1.0f;
  auto j = answer(m, std::string("good"));
  EXPECT_EQ(j["shape"], json::array({1, 3}));
  const auto row = j["logits"][0].get<std::vector<float>>();
  ASSERT_EQ(row.size(), 3u);
  EXPECT_FLOAT_EQ(row[0], e / sum);
  EXPECT_FLOAT_EQ(row[1], e / sum);
  EXPECT_FLOAT_EQ(row[2], 1.0f / sum);
  // (0, 0, 1000): e^1000 would overflow without the maximum taken off first.
  j = answer(m, std::string("superb"));
  // Compared exactly: e^-1000 underflows to 0 in a float, which leaves precisely 0, 0 and 1.
  EXPECT_EQ(j["logits"][0], json::array({0.0, 0.0, 1.0}));
}

TEST(CrossEncoding, OneLogisticScorePerWindow) {
  auto m = load_model("cross-encoder-fixed", 64);
  auto j = answer(m, std::string("is it right?"), std::string("yes"));
  EXPECT_EQ(j["text"], "is it right?");  // never the document
  EXPECT_EQ(j["shape"], json::array({1, 1}));
  EXPECT_FLOAT_EQ(j["logits"][0][0].get<float>(), logistic(2.0f));
  j = answer(m, std::string("is it right?"), std::string("maybe"));
  // A document without a known word leaves the logit at 0, and the logistic of 0 is one half.
  EXPECT_FLOAT_EQ(j["logits"][0][0].get<float>(), 0.5f);

  // Room for 7 tokens: "yes" and six document tokens per window; only the last window holds "no".
  m = load_model("cross-encoder-fixed", 10);
  // The document has 20 tokens, so six per window gives 6, 6, 6 and 2: four windows, with "no" in
  // the fourth.
  j = answer(m, std::string("yes"), words("word", 19) + "no");
  EXPECT_EQ(j["shape"], json::array({4, 1}));
  EXPECT_EQ(j["logits"].size(), 4u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(j["logits"][k][0].get<float>(), logistic(2.0f)) << k;
  EXPECT_FLOAT_EQ(j["logits"][3][0].get<float>(), 0.5f);

  m = load_model("cross-encoder", 126);
  j = answer(m, std::string("what is the capital of france?"), std::string("paris is the capital of france."));
  EXPECT_EQ(j["shape"], json::array({1, 1}));
  const float score = j["logits"][0][0].get<float>();
  // The weights of this model give no value known in advance, so only the open range of the
  // logistic function is checked.
  EXPECT_GT(score, 0.0f);
  EXPECT_LT(score, 1.0f);
}

TEST(CrossEncoding, TooManyWindowsAnswers413AndTheNextRequestWorks) {
  auto m = load_model("cross-encoder-fixed", 10);
  // 1000 tokens a side: 334 x 250 windows.
  const auto reply = ask(m, words("word", 1000), words("word", 1000));
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, "Sorry! The text and document together make 83,500 windows; at most 1024 are allowed.");
  ASSERT_TRUE(m.session->mutex.try_lock());
  m.session->mutex.unlock();
  EXPECT_EQ(answer(m, std::string("yes"), std::string("ok"))["shape"], json::array({1, 1}));
}

TEST(SequenceClassification, FailedRunAnswers500AndTheSessionGoesOn) {
  // Inputs fixed to [1, 128]: short windows are refused by the run, a full one works.
  auto m = load_model("edge-fixed-length", 128);
  // Runs the failure once through the softmax path and once through the pair path.
  for (const auto& document : {std::optional<std::string>{}, std::optional<std::string>{"a document"}}) {
    const auto reply = ask(m, std::string("too short"), document);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_NE(json::parse(reply.body)["error"].get<std::string>().find("but this route gave it"), std::string::npos)
        << reply.body;
  }
  // 126 words plus [CLS] and [SEP] make exactly the 128 positions the model takes.
  const auto reply = ask(m, words("a", 126));
  EXPECT_EQ(reply.status, 200u) << reply.body;
}

TEST(Record, HasSortedKeys) {
  EXPECT_EQ(to_json(EncodeLogitsResponse{"t", {{0.5f, 0.5f}}, {1, 2}, 7}),
            R"({"logits":[[0.5,0.5]],"shape":[1,2],"text":"t","took":7})");
}

}  // namespace
}  // namespace tavrin::sequenceclassification
