/*
 * Checks that text turns into mean vectors of unit length, first on small hand-made arrays and
 * then through model runs. The pooling tests call pipelines::pool directly with a view and a mask,
 * so their expected numbers can be worked out on paper. The later tests load a model, send text
 * through infer_long or timed_inference, and look at windows, shapes, padding and failures. Runs
 * share a session guarded by a mutex, so the failure test also checks that the mutex is free
 * afterwards.
 */
#include "src/sentencetransformers/sentencetransformers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "src/embeddings/embeddings.h"
#include "src/pipelines/json_writer.h"
#include "src/pipelines/test_models.h"
#include "src/sentencetransformers/page.h"

namespace tavrin::sentencetransformers {
namespace {

using pipelines::testing::load_model;
using pipelines::testing::model_dir;

float length_of(const std::vector<float>& v) {
  float squares = 0.0f;
  for (float x : v) squares += x * x;
  return std::sqrt(squares);
}

// On an error the message is recorded first, because the std::get below then throws
// std::bad_variant_access and ends the test without saying why.
SentenceVectors infer_ok(const std::string& text, const pipelines::testing::LoadedModel& m) {
  auto outcome = infer_long(text, m.input_names, *m.tokenizer, *m.session);
  if (auto* error = std::get_if<InferenceError>(&outcome)) ADD_FAILURE() << error->message;
  return std::get<SentenceVectors>(std::move(outcome));
}

// Tokens 0 and 2 sum to (12, 16), so their mean is (6, 8). Had the masked token (100, -100)
// slipped in, the result would be far off, which makes a mask mistake easy to see.
TEST(MeanPooling, MaskedMeanScaledToUnitLengthFromAnyLayout) {
  // Logical [1, 3, 2]: tokens (3, 4), (100, -100), (9, 12); the middle one is masked out.
  const std::vector<float> dense = {3, 4, 100, -100, 9, 12};
  // With strides {6, 1, 3}, value h of token t sits at t + 3h: token 1 reads offsets 1 and 4,
  // which are 100 and -100. Code that assumed packed rows would read the wrong numbers here.
  const std::vector<float> transposed = {3, 100, 9, 4, -100, 12};  // hidden-major
  const std::vector<std::uint32_t> mask = {1, 0, 1};
  const ort::ArrayView<const float> views[] = {
      ort::ArrayView<const float>(dense.data(), {1, 3, 2}),
      ort::ArrayView<const float>(transposed.data(), {1, 3, 2}, {6, 1, 3}),
  };
  for (const auto& view : views) {
    auto v = pipelines::pool(view, mask, {});
    ASSERT_TRUE(std::holds_alternative<std::vector<float>>(v));
    EXPECT_EQ(std::get<std::vector<float>>(v), (std::vector<float>{0.6f, 0.8f}));  // (6, 8) / 10
  }
  // A shorter mask (no padding in the output) reads only its own tokens.
  EXPECT_EQ(std::get<std::vector<float>>(pipelines::pool(views[0], {1}, {})), (std::vector<float>{0.6f, 0.8f}));
}

TEST(MeanPooling, NoEpsilonAndRefusedShapes) {
  // As two tokens these are (1, 1) and (-1, -1), which cancel to a zero mean when both count.
  const std::vector<float> data = {1, 1, -1, -1};
  const ort::ArrayView<const float> view(data.data(), {1, 2, 2});
  // An all-zero mask (0 / 0) and a zero mean (0 / 0 after scaling) are not finite, and written as null.
  for (const auto& mask : {std::vector<std::uint32_t>{0, 0}, std::vector<std::uint32_t>{1, 1}}) {
    const auto v = std::get<std::vector<float>>(pipelines::pool(view, mask, {}));
    ASSERT_EQ(v.size(), 2u);
    // NaN compares unequal to itself, so the values have to be tested with isnan rather than
    // against an expected vector.
    EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]));
    EncodeLongResponse response;
    response.outputs = {v};
    EXPECT_NE(to_json(response).find("[[null,null]]"), std::string::npos);
  }
  const auto two_dims = pipelines::pool(ort::ArrayView<const float>(data.data(), {1, 4}), {1}, {});
  ASSERT_TRUE(std::holds_alternative<InferenceError>(two_dims));
  EXPECT_NE(std::get<InferenceError>(two_dims).message.find("2 dimensions"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<InferenceError>(pipelines::pool(view, {1, 1, 1}, {})));  // more mask than tokens
  // A batch of zero has no token rows to pool, and must come back as an error, not as an empty
  // vector.
  EXPECT_TRUE(std::holds_alternative<InferenceError>(
      pipelines::pool(ort::ArrayView<const float>(data.data(), {0, 2, 2}), {1}, {})));
}

