#pragma once
// The external data files an ONNX model names: weights kept beside the graph,
// which the runtime opens by these names relative to the model file.

#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// Each distinct "location" of a tensor stored outside the file, in the order
// first met, read from the protobuf without loading the weights. nullopt when
// the file cannot be read or is no ONNX model.
std::optional<std::vector<std::string>> external_data_files(const std::string& model_path);

// Whether a location stays inside the model's folder: relative, no "..", no empty part.
bool is_safe_location(const std::string& location);

}  // namespace tavrin
