/*
 * Checks sessions end to end on small models kept on disk: what a loaded model says of itself,
 * which files are refused and how, what runs return, and loading through a shared form of the
 * weights. The helpers load, load_ok and load_shared walk the builder chain, and the tests take
 * their sessions from them; ids, expectations and outputs_of prepare inputs and gather results.
 * Two things are shared by the whole process: the environment with its handle count, and the log
 * that LogCapture records. Tests that count handles therefore need earlier sessions gone, and a
 * capture is placed before or after a load depending on whether the load's own records matter.
 */
#include "onnxruntime/src/session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "onnxruntime/src/test_util.h"

namespace tavrin::ort {
namespace {

using testing::LogCapture;
using testing::test_model;
using Dims = ModelDimensions;
constexpr auto kNone = std::nullopt;

// The chain stops at the first step that fails, and that step's error comes back unchanged, so a
// caller can tell a refused option from a refused file by the error kind. The steps take their
// builder by value and move it on because each one consumes it. Capturing by reference is fine
// here, since the whole chain runs before load returns.
OrtResult<Session> load(const std::filesystem::path& file, int level = 99, std::int16_t threads = 1) {
  return Environment::builder()
      .with_name("tavrin0")
      .build()
      .and_then([](Environment env) { return std::move(env).new_session_builder(); })
      .and_then([&](SessionBuilder b) { return std::move(b).with_optimization_level(level); })
      .and_then([&](SessionBuilder b) { return std::move(b).with_number_threads(threads); })
      .and_then([&](SessionBuilder b) { return std::move(b).with_model_from_file(file); });
}

// For tests where loading is mere preparation. It throws because the ASSERT macros need a function
// returning void; the test framework reports the exception as a failure of the running test, with
// the error text.
Session load_ok(const std::filesystem::path& file) {
  auto session = load(file);
  if (!session) throw std::runtime_error(session.error().to_string());
  return std::move(session).value();
}

// Makes one row of tokens: ids({101, 102}) has shape {1, 2}. The length is read first because the
// values are moved away in the same call that needs it.
Array<std::int64_t> ids(std::vector<std::int64_t> values) {
  const std::size_t n = values.size();
  return Array<std::int64_t>({1, n}, std::move(values));
}

// ---- loading and description ----

struct ModelCase {
  // Doubles as the expected graph name, so a test model has to be stored in a folder named after
  // its graph.
  const char* folder;
  const char* file;
  std::vector<Input> inputs;
  std::vector<Output> outputs;
};

class ModelDescription : public ::testing::TestWithParam<ModelCase> {};

// The descriptions are compared as whole vectors, so order, names, element types and dimensions
// must all agree. Order matters most to callers, since run binds arrays to inputs by position.
TEST_P(ModelDescription, InputsOutputsAndMetadata) {
  const ModelCase& c = GetParam();
  Session session = load_ok(test_model(c.folder, c.file));
  EXPECT_EQ(session.inputs(), c.inputs);
  EXPECT_EQ(session.outputs(), c.outputs);
  const ModelMetadata& m = session.metadata();
  EXPECT_EQ(m.model_metadata_get_producername, "tavrin-test-models");
  EXPECT_EQ(m.model_metadata_get_graphname, c.folder);
  EXPECT_EQ(m.model_metadata_get_domain, "ai.tavrin.test");
  EXPECT_FALSE(m.model_metadata_get_description.empty());
}

const auto I64 = TensorElementDataType::Int64;
const auto F32 = TensorElementDataType::Float;
// Two open dimensions. An absent entry equals only another absent entry, so a model that fixed
// either dimension, even at 1, would not match.
const Dims kOpen2{kNone, kNone};

std::vector<Input> text_inputs() {
  return {{"input_ids", I64, kOpen2}, {"attention_mask", I64, kOpen2}, {"token_type_ids", I64, kOpen2}};
}

// A number among the expected dimensions is fixed by the model and an absent entry is left open:
// {kNone, kNone, 32} leaves the first two axes open and fixes the last at 32. A new test model
// needs one entry here, with its inputs in model order.
INSTANTIATE_TEST_SUITE_P(
    TestModels, ModelDescription,
    ::testing::Values(
        ModelCase{"bert-tiny", "model-optimized.onnx", text_inputs(), {{"last_hidden_state", F32, {kNone, kNone, 32}}}},
        ModelCase{"sequence-classification", "model-optimized.onnx", text_inputs(), {{"logits", F32, {kNone, 3}}}},
        ModelCase{"cross-encoder", "model-optimized.onnx", text_inputs(), {{"logits", F32, {kNone, 1}}}},
        ModelCase{"token-classification", "model-optimized.onnx", text_inputs(), {{"logits", F32, {kNone, kNone, 9}}}},
        ModelCase{"question-answering",
                  "model-optimized.onnx",
                  {{"input_ids", I64, kOpen2}, {"attention_mask", I64, kOpen2}},
                  {{"start_logits", F32, kOpen2}, {"end_logits", F32, kOpen2}}},
        ModelCase{
            "token-classification-fixed", "model-optimized.onnx", text_inputs(), {{"logits", F32, {kNone, kNone, 5}}}},
        ModelCase{"question-answering-fixed",
                  "model-optimized.onnx",
                  text_inputs(),
                  {{"start_logits", F32, kOpen2}, {"end_logits", F32, kOpen2}}},
        ModelCase{
            "sequence-classification-fixed", "model-optimized.onnx", text_inputs(), {{"logits", F32, {kNone, 3}}}},
        ModelCase{"cross-encoder-fixed", "model-optimized.onnx", text_inputs(), {{"logits", F32, {kNone, 1}}}},
        ModelCase{"visual-image",
                  "model-visual.onnx",
                  {{"pixel_values", F32, {1, 3, kNone, kNone}}},
                  {{"image_embeds", F32, {1, 4}}}},
        ModelCase{"visual-text", "model-visual.onnx", {{"input_ids", I64, {1, 77}}}, {{"text_embeds", F32, {1, 4}}}},
        ModelCase{"edge-fixed-length",
                  "model-optimized.onnx",
                  {{"input_ids", I64, {1, 128}}, {"attention_mask", I64, {1, 128}}},
                  {{"last_hidden_state", F32, {1, 128, 2}}}},
        ModelCase{"edge-unknown-input",
                  "model-optimized.onnx",
                  {{"input_ids", I64, kOpen2}, {"position_ids", I64, kOpen2}, {"attention_mask", I64, kOpen2}},
                  {{"last_hidden_state", F32, {kNone, kNone, 2}}}},
        ModelCase{"edge-scalar-at-run",
                  "model-optimized.onnx",
                  {{"input_ids", I64, kOpen2}, {"output_shape", I64, {kNone}}},
                  {{"reshaped", F32, {kNone}}}},
        ModelCase{
            "edge-int64-output", "model-optimized.onnx", {{"input_ids", I64, kOpen2}}, {{"token_ids", I64, kOpen2}}}),
    [](const auto& param_info) {
      std::string name = param_info.param.folder;
      // Test names may hold letters, digits and underscores, so "bert-tiny" becomes "bert_tiny".
      // Folder names must stay distinct after this change, because the framework refuses duplicate
      // names within a suite.
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

TEST(SessionLoad, DemoModelLoads) {
  Session session = load_ok(testing::source_dir() / "models" / "demo" / "model-optimized.onnx");
  EXPECT_EQ(session.inputs(), text_inputs());
  EXPECT_EQ(session.metadata().model_metadata_get_graphname, "tavrin-demo");
}

TEST(SessionLoad, RefusedModels) {
  struct Case {
    const char* folder;
    OrtErrorKind kind;
    // Absent where the wording is not pinned down; then the error kind alone is checked.
    std::optional<std::string> message;
  };
  for (const Case& c : {Case{"edge-no-inputs", OrtErrorKind::InOutCount, "No nodes in model"},
                        Case{"edge-no-outputs", OrtErrorKind::InOutCount, "No nodes in model"},
                        Case{"edge-scalar-output", OrtErrorKind::InvalidDimensions, std::nullopt},
                        Case{"edge-not-a-model", OrtErrorKind::Session, std::nullopt}}) {
    SCOPED_TRACE(c.folder);
    LogCapture logs;
    auto session = load(test_model(c.folder));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), c.kind) << session.error();
    if (c.message) {
      ASSERT_NE(session.error().api_error(), nullptr);
      EXPECT_EQ(session.error().api_error()->text, *c.message);
    }
    // Everything made before the failure is released, the options included.
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "onnxruntime::session", "Dropping the session options."));
    // With no session alive the count rests at 1, and each live session adds one. The failed
    // result is still in scope at this point, so this also shows that an error keeps no handle to
    // the environment.
    EXPECT_EQ(Environment::global_arc_count(), 1u);
    EXPECT_EQ(Environment::name(), "uninitialized");
  }
}

