/*
 * Drives the two route handlers directly, without a server, and reads their replies as JSON. The
 * fixture's helpers post a body and check the status, leaving each test to look at the parsed
 * answer. Expected tokens and window counts come mostly from calling the tokenizer's own functions
 * on the same text, so the routes are held to what the tokenizer yields. The last test lists bad
 * requests with the status and parameter each must produce.
 */
#include "src/tokenizeroute/tokenizeroute.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/pipelines/test_models.h"
#include "src/tok/tokenize.h"

namespace tavrin::tokenizeroute {
namespace {

using nlohmann::json;

// Loads the tokenizer once for all the tests in the suite; they share it through a pointer to
// const.
class Routes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The uncased BERT tokenizer of the test models, windows of 16 tokens.
    tokenizer_ = new std::shared_ptr<const tok::Tokenizer>(
        tok::get_tokenizer((pipelines::testing::model_dir("bert-tiny") / "tokenizer.json").string(), 16, std::nullopt));
  }
  static void TearDownTestSuite() { delete tokenizer_; }

  // A wrong status is recorded along with the body, and the test goes on to parse the reply, so
  // refusals can be read the same way as answers.
  static json post_tokenize(const json& body, unsigned status = 200) {
    const auto reply = tokenize("application/json", body.dump(), false, **tokenizer_);
    EXPECT_EQ(reply.status, status) << reply.body;
    return json::parse(reply.body);
  }
  static json post_decode(const json& body, unsigned status = 200) {
    const auto reply = decode("application/json", body.dump(), false, **tokenizer_);
    EXPECT_EQ(reply.status, status) << reply.body;
    return json::parse(reply.body);
  }

  // A plain pointer to the shared_ptr, freed in TearDownTestSuite rather than at program exit;
  // hence the double dereference at each use.
  static std::shared_ptr<const tok::Tokenizer>* tokenizer_;
};
std::shared_ptr<const tok::Tokenizer>* Routes::tokenizer_ = nullptr;

TEST_F(Routes, TokensWithCharacterOffsetsSpecialMarksAndWindows) {
  const std::string text = "Café über naïve tokens";  // offsets count characters, not bytes
  const auto answer = post_tokenize({{"text", text}});
  const auto windows = tok::tokenize_string_long(text, **tokenizer_, {});
  // Fatal, since the next line indexes the first window and the loop compares against that one
  // alone.
  ASSERT_EQ(windows.encodings.size(), 1u);
  const auto& expected = windows.encodings[0];
  ASSERT_EQ(answer["tokens"].size(), expected.size());
  EXPECT_EQ(answer["windows"], 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& t = answer["tokens"][i];
    EXPECT_EQ(t["id"], expected.ids[i]);
    EXPECT_EQ(t["start"], expected.offsets[i].first);
    EXPECT_EQ(t["stop"], expected.offsets[i].second);
    EXPECT_EQ(t["special"], expected.special_tokens_mask[i] != 0);
  }
  EXPECT_EQ(answer["tokens"][0]["text"], "[CLS]");
  // The token's text is lower-cased and stripped of its accent, while start and stop still refer
  // to the text as it was sent.
  EXPECT_EQ(answer["tokens"][1]["text"], "cafe");
  EXPECT_EQ(answer["tokens"][2]["start"], 5);  // "über" starts at character 5, byte 6

  // A long text: every window's tokens, each window with its special tokens.
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "word ";
  const auto long_answer = post_tokenize({{"texts", {long_text, "a"}}});
  const auto long_windows = tok::tokenize_string_long(long_text, **tokenizer_, {});
  ASSERT_EQ(long_answer.size(), 2u);
  EXPECT_EQ(long_answer[0]["windows"], long_windows.encodings.size());
  // Each of the 40 words is one token and each window adds [CLS] and [SEP]. The sum also shows
  // that no word is repeated between windows.
  EXPECT_EQ(long_answer[0]["tokens"].size(), 40 + 2 * long_windows.encodings.size());
  EXPECT_EQ(long_answer[1]["tokens"].size(), 3u);

  const auto bare = post_tokenize({{"text", long_text}, {"add_special_tokens", false}});
  EXPECT_EQ(bare["tokens"].size(), 40u);
  // Leaving out the special tokens changes the list but not the count, which still says how many
  // windows the model runs.
  EXPECT_EQ(bare["windows"], long_windows.encodings.size());
  for (const auto& t : bare["tokens"]) EXPECT_FALSE(t["special"].get<bool>());
  // An empty text still gives [CLS] and [SEP].
  EXPECT_EQ(post_tokenize({{"text", ""}})["tokens"].size(), 2u);
}

