#pragma once

#include <string>

namespace tavrin::pipelines {

// A random version-4 UUID, for the "id" of the Cohere routes' answers.
std::string random_id();

}  // namespace tavrin::pipelines