TEST(SessionLoad, NotAModelCarriesTheRuntimeMessage) {
  auto session = load(test_model("edge-not-a-model"));
  ASSERT_FALSE(session);
  ASSERT_NE(session.error().api_error(), nullptr);
  EXPECT_EQ(session.error().api_error()->kind, OrtApiError::Kind::Msg);
  EXPECT_FALSE(session.error().api_error()->text.empty());
  // A reverse search starting at position 0 can match only at position 0, so the result 0 means
  // that the text begins with this prefix. The message after it belongs to the runtime and is left
  // open.
  EXPECT_EQ(session.error().to_string().rfind("Session(Msg(\"", 0), 0u) << session.error();
}

// The proof is an absent record: a load that succeeds logs the creation of its memory information,
// as TeardownOrderAndEnvironmentRelease checks, so its absence here means the load stopped
// earlier. The error must carry the full path, so that a user can see which file was looked for.
TEST(SessionLoad, MissingFileIsReportedBeforeAnyRuntimeCall) {
  LogCapture logs;
  const auto path = test_model("no-such-model");
  auto session = load(path);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), OrtErrorKind::FileDoesNotExists);
  ASSERT_NE(session.error().text(), nullptr);
  EXPECT_EQ(*session.error().text(), path.string());
  // The session was never attempted: no memory info was made.
  EXPECT_FALSE(logs.contains(spdlog::level::debug, "onnxruntime::memory", "Creating new memory info."));
}

// The path exists, so this is not reported as a missing file; the failure comes from creating the
// session and has that kind.
TEST(SessionLoad, DirectoryIsNotAModel) {
  auto session = load(test_model("bert-tiny", ""));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), OrtErrorKind::Session);
}

TEST(SessionBuilderOptions, RefusedValuesGiveSessionOptions) {
  struct Case {
    int level;
    std::int16_t threads;
  };
  // Both levels lie outside the accepted set 0, 1, 2 and 99. The thread count is the ordinary 1,
  // which leaves the level as the one thing to refuse.
  for (const Case& c : {Case{7, 1}, Case{-1, 1}}) {
    SCOPED_TRACE(c.level);
    LogCapture logs;
    auto session = load(test_model("bert-tiny"), c.level, c.threads);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), OrtErrorKind::SessionOptions) << session.error();
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "onnxruntime::session", "Dropping the session options."));
    EXPECT_EQ(Environment::global_arc_count(), 1u);
  }
}

// Four levels with three thread counts make twelve loads of the same model; the failure text names
// the pair, as in "99/2".
TEST(SessionLoad, OptimizationLevelsAndThreadCountsLoad) {
  for (int level : {0, 1, 2, 99}) {
    for (std::int16_t threads : {std::int16_t{0}, std::int16_t{1}, std::int16_t{2}}) {
      auto session = load(test_model("bert-tiny"), level, threads);
      EXPECT_TRUE(session) << level << "/" << threads << ": " << (session ? "" : session.error().to_string());
    }
  }
}

