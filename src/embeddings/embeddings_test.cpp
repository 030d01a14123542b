/*
 * Checks the embeddings pipeline against small test models, both through infer_long for the bare
 * vectors and through timed_inference for the finished reply. The cases cover the demo page,
 * agreement with stored reference values, a text split over several windows, and a refused run
 * that must leave the session usable.
 */
#include "src/embeddings/embeddings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "src/embeddings/page.h"
#include "src/pipelines/test_models.h"
#include "src/tok/tokenize.h"

namespace tavrin::embeddings {
namespace {

using pipelines::testing::load_model;
using pipelines::testing::model_dir;

TEST(Embeddings, MissingOrEmptyTextGivesTheDemoPage) {
  auto m = load_model("bert-tiny", 126);
  // A missing and an empty text take the same early return in prepare, so no job is made for
  // either.
  for (const auto& text : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const auto reply = timed_inference(text, m.input_names, *m.tokenizer, *m.session);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/html");
    EXPECT_EQ(reply.body, demo_page());
  }
}

TEST(Embeddings, OneRowPerTokenMatchingTheReference) {
  auto m = load_model("bert-tiny", 126);
  std::ifstream file(model_dir("bert-tiny").parent_path() / "expected.json");
  const auto expected = nlohmann::json::parse(file)["bert-tiny"][0];
  // Batch row 0 of the reference is "hello world": [CLS] hello world [SEP].
  ASSERT_EQ(expected["inputs"]["input_ids"]["values"][1], 7592);
  const auto& values = expected["outputs"]["last_hidden_state"]["values"];
  const std::size_t hidden = expected["outputs"]["last_hidden_state"]["shape"][2];

  auto outcome = infer_long("hello world", m.input_names, *m.tokenizer, *m.session);
  ASSERT_TRUE(std::holds_alternative<Embeddings>(outcome));
  const auto& result = std::get<Embeddings>(outcome);
  // The first entry counts windows, so it is 1 although the window gives 4 rows.
  EXPECT_EQ(result.shape, (pipelines::Shape{1, hidden}));
  ASSERT_EQ(result.rows.size(), 4u);
  for (std::size_t t = 0; t < 4; ++t) {
    ASSERT_EQ(result.rows[t].size(), hidden);
    for (std::size_t h = 0; h < hidden; ++h) {
      // The reference is one flat row-major array and this text is its batch row 0, so no batch
      // offset is needed: with a hidden size of 128, token 2 at position 5 is value 261.
      EXPECT_NEAR(result.rows[t][h], values[t * hidden + h].get<double>(), 1e-5) << t << "," << h;
    }
  }

  const auto reply = timed_inference("hello world", m.input_names, *m.tokenizer, *m.session);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  const auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["shape"], nlohmann::json::parse("[1," + std::to_string(hidden) + "]"));
  EXPECT_EQ(body["text"], "hello world");
  EXPECT_EQ(body["outputs"].size(), 4u);
  EXPECT_TRUE(body["took"].is_number_unsigned());
}

TEST(Embeddings, LongTextRunsEveryWindowInOrder) {
  auto m = load_model("bert-tiny", 16);
  std::string text;
  for (int i = 0; i < 35; ++i) text += "hello ";  // 35 tokens: windows of 14 + 2 specials
  auto outcome = infer_long(text, m.input_names, *m.tokenizer, *m.session);
  ASSERT_TRUE(std::holds_alternative<Embeddings>(outcome));
  const auto& result = std::get<Embeddings>(outcome);
  EXPECT_EQ(result.shape[0], 3u);
  // 35 tokens split as 14, 14 and 7; each window adds its 2 specials, giving 16, 16 and 9 rows.
  EXPECT_EQ(result.rows.size(), 16u + 16u + 9u);

  // Each window's rows are what that window alone gives.
  const auto windows = tok::tokenize_string_long(text, *m.tokenizer, m.input_names);
  ASSERT_EQ(windows.encodings.size(), 3u);
  // Skipping the bytes of the first two windows' texts leaves the third window's text, which is
  // then run by itself.
  auto last = infer_long(text.substr(windows.texts[0].size() + windows.texts[1].size()), m.input_names, *m.tokenizer,
                         *m.session);
  ASSERT_TRUE(std::holds_alternative<Embeddings>(last));
  const auto& tail = std::get<Embeddings>(last).rows;
  ASSERT_EQ(tail.size(), 9u);
  // Compares the 7 word rows and leaves out the special tokens at both ends. The third window's
  // rows start at 32, after two windows of 16, so tail row 1 is matched with row 33.
  for (std::size_t i = 1; i + 1 < tail.size(); ++i) {
    for (std::size_t h = 0; h < tail[i].size(); ++h) EXPECT_NEAR(result.rows[32 + i][h], tail[i][h], 1e-5);
  }
}

TEST(Embeddings, FailedRunAnswers500AndReleasesTheLock) {
  // The tokenizer cannot fill position_ids, so the run is refused before it starts.
  auto m = load_model("edge-unknown-input", 126);
  // The second attempt uses the same session, so it also shows that a failure does not spoil later
  // requests.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto reply = timed_inference("hello", m.input_names, *m.tokenizer, *m.session);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.content_type, "application/json");
    const auto body = nlohmann::json::parse(reply.body);
    // A sentence for the caller; the debug form is only logged.
    EXPECT_EQ(body["error"],
              "The model takes 3 inputs (input_ids [?, ?], position_ids [?, ?] and attention_mask [?, ?]), but this "
              "route gave it 2 ([1, 3] and [1, 3]).");
    // The lock is released as the error leaves engine::run, before the reply is made. It is given
    // back at once here because the next attempt has to take it.
    ASSERT_TRUE(m.session->mutex.try_lock());
    m.session->mutex.unlock();
  }
}

}  // namespace
}  // namespace tavrin::embeddings
