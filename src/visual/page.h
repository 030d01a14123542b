#pragma once
// The visual demo page.

#include <string>

namespace tavrin::visual {

const std::string& demo_page();

}  // namespace tavrin::visual