TEST(SentenceTransformers, MissingOrEmptyTextGivesTheDemoPage) {
  auto m = load_model("bert-tiny", 126);
  for (const auto& text : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const auto reply = timed_inference(text, m.input_names, *m.tokenizer, *m.session);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/html");
    EXPECT_EQ(reply.body, demo_page());
  }
}

TEST(SentenceTransformers, ShortTextGivesOneUnitVectorAndItsText) {
  auto m = load_model("bert-tiny", 126);
  // The two trailing spaces are there on purpose: the text reported for the window ends at its
  // last token, so they are missing from "texts" below.
  const auto reply = timed_inference(std::string("The quick brown fox.  "), m.input_names, *m.tokenizer, *m.session);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  const auto j = nlohmann::json::parse(reply.body);
  EXPECT_FALSE(j.contains("text"));
  EXPECT_EQ(j["texts"], nlohmann::json::array({"The quick brown fox."}));
  EXPECT_EQ(j["shape"], nlohmann::json::array({1, 32}));
  const auto v = j["outputs"][0].get<std::vector<float>>();
  ASSERT_EQ(v.size(), 32u);
  EXPECT_NEAR(length_of(v), 1.0f, 1e-5f);
}

TEST(SentenceTransformers, OneVectorPerWindowNeverAveraged) {
  auto m = load_model("bert-tiny", 10);  // 8 tokens per window with [CLS] and [SEP]
  // Twenty one-token words: windows of 8, 8 and 4.
  const std::string text =
      "one two three four five six seven eight nine ten one two three four five six seven eight nine ten";
  // The windows hold one to eight, then nine to six, then seven to ten. Neighbours differ in their
  // words, so equal vectors would mean that results were mixed or averaged.
  const SentenceVectors out = infer_ok(text, m);
  ASSERT_EQ(out.outputs.size(), 3u);
  EXPECT_EQ(out.shape, (pipelines::Shape{3, 32}));
  ASSERT_EQ(out.texts.size(), 3u);
  // The window texts joined must give back the input exactly, so the spaces at the cuts are
  // neither lost nor doubled.
  EXPECT_EQ(out.texts[0] + out.texts[1] + out.texts[2], text);
  for (const auto& v : out.outputs) EXPECT_NEAR(length_of(v), 1.0f, 1e-5f);
  EXPECT_NE(out.outputs[0], out.outputs[1]);
  EXPECT_NE(out.outputs[1], out.outputs[2]);
}

// The mean covers [CLS] and [SEP]: the same as pooling every row the embeddings pipeline answers.
TEST(SentenceTransformers, SpecialTokensArePartOfTheMean) {
  auto m = load_model("bert-tiny", 126);
  const std::string text = "the cat sat on the mat";
  auto raw = embeddings::infer_long(text, m.input_names, *m.tokenizer, *m.session);
  ASSERT_TRUE(std::holds_alternative<embeddings::Embeddings>(raw));
  const auto& rows = std::get<embeddings::Embeddings>(raw).rows;
  ASSERT_EQ(rows.size(), 8u);  // [CLS] the cat sat on the mat [SEP]
  std::vector<float> mean(32, 0.0f);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 32; ++i) mean[i] += row[i];
  }
  // Dividing by the 8 rows does not affect the comparison, since scaling to unit length cancels
  // it; what matters is that the sum includes the first and last rows.
  for (float& x : mean) x /= static_cast<float>(rows.size());
  const float length = length_of(mean);
  const SentenceVectors out = infer_ok(text, m);
  ASSERT_EQ(out.outputs.size(), 1u);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_NEAR(out.outputs[0][i], mean[i] / length, 1e-6f) << i;
}

