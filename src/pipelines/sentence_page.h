#pragma once
// The sentence-vector demo page, shared by /sentence-transformers and the
// visual text tower's route.

#include <string>

namespace tavrin::pipelines {

const std::string& sentence_page();

}  // namespace tavrin::pipelines
