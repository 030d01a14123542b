#pragma once
// The embeddings demo page.

#include <string>

namespace tavrin::embeddings {

const std::string& demo_page();

}  // namespace tavrin::embeddings
