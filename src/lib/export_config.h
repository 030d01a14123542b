#pragma once
// What the server derives from a model export (config.json, the sentence-transformers
// module files) so that it serves the export as its authors meant: shared by
// tavrin-import and by models taken from the Hugging Face Hub.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin {

// An export the server cannot serve as it is; the message names the file.
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
// a plain export gets an empty object. Throws ExportError for a pooling the
// server cannot reproduce (several modes at once, none, prompt tokens left out).
nlohmann::ordered_json sentence_vector_keys(const std::filesystem::path& folder);

// The Pooling module's folder, relative to the export: the path modules.json
// gives its Pooling module, else "1_Pooling".
std::string pooling_folder(const nlohmann::ordered_json& modules);

// The pipeline flag the config's architectures (and the sentence-transformers
// files of `folder`) suggest; empty for plain embeddings.
std::string suggested_flag(const nlohmann::ordered_json& config, const std::filesystem::path& folder);

}  // namespace tavrin
