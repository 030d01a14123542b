/*
 * Checks token classification from the grouping rules up to whole replies. The grouping tests
 * build small score arrays by hand and compare entities as one-line strings, so id, score and
 * offsets are checked together. The fixture tests run a loaded model with fixed scores through
 * `infer_long` and `timed_inference`, covering windows, the demo page, JSON and errors. The last
 * tests check that a failed run releases the session lock and that records are written with sorted
 * keys.
 */
#include "src/tokenclassification/tokenclassification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "src/pipelines/test_models.h"
#include "src/tokenclassification/page.h"

namespace tavrin::tokenclassification {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The class numbers in the tests follow this order: 0 is O, 1 B-PER, 2 I-PER, 3 B-LOC and 4 I-LOC.
const std::vector<NamedEntity>& person_location() {
  static const auto entities = NamedEntity::parse({"O", "B-PER", "I-PER", "B-LOC", "I-LOC"});
  return entities;
}

// "text|label|id|score|start,end", so a mismatch shows every field at once.
std::string describe(const EntityResponseItem& e) {
  // The stream's default format prints 5.0f as "5" and 5.5f as "5.5", which is how the expected
  // strings spell scores.
  std::ostringstream out;
  out << e.text << '|' << e.label << '|' << e.id << '|' << e.score << '|' << e.offset[0] << ',' << e.offset[1];
  return out.str();
}

std::vector<std::string> describe(const std::vector<EntityResponseItem>& entities) {
  std::vector<std::string> out;
  for (const auto& e : entities) out.push_back(describe(e));
  return out;
}

struct Token {
  tok::Offsets offsets;
  std::size_t best;  // the class that gets `score`; every other class gets 0
  float score = 5.0f;
};

// The labels come last and have a default, so a row names them only when it needs others.
struct GroupingCase {
  const char* name;
  std::string text;
  std::vector<Token> tokens;
  std::vector<std::string> expected;
  std::vector<NamedEntity> named_entities = person_location();
};

ort::Array<float> lanes_of(const std::vector<Token>& tokens, std::size_t classes) {
  ort::Array<float> out({1, tokens.size(), classes});
  // The array has one lane per token, so with five classes token 1 of class 2 sets element 1 * 5 +
  // 2 = 7. The score must be above 0 to beat the lane's other values.
  for (std::size_t t = 0; t < tokens.size(); ++t) out.data()[t * classes + tokens[t].best] = tokens[t].score;
  return out;
}

std::vector<tok::Offsets> offsets_of(const std::vector<Token>& tokens) {
  std::vector<tok::Offsets> out;
  for (const auto& t : tokens) out.push_back(t.offsets);
  return out;
}

TEST(GroupEntities, FollowsTheGroupingTable) {
  // Stands for a special token, which covers no text. With class 0 it closes an open entity and
  // sets the start back to 0; with an inside class it sets only the end to 0, which is how a row
  // gets the range 4,0.
  const tok::Offsets special{0, 0};
  // Take "Ada met Lovelace": Ada opens an entity at 0 with id 1 and score 6. The outside token
  // "met" emits 0-3 and moves the start to 4. Lovelace is inside and changes neither start nor
  // score, so the closing token emits 4-16 with the id and score left from Ada.
  const std::vector<GroupingCase> cases = {
      {"begin then inside",
       "Ada Lovelace",
       {{special, 0}, {{0, 3}, 1, 5.5f}, {{4, 12}, 2}, {special, 0}},
       {"Ada Lovelace|PER|1|5.5|0,12"}},
      {"repeated begin of one label continues",
       "Ada Lovelace",
       {{special, 0}, {{0, 3}, 1, 5.5f}, {{4, 12}, 1, 7.0f}, {special, 0}},
       {"Ada Lovelace|PER|1|5.5|0,12"}},
      {"inside without begin starts at the outside token before",
       "the Ada Lovelace",
       {{special, 0}, {{0, 3}, 0}, {{4, 7}, 2}, {{8, 16}, 2}, {special, 0}},
       {"the Ada Lovelace|PER|0|0|0,16"}},
      {"inside without begin keeps the last opened id and score",
       "Ada met Lovelace",
       {{special, 0}, {{0, 3}, 1, 6.0f}, {{4, 7}, 0}, {{8, 16}, 2}, {special, 0}},
       {"Ada|PER|1|6|0,3", "met Lovelace|PER|1|6|4,16"}},
      {"begin of another label replaces the open entity",
       "Ada Paris",
       {{{0, 3}, 1}, {{4, 9}, 3, 6.0f}, {special, 0}},
       {"Paris|LOC|3|6|4,9"}},
      {"an entity still open at the window's end is dropped",
       "Ada Lovelace",
       {{special, 0}, {{0, 3}, 1}, {{4, 12}, 2}},
       {}},
      {"offsets count characters",
       "\xC3\xA9 Ada",
       {{special, 0}, {{0, 1}, 0}, {{2, 5}, 1}, {special, 0}},
       {"Ada|PER|1|5|2,5"}},
      {"end before start gives an empty text",
       "the Ada",
       {{{0, 3}, 0}, {{4, 7}, 1}, {special, 2}, {{0, 3}, 0}},
       {"|PER|1|5|4,0"}},
      {"class 0 naming an entity",
       "Ada",
       {{{0, 3}, 1}, {special, 1}},
       {"|PER|0|0|0,0"},
       NamedEntity::parse({"B-PER", "O"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lanes = lanes_of(c.tokens, c.named_entities.size());
    std::vector<EntityResponseItem> found;
    const auto error = group_entities(lanes.view(), offsets_of(c.tokens), c.named_entities, CharText(c.text), found);
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(describe(found), c.expected);
  }
}

TEST(GroupEntities, NaNNeverWinsAndTiesGoToTheFirstClass) {
  // [CLS] all NaN -> class 0; Ada: NaN before the B-PER score; Lovelace: a tie between I-PER and B-LOC.
  const ort::Array<float> lanes({1, 4, 5}, {kNaN, kNaN, kNaN, kNaN, kNaN,  //
                                            kNaN, 5,    0,    0,    0,     //
                                            0,    0,    3,    3,    0,     //
                                            1,    0,    0,    0,    0});
  std::vector<EntityResponseItem> found;
  ASSERT_FALSE(group_entities(lanes.view(), {{0, 0}, {0, 3}, {4, 12}, {0, 0}}, person_location(),
                              CharText("Ada Lovelace"), found));
  // The tie must go to I-PER for Lovelace to extend Ada. Had B-LOC won, it would have replaced the
  // open entity and the result would be Lovelace alone, as LOC with score 3.
  EXPECT_EQ(describe(found), (std::vector<std::string>{"Ada Lovelace|PER|1|5|0,12"}));
}

TEST(BestClass, FirstStrictMaximumAboveTheRunningStart) {
  struct Case {
    std::vector<float> lane;
    std::size_t index;
    float score;
  };
  // In the lane of -1000 and -2000 nothing passes the starting score, so the expected score is
  // -999, a value the lane does not hold. In the last lane -999 only equals the start, so -998.5
  // wins.
  const std::vector<Case> cases = {
      {{1, 5, 5}, 1, 5},       {{kNaN, -3, kNaN}, 1, -3},     {{-1000, -2000}, 0, -999},
      {{kNaN, kNaN}, 0, -999}, {{-999, -998.5f}, 1, -998.5f},
  };
  for (const auto& c : cases) {
    const auto best = best_class(c.lane.data(), c.lane.size(), 1);
    EXPECT_EQ(best.index, c.index);
    EXPECT_EQ(best.score, c.score);
  }
  // A strided lane: every other value.
  const std::vector<float> strided = {0, 9, 7, 9, 1, 9};
  // Stride 2 visits 0, 7 and 1. The maximum is class 1, although it sits at element 2 of the
  // array.
  EXPECT_EQ(best_class(strided.data(), 3, 2).index, 1u);
}

TEST(GroupEntities, RefusesWhatItCannotReadSafely) {
  const CharText text("Ada");
  std::vector<EntityResponseItem> found;

  const ort::Array<float> two_tokens({1, 2, 5});
  // Two lanes meet a single offset, so the call must fail before it looks up an offset for the
  // second lane.
  auto error = group_entities(two_tokens.view(), {{0, 0}}, person_location(), text, found);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "the model gave 2 token lanes for a window of 1 tokens");

  // Class 4 has the only score above 0, so it wins and lies beyond both the two-label list and the
  // empty one.
  const ort::Array<float> beyond_labels({1, 1, 5}, {0, 0, 0, 0, 1});
  error = group_entities(beyond_labels.view(), {{0, 3}}, NamedEntity::parse({"O", "B-PER"}), text, found);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "the model chose class 4 but config.json names 2 labels");
  error = group_entities(beyond_labels.view(), {{0, 3}}, {}, text, found);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "the model chose class 4 but config.json names 0 labels");

  const ort::Array<float> flat({5});
  error = group_entities(flat.view(), {{0, 3}}, person_location(), text, found);
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("has 1 dimensions"), std::string::npos) << error->message;
  // `found` is shared by all the calls above, so this shows that none of them appended anything.
  EXPECT_TRUE(found.empty());
}

