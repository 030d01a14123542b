#pragma once
// Everything a request needs, built once per worker at start-up.

#include <memory>
#include <string>
#include <vector>

#include "src/lib/config.h"
#include "src/lib/model_config.h"
#include "src/pipelines/guarded_session.h"
#include "src/tok/tokenizer.h"

namespace tavrin {

struct AppState {
  // Where tokenizer.json pads to a fixed length and the model's token axis is
  // open, windows carry no padding: the engine pads each run to its longest.
  std::shared_ptr<const tok::Tokenizer> tokenizer;
  // Always exactly one; every user takes the first.
  std::vector<std::unique_ptr<pipelines::GuardedSession>> sessions;
  std::vector<std::string> input_names;   // model order
  std::vector<std::string> output_names;  // model order
  std::string model_name;                 // path of the model file
  std::string tokenizer_name;             // path of tokenizer.json
  TavrinConfig tavrin_config;
  ModelConfig model_config;  // as this worker read config.json
  // A two-tower export's text encoder (model-visual-text.onnx beside the model
  // file), used by the text-visual routes; null when the folder has none.
  std::unique_ptr<pipelines::GuardedSession> text_session;
  std::vector<std::string> text_input_names;  // empty without a text session

  pipelines::GuardedSession& session() const { return *sessions.front(); }
};

// The session's input (output) names in model order, read under its lock.
std::vector<std::string> get_input_names(pipelines::GuardedSession& session);
std::vector<std::string> get_output_names(pipelines::GuardedSession& session);

}  // namespace tavrin
