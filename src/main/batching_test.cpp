// Batching of waiting requests through the real routes and test models: every
// request of a shared run is answered as it would be alone.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/lib/model_config.h"
#include "src/main/routes.h"
#include "src/pipelines/test_models.h"

namespace tavrin {
namespace {

// Builds the state the routes need from a small test model. The length limit is read from config
// before config is moved into the state, so those steps can't be swapped.
std::shared_ptr<const AppState> state_for(const std::string& model) {
  const auto dir = pipelines::testing::model_dir(model);
  ModelConfig config = config_from_file((dir / "config.json").string());
  auto loaded = pipelines::testing::load_model(model, static_cast<std::size_t>(config.max_position_embeddings - 2));
  auto state = std::make_shared<AppState>();
  state->tokenizer = loaded.tokenizer;
  state->sessions.push_back(std::move(loaded.session));
  state->input_names = loaded.input_names;
  state->model_config = std::move(config);
  return state;
}

// The request goes to the router directly, with no HTTP parsing in between, so both target and
// path are filled in by hand.
http::Request post(const std::string& path, const nlohmann::json& body) {
  http::Request r;
  r.method = "POST";
  r.target = r.path = path;
  r.version = "HTTP/1.1";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

// Equal JSON, numbers within `tolerance`, "took" ignored.
void expect_close(const nlohmann::json& got, const nlohmann::json& want, double tolerance, const std::string& at) {
  // Both sides must be numbers to get the tolerance; a number against a string falls through to
  // the exact comparison at the end and fails there.
  if (want.is_number() && got.is_number()) {
    EXPECT_NEAR(got.get<double>(), want.get<double>(), tolerance) << at;
  } else if (want.is_array() && got.is_array()) {
    // Sizes are checked first because the loop indexes got by want's length. A failed ASSERT
    // leaves only this level of the recursion, and the callers go on comparing.
    ASSERT_EQ(got.size(), want.size()) << at;
    for (std::size_t i = 0; i < want.size(); ++i)
      expect_close(got[i], want[i], tolerance, at + "/" + std::to_string(i));
  } else if (want.is_object() && got.is_object()) {
    ASSERT_EQ(got.size(), want.size()) << at;
    for (const auto& [key, value] : want.items()) {
      // Its value is a timing and differs from run to run. The key still counts in the size check
      // above.
      if (key == "took") continue;
      ASSERT_TRUE(got.contains(key)) << at << "/" << key;
      expect_close(got[key], value, tolerance, std::string(at).append("/").append(key));
    }
  } else {
    EXPECT_EQ(got, want) << at;
  }
}

// 60 copies of a 12-word sentence, 720 words, against a handful in the other texts, so that it
// doesn't fit in a run with them.
std::string long_text() {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "Sarah Connor met John in Paris and London on a rainy day. ";
  return text;
}

// Sends the same requests through two routers, one that batches and one that doesn't, and expects
// matching answers for each kind of model. The unbatched router's answer is the reference, so no
// expected values are written down.
TEST(Batching, EveryBatchedRouteAnswersEachRequestAsItsLoneRun) {
  const struct {
    const char* model;
    const char* path;
    const char* second_field;  // "document" for pairs
  } cases[] = {
      {"bert-tiny", "/embeddings", nullptr},
      {"bert-tiny", "/sentence-transformers", nullptr},
      {"sequence-classification", "/text-classification", nullptr},
      {"cross-encoder", "/cross-encoding", "document"},
      {"token-classification", "/token-classification", nullptr},
  };
  // The long text sits at index 3, which the checks on answers[3] below rely on.
  const std::vector<std::string> texts = {"Hello there", "Sarah Connor met John in Paris yesterday afternoon", "ok",
                                          long_text(), "A third, mid-length sentence about London."};
  for (const auto& c : cases) {
    const auto state = state_for(c.model);
    // Both routers share one state, so they run the same model and differ only in the batch
    // policy.
    const Router alone = make_router(state);
    const Router batched = make_router(state, engine::BatchPolicy{4096, 64});
    std::vector<http::Request> requests;
    for (const auto& text : texts) {
      nlohmann::json body = {{"text", text}};
      if (c.second_field != nullptr) body[c.second_field] = "Paris is a city in France.";
      requests.push_back(post(c.path, body));
    }
    requests.push_back(post(c.path, nlohmann::json{{"text", 5}}));  // unreadable: fails alone with 409

    std::vector<const http::Request*> pointers;
    // Pointers are taken only after the last push_back, since a growing vector moves its elements
    // and would leave them dangling.
    for (const auto& r : requests) pointers.push_back(&r);
    // The result has one slot per request in the same order; an empty slot means that request was
    // left waiting.
    std::vector<std::optional<http::Response>> answers = batched.dispatch_batch(pointers);
    // The long text runs alone later: it is left waiting; everything else is answered now.
    ASSERT_EQ(answers.size(), requests.size());
    EXPECT_FALSE(answers[3].has_value()) << c.path;
    // Sent again as a batch of one, it has to be answered now, and the loop can then treat all six
    // alike.
    answers[3] = batched.dispatch_batch({pointers[3]}).front();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // ASSERT rather than EXPECT, because the next lines dereference the slot.
      ASSERT_TRUE(answers[i].has_value()) << c.path << " " << i;
      const http::Response want = alone.dispatch(requests[i]);
      ASSERT_EQ(answers[i]->status, want.status) << c.path << " " << i << " " << answers[i]->body;
      EXPECT_EQ(answers[i]->content_type, want.content_type);
      // Error bodies hold no computed numbers, so they must match exactly. Successful ones are
      // compared as JSON within 1e-5, since floating-point results may shift slightly when texts
      // share a run.
      if (want.status != 200) {
        EXPECT_EQ(answers[i]->body, want.body);
        continue;
      }
      expect_close(nlohmann::json::parse(answers[i]->body), nlohmann::json::parse(want.body), 1e-5,
                   std::string(c.path) + " " + std::to_string(i));
    }
  }
}

// Both questions are valid, so the empty second slot shows that this route takes one request at a
// time, not that the request failed.
TEST(Batching, RoutesThatDoNotBatchAnswerTheFirstAlone) {
  const auto state = state_for("question-answering");
  const Router batched = make_router(state, engine::BatchPolicy{4096, 64});
  const auto a = post("/question-answering", {{"question", "Who?"}, {"context", "Sarah went home."}});
  const auto b = post("/question-answering", {{"question", "Where?"}, {"context", "Sarah went home."}});
  const auto answers = batched.dispatch_batch({&a, &b});
  ASSERT_TRUE(answers[0].has_value());
  EXPECT_EQ(answers[0]->status, 200u);
  EXPECT_FALSE(answers[1].has_value());
}

}  // namespace
}  // namespace tavrin