// The text is all lower case because this tokenizer is uncased; capitals would not come back. The
// spacing around the comma and exclamation mark has to be restored for the strings to match.
TEST_F(Routes, DecodeRoundTrip) {
  const std::string text = "the quick brown fox, jumps!";
  const json tokens = post_tokenize({{"text", text}})["tokens"];
  std::vector<std::uint32_t> ids;
  for (const auto& t : tokens) ids.push_back(t["id"]);
  ASSERT_EQ(ids.size(), 9u);  // [CLS] the quick brown fox , jumps ! [SEP]
  EXPECT_EQ(post_decode({{"ids", ids}, {"skip_special_tokens", true}})["text"].get<std::string>(), text);
  // With the flag left out, the route must agree with a direct decode that keeps the special
  // tokens.
  EXPECT_EQ(post_decode({{"ids", ids}})["text"], (**tokenizer_).decode(ids, false));
  EXPECT_EQ(post_decode({{"ids", json::array()}})["text"].get<std::string>(), "");
}

// `decoding` picks the route, and an empty `param` stands for a JSON null, expected when the body
// as a whole is refused. The id 4294967296 is one more than 32 bits can hold.
TEST_F(Routes, RefusalsInTheErrorShapeOfTheOtherJsonRoutes) {
  const struct {
    bool decoding;
    std::string body;
    unsigned status;
    std::string param;
  } cases[] = {
      {false, "{}", 400, "text"},
      {false, R"({"text":"a","texts":["b"]})", 400, "texts"},
      {false, R"({"text":3})", 400, "text"},
      {false, R"({"texts":"a"})", 400, "texts"},
      {false, R"({"texts":["a",1]})", 400, "texts"},
      {false, R"({"text":"a","add_special_tokens":"no"})", 400, "add_special_tokens"},
      {false, "[1]", 400, ""},
      {false, "{", 400, ""},
      {true, "{}", 400, "ids"},
      {true, R"({"ids":"1 2"})", 400, "ids"},
      {true, R"({"ids":[1,-2]})", 400, "ids"},
      {true, R"({"ids":[1,2.5]})", 400, "ids"},
      {true, R"({"ids":[1,4294967296]})", 400, "ids"},
      {true, R"({"ids":[101,999999]})", 400, "ids"},
      {true, R"({"ids":[101],"skip_special_tokens":1})", 400, "skip_special_tokens"},
  };
  for (const auto& c : cases) {
    const auto reply = c.decoding ? decode(std::nullopt, c.body, false, **tokenizer_)
                                  : tokenize(std::nullopt, c.body, false, **tokenizer_);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.content_type, "application/json");
    const auto error = json::parse(reply.body)["error"];
    EXPECT_EQ(error["param"], c.param.empty() ? json(nullptr) : json(c.param)) << c.body;
    EXPECT_EQ(error["type"], "invalid_request_error");
  }
  // The flag alone causes the 413, as the body is just two bytes long.
  EXPECT_EQ(tokenize(std::nullopt, "{}", true, **tokenizer_).status, 413u);
  // The ids would be accepted here, so the refusal comes from the content type.
  EXPECT_EQ(decode("text/plain", R"({"ids":[]})", false, **tokenizer_).status, 400u);
  // Id 101 is in the vocabulary, so the message must point at position 1, counted from 0.
  const auto message = json::parse(decode(std::nullopt, R"({"ids":[101,999999]})", false, **tokenizer_).body);
  EXPECT_EQ(message["error"]["message"], "ids[1] is 999999, which the vocabulary does not hold");
}

}  // namespace
}  // namespace tavrin::tokenizeroute