TEST(SessionLifecycle, TeardownOrderAndEnvironmentRelease) {
  // Declared outside the block below so that it outlives the session and still records while the
  // session is destroyed.
  LogCapture logs;
  {
    Session session = load_ok(test_model("bert-tiny"));
    EXPECT_EQ(Environment::global_arc_count(), 2u);
    EXPECT_EQ(Environment::name(), "tavrin0");
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "onnxruntime::memory", "Creating new memory info."));
    // Drops the records of the load, so the positions looked up below belong to the teardown.
    logs.clear();
  }
  const long session = logs.find(spdlog::level::debug, "onnxruntime::session", "Dropping the session.");
  const long env = logs.find(spdlog::level::debug, "onnxruntime::environment", "Releasing the Environment.");
  const long memory = logs.find(spdlog::level::debug, "onnxruntime::memory", "Dropping the memory information.");
  // A record that was not found has a negative position, which would slip through the order checks
  // below as "earlier". Hence presence is asserted before order.
  ASSERT_GE(session, 0);
  ASSERT_GE(env, 0);
  ASSERT_GE(memory, 0);
  // This order follows from the member order in Session, as members are destroyed in reverse:
  // session_ptr_, then env_, then memory_info_. Reordering those members would let the environment
  // go while the runtime session still exists, and this test would fail.
  EXPECT_LT(session, env);
  EXPECT_LT(env, memory);
  EXPECT_EQ(Environment::name(), "uninitialized");
  EXPECT_EQ(Environment::global_arc_count(), 1u);
}

TEST(SessionLifecycle, SessionsShareOneEnvironment) {
  Session a = load_ok(test_model("bert-tiny"));
  Session b = load_ok(test_model("question-answering"));
  EXPECT_EQ(Environment::global_arc_count(), 3u);
  // Two sessions give 1 + 2 = 3. A move hands the environment handle over instead of copying it,
  // so the count stays at 3 and does not reach 4.
  Session moved = std::move(a);
  EXPECT_EQ(Environment::global_arc_count(), 3u);
}

// ---- runs ----

struct Expected {
  // Moved into run, so one Expected serves a single run.
  std::vector<Array<std::int64_t>> inputs;
  std::vector<std::pair<std::vector<std::size_t>, std::vector<float>>> outputs;
};

// The names decide the order of the arrays, and run binds by position, so the caller must list the
// inputs in the model's order. A missing file, model or name makes the JSON library throw, which
// fails the test instead of silently comparing nothing.
std::vector<Expected> expectations(const std::string& model, const std::vector<std::string>& inputs,
                                   const std::vector<std::string>& outputs) {
  std::ifstream file(testing::source_dir() / "tests" / "models" / "expected.json");
  const auto json = nlohmann::json::parse(file);
  std::vector<Expected> cases;
  for (const auto& c : json.at(model)) {
    Expected e;
    for (const auto& name : inputs) {
      const auto& in = c.at("inputs").at(name);
      e.inputs.emplace_back(in.at("shape").get<std::vector<std::size_t>>(),
                            in.at("values").get<std::vector<std::int64_t>>());
    }
    for (const auto& name : outputs) {
      const auto& out = c.at("outputs").at(name);
      e.outputs.emplace_back(out.at("shape").get<std::vector<std::size_t>>(),
                             out.at("values").get<std::vector<float>>());
    }
    cases.push_back(std::move(e));
  }
  return cases;
}

// Outputs match what the model's own framework computed, for two different input shapes.
TEST(SessionRun, MatchesReferenceOutputs) {
  struct Case {
    const char* model;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };
  for (const Case& c : {Case{"bert-tiny", {"input_ids", "attention_mask", "token_type_ids"}, {"last_hidden_state"}},
                        Case{"sequence-classification", {"input_ids", "attention_mask", "token_type_ids"}, {"logits"}},
                        Case{"token-classification", {"input_ids", "attention_mask", "token_type_ids"}, {"logits"}},
                        Case{"question-answering", {"input_ids", "attention_mask"}, {"start_logits", "end_logits"}}}) {
    SCOPED_TRACE(c.model);
    Session session = load_ok(test_model(c.model));
    for (auto& e : expectations(c.model, c.inputs, c.outputs)) {
      auto result = session.run(std::move(e.inputs));
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ(result->size(), e.outputs.size());
      for (std::size_t k = 0; k < e.outputs.size(); ++k) {
        const auto& view = result.value()[k].view();
        EXPECT_EQ(view.shape(), e.outputs[k].first);
        const auto got = view.to_vector();
        // The sizes must agree before the loop below indexes both vectors, hence an assertion that
        // stops the test.
        ASSERT_EQ(got.size(), e.outputs[k].second.size());
        // Two implementations of the same arithmetic may round differently, so the values are
        // compared within 2e-4 and not exactly.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], e.outputs[k].second[i], 2e-4) << i;
      }
    }
  }
}

