#pragma once
// The server configuration record, built once from the command line.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/lib/model_config.h"

namespace tavrin {

// The largest answer body sent by default: eight full 512-token windows of a
// hidden-768 model's token vectors, and four clients that never read their
// answers hold at most a quarter of a gigabyte.
inline constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{64} << 20;

struct TavrinConfig {
  std::string pipeline;
  std::string model_location;
  std::string model_type;
  std::string model_name;      // full path of model-{model_type}.onnx
  std::string tokenizer_name;  // full path of tokenizer.json
  std::string config_name;     // full path of config.json
  std::string host_ip;
  std::uint64_t core_num = 1024;
  std::uint16_t port_num = 5050;
  std::int16_t n_threads = 1;
  bool is_verbose = false;
  bool is_embeddings = false;
  bool is_sentence_transformers = false;
  bool is_sequence_classification = false;
  bool is_token_classification = false;
  bool is_question_answering = false;
  bool is_visual = false;
  bool is_quantized = false;
  std::string log_level;
  ModelConfig model_config;
  // How the worker serves; not part of the record's JSON or debug forms.
  std::size_t max_batch_tokens = 0;  // 0: every request runs alone
  std::size_t max_waiting = 512;     // requests read and waiting before 503
  // Larger answers are refused with 413.
  std::size_t max_answer_bytes = kDefaultMaxAnswerBytes;
  // Origins whose browser pages may call the server ("*": any); none: no CORS headers.
  std::vector<std::string> cors_allow_origins;

  // Fetches the newest release number and prints the version line.
  static void check_for_updates();

  bool operator==(const TavrinConfig&) const = default;
};

// A pipeline as the command line knows it: one per row of the pipeline table,
// which the server hands to the functions below.
struct PipelineFlag {
  std::string_view name;  // "sentence-transformers"; the flag is "--" + name
  std::string_view help;
  bool TavrinConfig::*field;    // where the record notes the flag; may be null
  std::string_view model_type;  // the model file type the flag asks for
  std::string_view default_model;
  std::string_view conversion;  // the pipeline word of a conversion request
  bool is_default = false;      // chosen when no other pipeline flag is given
};
using PipelineFlags = std::span<const PipelineFlag>;

// What the command line asked for, before the model is located.
struct CommandLine {
  bool verbose = false;
  std::string host = "127.0.0.1";
  std::uint64_t core = 1024;
  std::int16_t threads = 1;
  std::uint16_t port = 5050;
  std::vector<std::string> pipelines;  // names of the pipeline flags given, in table order
  bool quantized = false;
  bool always_download = false;
  bool only_download = false;
  std::string log = "error";
  std::string model;
  std::size_t max_batch_tokens = 0;
  std::size_t max_waiting = 512;
  std::size_t max_answer_bytes = kDefaultMaxAnswerBytes;
  std::vector<std::string> cors_allow_origins;  // --cors-allow-origin, each given once

  bool has(std::string_view pipeline) const;
};

// Parses the options (args[0] is the program). Help and parse errors print
// their text and throw StartupExit (0 and 2).
CommandLine parse_command_line(const std::vector<std::string>& args, PipelineFlags flags);

// The first pipeline flag given in table order, else the default row.
std::string choose_pipeline(const CommandLine& cl, PipelineFlags flags);
std::string choose_model_type(const CommandLine& cl, PipelineFlags flags);
std::string default_model(const CommandLine& cl, PipelineFlags flags);
// Lower-cased level, or "error" after printing the unknown-level message.
std::string normalise_log_level(const std::string& given);
// The pipeline word of a conversion request.
std::string conversion_pipeline(const std::string& pipeline, PipelineFlags flags);

// Builds the record: parses `args`, makes the model's files available (local
// folder or download into the cache) and reads its config.json. Throws
// StartupExit where start-up ends with a printed message, StartupError otherwise.
TavrinConfig from_args(const std::vector<std::string>& args, PipelineFlags flags);
// The process's own arguments.
TavrinConfig from_args(PipelineFlags flags);

// Compact JSON, keys in field order, "model_config" nested.
void to_json(nlohmann::ordered_json& j, const TavrinConfig& config);
std::string to_json(const TavrinConfig& config);
// Multi-line debug form, "TavrinConfig {" ... "}".
std::string to_debug(const TavrinConfig& config);

}  // namespace tavrin
