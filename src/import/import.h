#pragma once
// Turns a model export (config.json, tokenizer.json and ONNX files as the usual
// export tools lay them out) into a folder the server loads as it stands.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::importer {

// A folder that cannot be imported; nothing in the target was changed.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImportOptions {
  std::filesystem::path source;
  std::filesystem::path target;
  std::optional<std::string> name;        // replaces the derived "name"
  std::optional<std::string> source_url;  // replaces the derived "source"
  bool copy = false;                      // copy even where a hard link would do
};

struct FileAction {
  enum class Kind { Written, Linked, Copied, Unchanged };
  Kind kind = Kind::Unchanged;
  std::filesystem::path from;  // empty for config.json, which is written
  std::filesystem::path to;
};

struct ImportResult {
  std::vector<FileAction> actions;
  std::string pipeline_flag;                 // "--question-answering" and the like; empty for embeddings
  bool quantized = false;                    // only the quantized file can serve the pipeline
  std::vector<std::string> serve_arguments;  // after the program name
};

// True for "owner/model" names of the public model hub.
bool looks_like_repository(const std::string& name);

// The export's config with "name" and "source" added and the sizes the server
// needs lifted from the nested text and vision configs. `folder` is the
// export's absolute path. Every original key keeps its place and value.
nlohmann::ordered_json tavrin_config(nlohmann::ordered_json config, const std::filesystem::path& folder,
                                     const std::optional<std::string>& name,
                                     const std::optional<std::string>& source_url);

// Our keys for how the export makes sentence vectors, from its sentence-transformers
// files: "pooling" from the Pooling module's config.json (1_Pooling/ unless
// modules.json names another folder), "normalize" from whether modules.json has a
// Normalize module, "prompts" and "default_prompt_name" from
// config_sentence_transformers.json. Keys without a source file are left out, so
// a plain export gets an empty object. Throws ImportError for a pooling the
// server cannot reproduce (several modes at once, none, prompt tokens left out).
nlohmann::ordered_json sentence_vector_keys(const std::filesystem::path& folder);

// The pipeline flag the config's architectures (and the sentence-transformers
// files of `folder`) suggest; empty for plain embeddings.
std::string suggested_flag(const nlohmann::ordered_json& config, const std::filesystem::path& folder);

// Plans every file first and refuses before touching the target; then links or
// copies (through a temporary name) and writes config.json last. `report` sees
// each file as it is done.
ImportResult import_model(const ImportOptions& options, const std::function<void(const FileAction&)>& report = nullptr);

// One line for a file: "config.json: written", "model-visual.onnx: linked from ...".
std::string describe(const FileAction& action);

}  // namespace tavrin::importer