TEST(SessionRun, FloatInputImageTower) {
  Session session = load_ok(test_model("visual-image", "model-visual.onnx"));
  // Channel means 2.5, 6.5, 10.5 -> [r, g, b, r + g + b + 0.5].
  std::vector<float> pixels(12);
  // The values 1 to 12 fill the array channel by channel: 1 to 4 have mean 2.5, 5 to 8 have 6.5
  // and 9 to 12 have 10.5. The last output is 19.5 + 0.5 = 20. These numbers are exact in a float,
  // which is why the test can compare for equality.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i + 1);
  std::vector<Array<float>> inputs;
  inputs.emplace_back(std::vector<std::size_t>{1, 3, 2, 2}, pixels);
  auto out = session.run(std::move(inputs));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out.value()[0].shape(), (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(out.value()[0].view().to_vector(), (std::vector<float>{2.5f, 6.5f, 10.5f, 20.0f}));
}

TEST(SessionRun, IntegerInputTextTower) {
  Session session = load_ok(test_model("visual-text", "model-visual.onnx"));
  // The model fixes its input at {1, 77}, so the row must have exactly 77 entries or the shape
  // check refuses it. After the three entries set below, 49407 fills positions 3 to 76.
  std::vector<std::int64_t> row(77, 49407);
  row[0] = 49406;
  row[1] = 320;
  row[2] = 1929;
  std::vector<Array<std::int64_t>> inputs;
  inputs.push_back(ids(row));
  auto out = session.run(std::move(inputs));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out.value()[0].view().to_vector(), (std::vector<float>{3.0f, 49406.0f, 320.0f, 49407.0f}));
}

TEST(SessionRun, FixedTablesGiveKnownLogits) {
  Session session = load_ok(test_model("token-classification-fixed"));
  // [CLS] ada turing paris [SEP]: O, B-PER (5), I-PER (4), B-LOC (6), O.
  std::vector<Array<std::int64_t>> inputs;
  inputs.push_back(ids({101, 15262, 28639, 3000, 102}));
  inputs.push_back(ids({1, 1, 1, 1, 1}));
  inputs.push_back(ids({0, 0, 0, 0, 0}));
  auto out = session.run(std::move(inputs));
  ASSERT_TRUE(out) << out.error();
  const auto& view = out.value()[0].view();
  ASSERT_EQ(view.shape(), (std::vector<std::size_t>{1, 5, 5}));
  const std::vector<std::vector<float>> want = {
      {1, 0, 0, 0, 0}, {0, 5, 0, 0, 0}, {0, 0, 4, 0, 0}, {0, 0, 0, 6, 0}, {1, 0, 0, 0, 0}};
  // A lane along axis 2 holds the five label scores of token t. For t = 1 that is {0, 5, 0, 0, 0},
  // whose highest score is at index 1, B-PER.
  for (std::size_t t = 0; t < want.size(); ++t) EXPECT_EQ(view.lane(2, t).to_vector(), want[t]) << t;
}

TEST(SessionRun, TwoOutputsComeInModelOrder) {
  Session session = load_ok(test_model("question-answering-fixed"));
  std::vector<Array<std::int64_t>> inputs;
  inputs.push_back(ids({101, 4519, 20517, 3000, 102}));  // [CLS] grace hopper paris [SEP]
  inputs.push_back(ids({1, 1, 1, 1, 1}));
  inputs.push_back(ids({0, 0, 0, 0, 0}));
  auto out = session.run(std::move(inputs));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 2u);
  // The two expected rows differ at positions 1 to 3, so outputs returned in swapped order would
  // fail here. Both peak at position 3, with 8 and 9.
  EXPECT_EQ(out.value()[0].view().to_vector(), (std::vector<float>{0, 7, 0, 8, 0}));
  EXPECT_EQ(out.value()[1].view().to_vector(), (std::vector<float>{0, 0, 6, 9, 0}));
}

TEST(SessionRun, WrongNumberOfInputs) {
  Session session = load_ok(test_model("bert-tiny"));
  // Started after the load, so it holds what the run logs and not what loading logged.
  LogCapture logs;
  std::vector<Array<std::int64_t>> inputs;
  inputs.push_back(ids({101, 102}));
  inputs.push_back(ids({1, 1}));
  auto out = session.run(std::move(inputs));
  ASSERT_FALSE(out);
  ASSERT_EQ(out.error().kind(), OrtErrorKind::NonMatchingDimensions);
  const auto* dims = out.error().dimensions();
  ASSERT_NE(dims, nullptr);
  EXPECT_EQ(dims->kind, NonMatchingDimensionsError::Kind::InputsCount);
  EXPECT_EQ(dims->inference_input_count, 2u);
  EXPECT_EQ(dims->model_input_count, 3u);
  // The error carries both sides for the caller to print: the shapes given, {1, 2} twice, and the
  // dimensions the model declares, three pairs of open ones.
  EXPECT_EQ(dims->inference_input, (std::vector<std::vector<std::size_t>>{{1, 2}, {1, 2}}));
  EXPECT_EQ(dims->model_input, (std::vector<Dims>{kOpen2, kOpen2, kOpen2}));
  EXPECT_TRUE(logs.contains(spdlog::level::err, "onnxruntime::session",
                            "Non-matching number of inputs: 2 (inference) vs 3 (model)"));
}

TEST(SessionRun, ShapesThatDoNotFitTheModel) {
  struct Case {
    const char* folder;
    std::vector<std::size_t> shape;
  };
  // The first two cases break a fixed dimension of {1, 128}: 7 against 128, then 2 against 1. The
  // other two have the wrong rank, three and one where the model has two; open dimensions accept
  // any length but not another number of axes.
  for (const Case& c : {Case{"edge-fixed-length", {1, 7}}, Case{"edge-fixed-length", {2, 128}},
                        Case{"bert-tiny", {1, 1, 3}}, Case{"bert-tiny", {3}}}) {
    SCOPED_TRACE(c.folder);
    Session session = load_ok(test_model(c.folder));
    LogCapture logs;
    std::vector<Array<std::int64_t>> inputs;
    // One array for each model input, so the count check passes and the refusal must come from the
    // shapes.
    for (std::size_t i = 0; i < session.inputs().size(); ++i) inputs.emplace_back(c.shape);
    auto out = session.run(std::move(inputs));
    ASSERT_FALSE(out);
    ASSERT_EQ(out.error().kind(), OrtErrorKind::NonMatchingDimensions);
    EXPECT_EQ(out.error().dimensions()->kind, NonMatchingDimensionsError::Kind::InputsLength);
    const long at = logs.find(spdlog::level::err, "onnxruntime::session", "Different input lengths: ");
    ASSERT_GE(at, 0);
    const std::string line = logs.records()[static_cast<std::size_t>(at)].message;
    // The log line prints the model's inputs first and the given arrays after " vs ", so a reader
    // can compare the two sides without a debugger.
    EXPECT_NE(line.find("Input { name: \"input_ids\", input_type: Int64"), std::string::npos) << line;
    EXPECT_NE(line.find(" vs [Array { shape: ["), std::string::npos) << line;
  }
}

