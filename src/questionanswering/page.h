#pragma once
// The question answering demo page.

#include <string>

namespace tavrin::questionanswering {

const std::string& demo_page();

}  // namespace tavrin::questionanswering
