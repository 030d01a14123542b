// libFuzzer target: any bytes as config.json through both passes (the strict
// record, then the id2label view) and the JSON form written by /metadata.
// Every outcome is a record or a description; an applied label list keeps its
// invariant (one named entity per label).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "src/lib/model_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tavrin::parse_model_config(text);
  const tavrin::ModelOptions options = tavrin::parse_model_options(text);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    if (error->empty()) std::abort();
    return 0;
  }
  auto& config = std::get<tavrin::ModelConfig>(parsed);
  if (tavrin::apply_labels(config, options) && !options.id2label.empty()) {
    if (!config.labels || !config.named_entities || config.labels->size() != config.named_entities->size()) {
      std::abort();
    }
  }
  const std::string json = tavrin::to_json(config);
  if (!nlohmann::json::accept(json)) std::abort();
  (void)tavrin::to_debug(config);
  return 0;
}