TEST(SessionRun, FixedLengthAcceptsItsLengthAndOpenDimensionsAcceptAny) {
  Session fixed = load_ok(test_model("edge-fixed-length"));
  std::vector<Array<std::int64_t>> inputs;
  inputs.emplace_back(std::vector<std::size_t>{1, 128});
  inputs.emplace_back(std::vector<std::size_t>{1, 128});
  auto out = fixed.run(std::move(inputs));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out.value()[0].shape(), (std::vector<std::size_t>{1, 128, 2}));

  Session open = load_ok(test_model("bert-tiny"));
  // The length is open, so it may change from run to run on one session, and the output's second
  // dimension follows it.
  for (std::size_t n : {1u, 7u, 126u}) {
    std::vector<Array<std::int64_t>> arrays;
    for (int i = 0; i < 3; ++i) arrays.emplace_back(std::vector<std::size_t>{1, n});
    auto result = open.run(std::move(arrays));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value()[0].shape(), (std::vector<std::size_t>{1, n, 32}));
  }
}

// Zero tokens reach the runtime as an empty buffer; whatever it answers, nothing breaks.
TEST(SessionRun, EmptyArraysAreHandled) {
  for (const char* folder : {"bert-tiny", "token-classification-fixed"}) {
    SCOPED_TRACE(folder);
    Session session = load_ok(test_model(folder));
    std::vector<Array<std::int64_t>> arrays;
    for (int i = 0; i < 3; ++i) arrays.emplace_back(std::vector<std::size_t>{1, 0});
    auto out = session.run(std::move(arrays));
    // Either answer is accepted, but not any form of it. A success must hold zero elements, since
    // one dimension is 0, and a failure must come from the runtime: a shape error would mean that
    // validation had wrongly refused 0 for an open dimension.
    if (out) {
      EXPECT_EQ(out.value()[0].view().size(), 0u);
    } else {
      EXPECT_EQ(out.error().kind(), OrtErrorKind::Run) << out.error();
    }
  }
}

TEST(SessionRun, RuntimeFailureThenWorkingRun) {
  Session session = load_ok(test_model("bert-tiny"));
  // Right shapes, wrong element type: only the runtime notices.
  std::vector<Array<float>> wrong;
  // The shape {1, 4} fits the open dimensions, and validation looks at count, rank and fixed
  // dimensions but not at the element type, so these arrays get as far as the runtime.
  for (int i = 0; i < 3; ++i) wrong.emplace_back(std::vector<std::size_t>{1, 4});
  auto failed = session.run(std::move(wrong));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), OrtErrorKind::Run);
  ASSERT_NE(failed.error().api_error(), nullptr);
  EXPECT_FALSE(failed.error().api_error()->text.empty());

  // Uses the same session on purpose: a failed run must leave it able to serve the next one.
  std::vector<Array<std::int64_t>> right;
  right.push_back(ids({101, 7592, 102}));
  right.push_back(ids({1, 1, 1}));
  right.push_back(ids({0, 0, 0}));
  auto ok = session.run(std::move(right));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value()[0].shape(), (std::vector<std::size_t>{1, 3, 32}));
}

TEST(SessionRun, Int64OutputIsNeverReadAsFloats) {
  Session session = load_ok(test_model("edge-int64-output"));
  std::vector<Array<std::int64_t>> inputs;
  inputs.push_back(ids({101, 102}));
  auto out = session.run(std::move(inputs));
  // The model loads and describes its output as Int64; the refusal comes at the run. Results are
  // given out as float tensors, and reading 64-bit integers through a float view would yield
  // meaningless numbers.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), OrtErrorKind::OutputElementType);
  EXPECT_NE(out.error().to_string().find("Int64"), std::string::npos) << out.error();
}

TEST(SessionRun, ScalarOutputAtRunTime) {
  Session session = load_ok(test_model("edge-scalar-at-run"));
  // The second input is itself a shape, so it needs a shape of its own, which is shape_shape. With
  // {1} and {1} the result has one axis of length 1 and holds 1 + 2 + 3 = 6. With {0} and {} the
  // list is empty, which asks for rank 0, and that is refused at run time although the declared
  // output has one open dimension.
  auto run = [&](std::vector<std::size_t> shape_shape, std::vector<std::int64_t> shape) {
    std::vector<Array<std::int64_t>> inputs;
    inputs.push_back(ids({1, 2, 3}));
    inputs.emplace_back(std::move(shape_shape), std::move(shape));
    return session.run(std::move(inputs));
  };
  auto vector = run({1}, {1});
  ASSERT_TRUE(vector) << vector.error();
  EXPECT_EQ(vector.value()[0].view().to_vector(), std::vector<float>{6});
  LogCapture logs;
  auto scalar = run({0}, {});
  // The runtime's own warning about the shape reaches the log at info level, quoted.
  EXPECT_TRUE(logs.contains(spdlog::level::info, "onnxruntime::onnxruntime", "\"Expected shape from model"));
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().kind(), OrtErrorKind::InvalidDimensions);
}