TEST(SentenceTransformers, PaddingPositionsDoNotChangeTheVector) {
  const auto dir = model_dir("bert-tiny");
  std::ifstream in(dir / "tokenizer.json");
  auto j = nlohmann::json::parse(in);
  // If the model's tokenizer already padded, the plain run would be padded too and the comparison
  // below would prove nothing.
  ASSERT_TRUE(j["padding"].is_null());
  j["padding"] = {
      {"strategy", {{"Fixed", 40}}}, {"direction", "Right"}, {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
  const auto padded_path = std::filesystem::temp_directory_path() / "tavrin_st_padded_tokenizer.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before get_tokenizer reads it.
  std::ofstream(padded_path) << j.dump();

  auto plain = load_model("bert-tiny", 126);
  auto padded = load_model("bert-tiny", 126);
  padded.tokenizer = tok::get_tokenizer(padded_path.string(), 126, std::nullopt);
  const std::string text = "padding must not move the mean";
  // Proves the padding is in effect: the sentence is far shorter than 40 tokens, so the rest of
  // the window is padding that the mask has to exclude.
  ASSERT_EQ(tok::tokenize_string(text, *padded.tokenizer, padded.input_names).inputs[0].size(), 40u);

  const SentenceVectors a = infer_ok(text, plain);
  const SentenceVectors b = infer_ok(text, padded);
  ASSERT_EQ(b.outputs.size(), 1u);
  EXPECT_EQ(b.texts, a.texts);
  // The two runs may round differently, so the values are compared within a tolerance.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_NEAR(b.outputs[0][i], a.outputs[0][i], 1e-5f) << i;
}

// Each failure answers a 500 naming its cause; the lock is free again and the same
// session serves the next request.
TEST(SentenceTransformers, FailuresAnswer500AndTheSessionGoesOn) {
  // A null good_text marks a model whose output this pipeline cannot pool for any text; the
  // embeddings pipeline then shows that the session still works.
  struct Case {
    const char* model;
    std::size_t max_length;
    const char* bad_text;
    const char* good_text;
    const char* message;
  };
  // 126 one-token words plus [CLS] and [SEP] fill the fixed 128 positions. The string must outlive
  // the cases, which keep its c_str() pointer.
  std::string fixed_126;
  for (int i = 0; i < 126; ++i) fixed_126 += "a ";
  const Case cases[] = {
      // Output [batch, 3]: no token axis to pool over.
      {"sequence-classification", 126, "too few dimensions", nullptr, "2 dimensions"},
      // Inputs fixed to [1, 128]: a short window is refused by the run, a full one works.
      {"edge-fixed-length", 128, "too short", fixed_126.c_str(), "The model takes input_ids [1, 128]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto m = load_model(c.model, c.max_length);
    const auto reply = timed_inference(std::string(c.bad_text), m.input_names, *m.tokenizer, *m.session);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.content_type, "application/json");
    const auto j = nlohmann::json::parse(reply.body);
    EXPECT_NE(j["error"].get<std::string>().find(c.message), std::string::npos) << reply.body;
    // try_lock succeeds only if the failed request released the mutex. It is unlocked at once, as
    // the next request needs it.
    ASSERT_TRUE(m.session->mutex.try_lock());
    m.session->mutex.unlock();
    if (c.good_text != nullptr) {
      const auto next = timed_inference(std::string(c.good_text), m.input_names, *m.tokenizer, *m.session);
      EXPECT_EQ(next.status, 200u) << next.body;
    } else {
      // The same session still answers the embeddings pipeline.
      const auto next = embeddings::timed_inference(std::string("still fine"), m.input_names, *m.tokenizer, *m.session);
      EXPECT_EQ(next.status, 200u) << next.body;
    }
  }
}

TEST(Record, HasSortedKeys) {
  // An empty row is written as [], and the shape is printed as given, not recomputed from the
  // rows. The took value is 2^64 - 1, which would lose digits if it passed through a double.
  EXPECT_EQ(to_json(EncodeLongResponse{{"a", "b"}, {{0.25f}, {}}, {2, 1}, 18446744073709551615u}),
            R"({"outputs":[[0.25],[]],"shape":[2,1],"texts":["a","b"],"took":18446744073709551615})");
}

}  // namespace
}  // namespace tavrin::sentencetransformers