TEST(CharText, SlicesByCharactersAndClamps) {
  const CharText text("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80!");  // "été 😀!"
  // The 11 bytes hold 6 characters, with bounds 0, 2, 3, 5, 6, 10 and 11. Characters [0, 3) are
  // thus bytes 0 to 5, and [4, 99) is cut to [4, 6), bytes 6 to 11.
  EXPECT_EQ(text.size(), 6u);
  EXPECT_EQ(text.slice(0, 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(text.slice(4, 99), "\xF0\x9F\x98\x80!");
  EXPECT_EQ(text.slice(3, 2), "");
  EXPECT_EQ(text.slice(50, 60), "");
}

// Real runs: labels O, B-PER, I-PER, B-LOC, I-LOC; ada/alan/grace B-PER 5,
// turing/hopper/##lace I-PER 4, paris/london B-LOC 6, every other token O.
class FixedModel : public ::testing::Test {
 protected:
  static std::vector<std::string> run(pipelines::testing::LoadedModel& m, std::string_view text) {
    auto outcome = infer_long(text, m.input_names, person_location(), *m.tokenizer, *m.session);
    if (auto* error = std::get_if<InferenceError>(&outcome)) {
      // The ASSERT macros return without a value and cannot be used in a function that returns
      // one, so the failure is recorded and an empty list returned.
      ADD_FAILURE() << error->message;
      return {};
    }
    const auto& found = std::get<Entities>(outcome);
    EXPECT_EQ(found.shape, (pipelines::Shape{found.entities.size(), 1}));
    return describe(found.entities);
  }
};

TEST_F(FixedModel, FindsEntitiesWithRawScoresAndCharacterOffsets) {
  auto m = pipelines::testing::load_model("token-classification-fixed", 62);
  // love is O: it closes "Ada"; ##lace then continues without a begin from love's start.
  EXPECT_EQ(run(m, "Ada Lovelace"), (std::vector<std::string>{"Ada|PER|1|5|0,3", "Lovelace|PER|1|5|4,12"}));
  // Each name keeps the score of its begin token: 5 from "alan" and "grace", not the 4 of "turing"
  // and "hopper". In the next check Paris starts at character 6 but at byte 9, so byte offsets
  // would fail it.
  EXPECT_EQ(
      run(m, "Alan Turing met Grace Hopper in Paris."),
      (std::vector<std::string>{"Alan Turing|PER|1|5|0,11", "Grace Hopper|PER|1|5|16,28", "Paris|LOC|3|6|32,37"}));
  EXPECT_EQ(run(m, "\xC3\x89t\xC3\xA9 \xC3\xA0 Paris"), (std::vector<std::string>{"Paris|LOC|3|6|6,11"}));
  EXPECT_EQ(run(m, "hello world"), (std::vector<std::string>{}));
}

// In the second window "turing" is inside without a begin. The entity therefore runs from the
// start of 0 set at [CLS] to 15, across text of the first window, and its id and score are still
// the initial zeros.
TEST_F(FixedModel, AnEntityCutByAWindowIsReportedInPieces) {
  auto m = pipelines::testing::load_model("token-classification-fixed", 5);  // three text tokens a window
  // Windows: [x y alan] [turing z]. The second window's state starts afresh at its [CLS].
  EXPECT_EQ(run(m, "x y alan turing z"),
            (std::vector<std::string>{"alan|PER|1|5|4,8", "x y alan turing|PER|0|0|0,15"}));
}

TEST_F(FixedModel, AnswersJsonPagesAndErrors) {
  auto m = pipelines::testing::load_model("token-classification-fixed", 62);
  // A missing text and an empty one must both lead to the demo page.
  for (const auto& text : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const auto reply = timed_inference(text, m.input_names, person_location(), *m.tokenizer, *m.session);
    EXPECT_EQ(reply.content_type, "text/html");
    EXPECT_EQ(reply.body, demo_page());
  }

  auto reply = timed_inference("hello world", m.input_names, person_location(), *m.tokenizer, *m.session);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  // The comparison stops before "took", whose value changes from run to run.
  EXPECT_EQ(reply.body.substr(0, reply.body.find("\"took\"")), R"({"entities":[],"shape":[0,1],"text":"hello world",)");

  // A configuration without labels cannot name any class; the session stays usable.
  reply = timed_inference("Ada", m.input_names, {}, *m.tokenizer, *m.session);
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(reply.body)["error"], "the model chose class 0 but config.json names 0 labels");

  // This request uses the session of the failed one above, so it also shows that the failure did
  // not leave it locked.
  reply = timed_inference("Grace", m.input_names, person_location(), *m.tokenizer, *m.session);
  EXPECT_EQ(reply.status, 200u);
  const auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["entities"],
            nlohmann::json::parse(R"([{"id":1,"label":"PER","offset":[0,5],"score":5.0,"text":"Grace"}])"));
  // Comparing parsed JSON ignores the order of keys, so the raw text is checked too; finding it at
  // position 0 means the body starts with it.
  EXPECT_EQ(reply.body.find(R"({"entities":[{"id":1,"label":"PER","offset":[0,5],"score":5.0,"text":"Grace"}],)"), 0u);
}