TEST(SessionRun, TensorsAreReleasedAfterTheRun) {
  Session session = load_ok(test_model("question-answering-fixed"));
  LogCapture logs;
  {
    std::vector<Array<std::int64_t>> inputs;
    for (int i = 0; i < 3; ++i) inputs.push_back(ids({101, 102}));
    auto out = session.run(std::move(inputs));
    ASSERT_TRUE(out);
  }
  // The result went out of scope with the block above, so its tensors are gone by now. The exact
  // counts, 3 inputs and 2 outputs, catch a tensor released twice as well as one never released.
  std::size_t inputs_dropped = 0;
  std::size_t outputs_dropped = 0;
  for (const auto& r : logs.records()) {
    inputs_dropped += r.target == "onnxruntime::tensor::ort_tensor" && r.message == "Dropping Tensor.";
    outputs_dropped += r.target == "onnxruntime::tensor::ort_owned_tensor" && r.message == "Dropping OrtOwnedTensor.";
  }
  EXPECT_EQ(inputs_dropped, 3u);
  EXPECT_EQ(outputs_dropped, 2u);
}

TEST(SessionRun, SoftmaxOverClassifierOutput) {
  Session session = load_ok(test_model("sequence-classification-fixed"));
  // [CLS] superb good [SEP]: logits (0, 0, 1002); without the shift this would be NaN.
  std::vector<Array<std::int64_t>> inputs;
  inputs.push_back(ids({101, 21688, 2204, 102}));
  inputs.push_back(ids({1, 1, 1, 1}));
  inputs.push_back(ids({0, 0, 0, 0}));
  auto out = session.run(std::move(inputs));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out.value()[0].view().to_vector(), (std::vector<float>{0, 0, 1002}));
  // Softmax has to subtract the largest logit first. The exponential of 1002 overflows a float to
  // infinity, and infinity over infinity is NaN. After the shift the exponents are -1002, -1002
  // and 0, giving 0, 0 and 1, so the exact comparison holds.
  auto probs = softmax(out.value()[0].view(), 1);
  EXPECT_EQ(probs.values(), (std::vector<float>{0, 0, 1}));
}

// Moving one output over another releases the value it replaces, once, and keeps the view
// it brings readable; the tensor moved from releases nothing.
TEST(SessionRun, OutputMovedOverAnotherReleasesTheReplacedValue) {
  Session session = load_ok(test_model("sequence-classification-fixed"));
  auto classify = [&](std::vector<std::int64_t> tokens) {
    const std::size_t n = tokens.size();
    std::vector<Array<std::int64_t>> inputs;
    inputs.push_back(ids(std::move(tokens)));
    inputs.push_back(ids(std::vector<std::int64_t>(n, 1)));
    inputs.push_back(ids(std::vector<std::int64_t>(n, 0)));
    auto out = session.run(std::move(inputs));
    if (!out) throw std::runtime_error(out.error().to_string());
    return std::move(out).value();
  };
  auto superb = classify({101, 21688, 102});  // logits (0, 0, 1000)
  auto good = classify({101, 2204, 102});     // logits (0, 0, 2)
  LogCapture logs;
  // Counts releases since the capture began, which is after both runs, so what the runs themselves
  // released is not included.
  auto dropped = [&] {
    const auto all = logs.records();
    return std::count_if(all.begin(), all.end(), [](const testing::Record& r) {
      return r.target == "onnxruntime::tensor::ort_owned_tensor" && r.message == "Dropping OrtOwnedTensor.";
    });
  };
  // Two outputs exist and each must be released exactly once. The move releases the old value of
  // superb[0], making 1; clearing good destroys the emptied tensor and adds nothing; clearing
  // superb releases the value moved in, making 2.
  superb[0] = std::move(good[0]);
  EXPECT_EQ(dropped(), 1);
  EXPECT_EQ(superb[0].view().to_vector(), (std::vector<float>{0, 0, 2}));
  good.clear();
  EXPECT_EQ(dropped(), 1);
  superb.clear();
  EXPECT_EQ(dropped(), 2);
}

// ---- shared weights ----

OrtResult<Session> load_shared(const std::filesystem::path& file, const std::filesystem::path& forms) {
  // The same chain as load with the forms folder set before the last step, since
  // with_model_from_file consumes the builder. Level 99 must match the level that the tests pass
  // to shared_form_folder, because the level is part of the folder's name. A success does not tell
  // whether the form was used: the builder falls back to the file with a warning, so tests read
  // the log as well.
  return Environment::builder()
      .with_name("tavrin0")
      .build()
      .and_then([](Environment env) { return std::move(env).new_session_builder(); })
      .and_then([](SessionBuilder b) { return std::move(b).with_optimization_level(99); })
      .and_then([](SessionBuilder b) { return std::move(b).with_number_threads(1); })
      .and_then([&](SessionBuilder b) { return std::move(b).with_shared_weights(forms); })
      .and_then([&](SessionBuilder b) { return std::move(b).with_model_from_file(file); });
}

