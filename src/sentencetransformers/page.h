#pragma once
// The sentence-transformers demo page (the sentence-vector page both text
// routes share).

#include <string>

#include "src/pipelines/sentence_page.h"

namespace tavrin::sentencetransformers {

inline const std::string& demo_page() { return pipelines::sentence_page(); }

}  // namespace tavrin::sentencetransformers
