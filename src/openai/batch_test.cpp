// The many texts of one /v1/embeddings request through the engine's runner:
// padded, sorted and split into runs, each vector as the text alone gives it.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/openai/openai_api.h"
#include "src/pipelines/first_window.h"
#include "src/pipelines/test_models.h"
#include "src/sentencetransformers/sentencetransformers.h"
#include "src/tok/error.h"
#include "src/tok/tokenize.h"

namespace tavrin::openai {
namespace {

using pipelines::first_window;
using pipelines::TooLong;
using pipelines::testing::load_model;
using pipelines::testing::LoadedModel;
using sentencetransformers::infer_long;
using sentencetransformers::SentenceVectors;
using json = nlohmann::json;

tok::Encoding window_ok(const std::string& text, const LoadedModel& m, bool truncate) {
  auto w = first_window(text, *m.tokenizer, truncate);
  EXPECT_TRUE(std::holds_alternative<tok::Encoding>(w)) << text;
  return std::get<tok::Encoding>(std::move(w));
}

pipelines::Reply embed(const std::vector<std::string>& texts, const LoadedModel& m, bool truncate = false) {
  const json body = {{"input", texts}, {"truncate", truncate}};
  return embeddings("application/json", body.dump(), false, "x", m.input_names, *m.tokenizer, *m.session);
}

pipelines::Rows batch_ok(const std::vector<std::string>& texts, const LoadedModel& m, bool truncate = false) {
  const auto reply = embed(texts, m, truncate);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  pipelines::Rows vectors;
  const json answer = json::parse(reply.body);
  for (const auto& item : answer["data"]) vectors.push_back(item["embedding"].get<std::vector<float>>());
  return vectors;
}

std::string error_of(const pipelines::Reply& reply) {
  EXPECT_EQ(reply.status, 500u) << reply.body;
  return json::parse(reply.body)["error"]["message"].get<std::string>();
}

std::vector<float> single(const std::string& text, const LoadedModel& m) {
  auto out = infer_long(text, m.input_names, *m.tokenizer, *m.session);
  if (auto* error = std::get_if<pipelines::InferenceError>(&out)) ADD_FAILURE() << error->message;
  return std::get<SentenceVectors>(out).outputs.front();
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << what << " at " << i;
}

TEST(FirstWindow, LongTextIsRefusedWithItsCountOrCutToWindowZero) {
  auto m = load_model("bert-tiny", 10);  // 8 tokens per window besides [CLS] and [SEP]
  const std::string fits = "one two three four five six seven eight";
  const std::string longer = fits + " nine";
  EXPECT_EQ(window_ok(fits, m, false).ids,
            tok::tokenize_string_long(fits, *m.tokenizer, m.input_names).encodings[0].ids);

  auto refused = first_window(longer, *m.tokenizer, false);
  ASSERT_TRUE(std::holds_alternative<TooLong>(refused));
  EXPECT_EQ(std::get<TooLong>(refused).tokens, 11u);
  EXPECT_EQ(std::get<TooLong>(refused).limit, 10u);

  const tok::Encoding cut = window_ok(longer, m, true);
  const auto windows = tok::tokenize_string_long(longer, *m.tokenizer, m.input_names);
  EXPECT_EQ(cut.ids, windows.encodings[0].ids);
  EXPECT_EQ(cut.attention_mask, windows.encodings[0].attention_mask);
  EXPECT_TRUE(cut.overflowing.empty());

  EXPECT_THROW(first_window("bad \xff byte", *m.tokenizer, false), tok::TokenizerError);
}

// Padding, sorting and splitting into runs change nothing: every vector is the one the
// sentence-transformers route gives for the same text alone, in the caller's order.
TEST(InferBatch, EqualsOneRequestPerText) {
  auto m = load_model("bert-tiny", 126);
  std::vector<std::string> texts = {"A much longer sentence about the quick brown fox and the lazy dog.", "hi",
                                    "The cat sat on the mat.", "hi", "Zürich — naïve café ☕"};
  // Enough texts of up to 126 tokens that they need several runs of kMaxRunTokens.
  for (int i = 0; i < 200; ++i) {
    std::string text = "word" + std::to_string(i);
    for (int k = 0; k < i % 115; ++k) text += " the";
    texts.push_back(text);
  }
  const auto vectors = batch_ok(texts, m);
  ASSERT_EQ(vectors.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) expect_near(vectors[i], single(texts[i], m), texts[i]);
  EXPECT_EQ(vectors[1], vectors[3]);
}

TEST(InferBatch, TruncatedTextEqualsTheFirstWindowsVector) {
  auto m = load_model("bert-tiny", 10);
  const std::string text = "one two three four five six seven eight nine ten eleven";
  const auto vectors = batch_ok({text, "short"}, m, true);
  auto out = infer_long(text, m.input_names, *m.tokenizer, *m.session);
  ASSERT_TRUE(std::holds_alternative<SentenceVectors>(out));
  ASSERT_EQ(std::get<SentenceVectors>(out).outputs.size(), 2u);
  expect_near(vectors[0], std::get<SentenceVectors>(out).outputs[0], text);
}

// A model fixed to [1, 128] gets one run per text, each padded to 128 tokens; its output
// is (id, mask) per token, so the pooled vector is the unit (mean id, 1).
TEST(InferBatch, FixedShapeModelRunsOneTextAtATimeAtItsLength) {
  auto m = load_model("edge-fixed-length", 128);
  const auto vectors = batch_ok({"hello", "hello world"}, m);
  ASSERT_EQ(vectors.size(), 2u);
  const auto unit = [](float mean_id) {
    const float length = std::sqrt(mean_id * mean_id + 1.0f);
    return std::vector<float>{mean_id / length, 1.0f / length};
  };
  expect_near(vectors[0], unit((101.0f + 7592.0f + 102.0f) / 3.0f), "hello");
  expect_near(vectors[1], unit((101.0f + 7592.0f + 2088.0f + 102.0f) / 4.0f), "hello world");

  // Longer than the fixed length: refused, not written past the row.
  auto wide = load_model("edge-fixed-length", 200);
  std::string text;
  for (int i = 0; i < 150; ++i) text += "a ";
  EXPECT_NE(error_of(embed({text}, wide)).find("fixed length of 128"), std::string::npos);
}

TEST(InferBatch, ModelWithoutTokenVectorsIsAnError) {
  auto m = load_model("sequence-classification", 126);
  EXPECT_NE(error_of(embed({"fine"}, m)).find("2 dimensions"), std::string::npos);
  // The lock is released for the next request.
  ASSERT_TRUE(m.session->mutex.try_lock());
  m.session->mutex.unlock();
}

}  // namespace
}  // namespace tavrin::openai