// A private copy of test models, so no form is ever written into the source tree.
struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    // Together with the process id this keeps folders apart, both between test processes running
    // at once and between several folders in one process.
    static int counter = 0;
    path = std::filesystem::temp_directory_path() /
           ("tavrin-shared-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids are reused, so a run that ended early may have left a folder of the same name;
    // an old form in it would spoil the checks on what gets written.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchFolder() {
    // The overload with an error code does not throw on a failed removal, and an exception leaving
    // a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // Gives the name without creating the folder. That lets a test see how the loader makes it, or
  // put something unusable there first.
  std::filesystem::path forms() const { return path / "forms"; }
  static std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // A directory is listed in no specified order, so the names are sorted to be compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Every output of one run on a fixed text, as raw floats.
std::vector<std::vector<float>> outputs_of(Session& session) {
  std::vector<Array<std::int64_t>> inputs;
  inputs.push_back(ids({101, 4519, 20517, 2003, 1037, 3000, 102}));
  inputs.push_back(ids({1, 1, 1, 1, 1, 1, 1}));
  // The question-answering model takes two inputs and the others used here take three; a surplus
  // array would be refused by the count check.
  if (session.inputs().size() > 2) inputs.push_back(ids({0, 0, 0, 0, 0, 0, 0}));
  auto out = session.run(std::move(inputs));
  if (!out) throw std::runtime_error(out.error().to_string());
  std::vector<std::vector<float>> values;
  for (auto& t : out.value()) values.push_back(t.view().to_vector());
  return values;
}

TEST(SharedWeights, FormAnswersExactlyAsTheFileAndIsWrittenOnceReadOnly) {
  for (const char* model : {"bert-tiny", "sequence-classification", "token-classification", "question-answering"}) {
    SCOPED_TRACE(model);
    ScratchFolder scratch;
    const auto file = scratch.path / "model-optimized.onnx";
    std::filesystem::copy_file(test_model(model), file);
    // Loaded straight from the file with the same level and thread count, as the reference.
    // Results are compared exactly, not within a tolerance: the shared form must not change a
    // single value.
    Session plain = load_ok(file);
    auto shared = load_shared(file, scratch.forms());
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(outputs_of(shared.value()), outputs_of(plain));

    const auto folder = shared_form_folder(scratch.forms(), file, 99);
    ASSERT_TRUE(folder);
    // Exactly one entry, the finished form: the temporary folder it was written through must not
    // be left behind.
    EXPECT_EQ(ScratchFolder::entries(scratch.forms()), (std::vector<std::string>{folder->filename().string()}));
    EXPECT_EQ(std::filesystem::status(scratch.forms()).permissions(), std::filesystem::perms::owner_all);
    // The model file is only read; the form's files are read-only and their checksums recorded.
    EXPECT_EQ(ScratchFolder::entries(scratch.path), (std::vector<std::string>{"forms", "model-optimized.onnx"}));
    const auto data = *folder / "model.onnx.data";
    ASSERT_TRUE(std::filesystem::is_regular_file(data));
    for (const auto& name : ScratchFolder::entries(*folder)) {
      const auto perms = std::filesystem::status(*folder / name).permissions();
      EXPECT_EQ(perms & (std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                         std::filesystem::perms::others_write),
                std::filesystem::perms::none)
          << name;
    }
    std::ifstream record(*folder / "checksums");
    std::string header;
    std::getline(record, header);
    EXPECT_EQ(header, "tavrin shared form 1");

    // If the second load wrote the form again, its data file would get a new time, so an unchanged
    // time shows that the first one was reused.
    const auto written = std::filesystem::last_write_time(data);
    LogCapture logs;
    auto again = load_shared(file, scratch.forms());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(outputs_of(again.value()), outputs_of(plain));
    EXPECT_EQ(std::filesystem::last_write_time(data), written);
    EXPECT_FALSE(logs.contains(spdlog::level::warn, "onnxruntime::session", ""));
    // Another level is another form, and so is the same file under another path.
    EXPECT_NE(shared_form_folder(scratch.forms(), file, 1), folder);
    // A hard link has the same inode, size and modification time as the file, so the path is the
    // one part of the key that differs here.
    std::filesystem::create_hard_link(file, scratch.path / "linked.onnx");
    EXPECT_NE(shared_form_folder(scratch.forms(), scratch.path / "linked.onnx", 99), folder);
  }
  EXPECT_FALSE(shared_form_folder("/tmp", "/no/such/model.onnx", 99));
}

// A session keeps answering from the form it mapped whatever happens to the model file, and
// the next session meets the new file through a form of its own.
TEST(SharedWeights, ReplacedModelFileIsNeverHalfRead) {
  // The two ways differ in what a reader of the old file would see. A rename puts another file
  // under the name and leaves the old one intact for whoever has it open, while rewriting in place
  // changes the bytes of the very same file.
  enum class Replace { RenamedOver, RewrittenInPlace };
  for (const Replace how : {Replace::RenamedOver, Replace::RewrittenInPlace}) {
    SCOPED_TRACE(how == Replace::RenamedOver ? "renamed over" : "rewritten in place");
    ScratchFolder scratch;
    const auto file = scratch.path / "model-optimized.onnx";
    std::filesystem::copy_file(test_model("bert-tiny"), file);
    auto old_session = load_shared(file, scratch.forms());
    ASSERT_TRUE(old_session) << old_session.error();
    const auto before = outputs_of(old_session.value());
    const auto old_folder = shared_form_folder(scratch.forms(), file, 99);

    const auto replacement = test_model("token-classification");
    if (how == Replace::RenamedOver) {
      std::filesystem::copy_file(replacement, scratch.path / "incoming.onnx");
      std::filesystem::rename(scratch.path / "incoming.onnx", file);
    } else {
      // Both streams close at the end of this branch, so the new content is written out before the
      // key is taken from the file's size and time.
      std::ifstream in(replacement, std::ios::binary);
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
    }
    // Runs after the replacement, so a session that still read its weights from the model file
    // could not give the old answers.
    EXPECT_EQ(outputs_of(old_session.value()), before);

    const auto new_folder = shared_form_folder(scratch.forms(), file, 99);
    ASSERT_TRUE(new_folder);
    EXPECT_NE(new_folder, old_folder);
    auto new_session = load_shared(file, scratch.forms());
    ASSERT_TRUE(new_session) << new_session.error();
    Session plain = load_ok(file);
    EXPECT_EQ(outputs_of(new_session.value()), outputs_of(plain));
    // The models share their three inputs but not their output width: seven tokens give 7 x 32 =
    // 224 values from the first and 7 x 9 = 63 from the second. Equal results would mean that the
    // new session had met the old form.
    EXPECT_NE(outputs_of(new_session.value()), before);
    EXPECT_TRUE(std::filesystem::is_directory(*new_folder));
    EXPECT_EQ(outputs_of(old_session.value()), before);
  }
}

void spoil_file(const std::filesystem::path& path, const std::function<void(std::fstream&)>& how) {
  // The form's files are read-only, so the owner's write permission comes first. Opening for both
  // reading and writing keeps the content, so a change touches the chosen bytes and leaves the
  // rest. The cases that resize a file pass an empty function to get the permission alone.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  how(f);
}

// A form that differs from what was written is refused before it is mapped, and written again.
TEST(SharedWeights, DamagedFormIsRefusedAndWrittenAgain) {
  ScratchFolder scratch;
  const auto file = scratch.path / "model-optimized.onnx";
  std::filesystem::copy_file(test_model("bert-tiny"), file);
  // The name depends on the model file and not on the form, so it is known before any form exists.
  // It stays the same through the cases because the model file is not touched.
  const auto folder = *shared_form_folder(scratch.forms(), file, 99);
  const auto data = folder / "model.onnx.data";
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"data file cut short",
       [&] { spoil_file(data, [](std::fstream&) {}), std::filesystem::resize_file(data, 4096); }},
      {"data file emptied", [&] { spoil_file(data, [](std::fstream&) {}), std::filesystem::resize_file(data, 0); }},
      {"one byte of the data changed",
       [&] {
         // The size stays the same, so comparing sizes cannot reveal this change; the checksum has
         // to.
         spoil_file(data, [](std::fstream& f) {
           f.seekp(1000);
           f.put('\x7f');
         });
       }},
      {"graph changed", [&] { spoil_file(folder / "model.onnx", [](std::fstream& f) { f.put('\x01'); }); }},
      {"record missing", [&] { std::filesystem::remove(folder / "checksums"); }},
      {"record of another kind",
       [&] { spoil_file(folder / "checksums", [](std::fstream& f) { f << "something else"; }); }},
      {"name taken by a file",
       [&] {
         // The folder must go first, since a file cannot be created under a name that a folder
         // holds.
         std::filesystem::remove_all(folder);
         std::ofstream(folder) << "not a folder";
       }},
  };
  Session plain = load_ok(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto first = load_shared(file, scratch.forms());  // a whole form to spoil
      ASSERT_TRUE(first) << first.error();
    }
    // The first session ended with the block above, so no mapping of the data file is in use while
    // it is cut short; touching a mapped page beyond the end of a file kills the process.
    c.spoil();
    LogCapture logs;
    auto shared = load_shared(file, scratch.forms());
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(outputs_of(shared.value()), outputs_of(plain));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "onnxruntime::session", "is damaged"));
    // This warning would mean that the loader had given up on the form and read the model file.
    // Its absence, with the damage warning present, shows that the form was replaced and then
    // used.
    EXPECT_FALSE(logs.contains(spdlog::level::warn, "onnxruntime::session", "holds its own copy"));
    // Written again whole: the next process maps it without a word.
    logs.clear();
    auto next = load_shared(file, scratch.forms());
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(logs.contains(spdlog::level::warn, "onnxruntime::session", ""));
    EXPECT_EQ(ScratchFolder::entries(scratch.forms()), (std::vector<std::string>{folder.filename().string()}));
  }
}