TEST(TokenClassification, FailedRunAnswers500AndReleasesTheLock) {
  auto m = pipelines::testing::load_model("edge-unknown-input", 126);
  // The second attempt needs the session again, so it would not get through if the first had kept
  // the lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto reply = timed_inference("hello", m.input_names, person_location(), *m.tokenizer, *m.session);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_NE(nlohmann::json::parse(reply.body)["error"].get<std::string>().find("but this route gave it"),
              std::string::npos);
    // Taking the lock here proves that the failed run gave it back. It must be released again, or
    // the next attempt would wait for it.
    ASSERT_TRUE(m.session->mutex.try_lock());
    m.session->mutex.unlock();
  }
}

// JSON has no NaN, so a NaN score is expected as null while the other fields of that entity are
// written as usual.
TEST(Record, HasSortedKeys) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(to_json(EncodeTokenClassificationResponse{
                "Ann", {{"Ann", "PER", 1, 2.5f, {0, 3}}, {"B", "LOC", 3, nan, {4, 5}}}, {2, 1}, 4}),
            R"({"entities":[{"id":1,"label":"PER","offset":[0,3],"score":2.5,"text":"Ann"},)"
            R"({"id":3,"label":"LOC","offset":[4,5],"score":null,"text":"B"}],"shape":[2,1],"text":"Ann","took":4})");
}

}  // namespace
}  // namespace tavrin::tokenclassification
