#pragma once
// The sentence-transformers demo page.

#include <string>

namespace tavrin::sentencetransformers {

const std::string& demo_page();

}  // namespace tavrin::sentencetransformers
