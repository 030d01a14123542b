#pragma once
// Turns a model export (config.json, tokenizer.json and ONNX files as the usual
// export tools lay them out) into a folder the server loads as it stands.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/lib/export_config.h"

namespace tavrin::importer {

// A folder that cannot be imported; nothing in the target was changed. The
// derivation shared with the server throws the same type.
using ImportError = ExportError;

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

// The derivation itself lives beside the server's configuration, which applies it
// to models taken from the Hub.
using tavrin::looks_like_repository;
using tavrin::sentence_vector_keys;
using tavrin::suggested_flag;
using tavrin::tavrin_config;

// Plans every file first and refuses before touching the target; then links or
// copies (through a temporary name) and writes config.json last. `report` sees
// each file as it is done.
ImportResult import_model(const ImportOptions& options, const std::function<void(const FileAction&)>& report = nullptr);

// One line for a file: "config.json: written", "model-visual.onnx: linked from ...".
std::string describe(const FileAction& action);

}  // namespace tavrin::importer
