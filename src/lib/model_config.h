#pragma once
// The model configuration read from a model folder's config.json.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin {

struct NamedEntity {
  std::string flag;   // tag prefix ("B", "I", ...), or "O" for a label without one
  std::string label;  // entity type, or "Outside"
  bool entity = false;
  bool begin = false;
  bool inside = false;
  bool end = false;

  // One record per label, same order.
  static std::vector<NamedEntity> parse(const std::vector<std::string>& labels);

  bool operator==(const NamedEntity&) const = default;
};

struct ModelConfig {
  std::string name;
  std::vector<std::string> architectures;
  std::string model_type;
  std::uint64_t max_position_embeddings = 0;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<NamedEntity>> named_entities;
  std::optional<std::uint64_t> image_size;
  std::string source;
  // Our own keys for how sentence vectors are made, written by tavrin-import from
  // a sentence-transformers export; absent: mean pooling, unit length, no prompt.
  std::optional<std::string> pooling;  // one of kPoolingModes
  std::optional<bool> normalize;
  std::optional<std::map<std::string, std::string>> prompts;  // name -> text put before the input
  std::optional<std::string> default_prompt_name;             // one of `prompts`

  bool operator==(const ModelConfig&) const = default;
};

// The second view of config.json: only the class labels by index.
struct ModelOptions {
  std::map<std::string, std::string> id2label;
};

// Largest class index accepted in "id2label" (65,536 classes, well above any
// published classifier); keeps a short hostile file from making the label list
// and every /metadata answer enormous: a million was 1.7 GB and 190 MB a request.
inline constexpr std::uint64_t kMaxLabelIndex = 65'535;

// The pooling names "pooling" may hold, as sentence-transformers spells them.
inline constexpr const char* kPoolingModes[] = {"mean",        "cls", "max", "lasttoken", "mean_sqrt_len_tokens",
                                                "weightedmean"};

// Decodes config.json text into a ModelConfig, strictly: exactly one object,
// the five required keys, no repeated key among the twelve known ones; a
// "pooling" not in kPoolingModes or a "default_prompt_name" not in "prompts"
// is refused.
// Gives the record, or a description of what is wrong.
std::variant<ModelConfig, std::string> parse_model_config(std::string_view text);

// Decodes the "id2label" map; an empty map for anything that is not one.
ModelOptions parse_model_options(std::string_view text);

// Applies a non-empty id2label: labels by index (gaps hold "Unknown") and their
// named entities replace what the file wrote. Empty map: unchanged. Gives false
// (and changes nothing) when a key is not a decimal index up to kMaxLabelIndex.
bool apply_labels(ModelConfig& config, const ModelOptions& options);

// Reads the file twice (record, then labels). Any failure prints the message
// and the underlying error to standard output and throws StartupExit(1).
ModelConfig config_from_file(const std::string& path);

// Compact JSON, keys in field order, absent optionals as null; the pooling and
// prompt keys only when present, so that files without them print as before.
void to_json(nlohmann::ordered_json& j, const NamedEntity& entity);
void to_json(nlohmann::ordered_json& j, const ModelConfig& config);
std::string to_json(const ModelConfig& config);

// Multi-line debug form ("ModelConfig {" ... "}"); nested lines are indented by
// four blanks per level starting at `level`.
std::string to_debug(const ModelConfig& config, int level = 0);

}  // namespace tavrin
