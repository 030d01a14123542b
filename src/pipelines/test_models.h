/*
 * Turns the name of a test model folder into everything a pipeline test needs to run it.
 * model_dir() finds the folder, and load_model() builds the session, reads the tokenizer beside
 * the model file and collects the input names.
 */
#pragma once
// Tests only: loads a folder of tests/models into a guarded session with its
// tokenizer and input names, as the worker does.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "onnxruntime/src/environment.h"
#include "onnxruntime/src/session.h"
#include "src/pipelines/guarded_session.h"
#include "src/tok/tokenize.h"

namespace tavrin::pipelines::testing {

// Without TAVRIN_SOURCE_DIR the path is relative to the working directory, so tests must then be
// started from the source root.
inline std::filesystem::path model_dir(const std::string& name) {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  return std::filesystem::path(root != nullptr ? root : ".") / "tests" / "models" / name;
}

struct LoadedModel {
  std::shared_ptr<const tok::Tokenizer> tokenizer;
  std::unique_ptr<GuardedSession> session;
  std::vector<std::string> input_names;
};

// `file` is the model file inside the folder; `max_length` the window length.
inline LoadedModel load_model(const std::string& name, std::size_t max_length,
                              const std::string& file = "model-optimized.onnx") {
  const auto dir = model_dir(name);
  auto env = ort::Environment::builder().with_name("tavrin0").build();
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns a LoadedModel.
  EXPECT_TRUE(env.ok());
  // The builder is moved from step to step, and the outcome of the whole chain, including reading
  // the model file, is checked once below.
  auto session = std::move(env.value())
                     .new_session_builder()
                     .and_then([](ort::SessionBuilder b) { return std::move(b).with_optimization_level(99); })
                     .and_then([](ort::SessionBuilder b) { return std::move(b).with_number_threads(1); })
                     .and_then([&](ort::SessionBuilder b) { return std::move(b).with_model_from_file(dir / file); });
  EXPECT_TRUE(session.ok()) << session.error().to_string();
  LoadedModel out;
  out.tokenizer = tok::get_tokenizer((dir / "tokenizer.json").string(), max_length, std::nullopt);
  out.session = std::make_unique<GuardedSession>(std::move(session).value());
  // Read through `out`, as the local `session` has been moved from by now; the names keep the
  // session's own input order.
  for (const auto& input : out.session->session.inputs()) out.input_names.push_back(input.name);
  return out;
}

}  // namespace tavrin::pipelines::testing