TEST(SharedWeights, UnusableFormsFolderFallsBackToTheFileWithAWarning) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
  };
  const Case cases[] = {
      {"a file", [](const std::filesystem::path& forms) { std::ofstream(forms) << "not a folder"; }},
      {"writable by others",
       [](const std::filesystem::path& forms) {
         std::filesystem::create_directory(forms);
         // Set explicitly because the mask of the process usually strips write permission for
         // others when a folder is created.
         std::filesystem::permissions(forms, std::filesystem::perms::all);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    const auto file = scratch.path / "model-optimized.onnx";
    std::filesystem::copy_file(test_model("bert-tiny"), file);
    c.spoil(scratch.forms());
    Session plain = load_ok(file);
    LogCapture logs;
    auto shared = load_shared(file, scratch.forms());
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(outputs_of(shared.value()), outputs_of(plain));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "onnxruntime::session", "holds its own copy of the weights"));
    // In the first case the name belongs to a file, which cannot be listed. In the second the
    // folder must still be empty: a folder that others can write to is refused before anything is
    // put in it.
    if (std::filesystem::is_directory(scratch.forms())) {
      EXPECT_TRUE(ScratchFolder::entries(scratch.forms()).empty());
    }
  }
}

// Processes that start together write one form: the rest wait for it and map it.
TEST(SharedWeights, ConcurrentLoadsWriteTheFormOnce) {
  ScratchFolder scratch;
  const auto file = scratch.path / "model-optimized.onnx";
  std::filesystem::copy_file(test_model("bert-tiny"), file);
  Session plain = load_ok(file);
  const auto want = outputs_of(plain);
  LogCapture logs;
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements do not move and each thread writes to its own
  // without a lock.
  std::vector<std::vector<std::vector<float>>> got(4);
  for (auto& outputs : got) {
    threads.emplace_back([&] {
      auto shared = load_shared(file, scratch.forms());
      // A failed load leaves the element empty, which then differs from the wanted outputs, so the
      // failure shows up in the main thread's comparison.
      if (shared) outputs = outputs_of(shared.value());
    });
  }
  // The results may be read only after the join, since the threads write them without
  // synchronisation.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
  const auto records = logs.records();
  // Four loads and one record of writing: the other three must have found the form finished,
  // whether they waited for it or came later.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const testing::Record& r) { return r.message.starts_with("Wrote the shared form"); }),
            1);
  EXPECT_FALSE(logs.contains(spdlog::level::warn, "onnxruntime::session", ""));
  EXPECT_EQ(ScratchFolder::entries(scratch.forms()).size(), 1u);
}

}  // namespace
}  // namespace tavrin::ort
