#pragma once
// The token classification demo page.

#include <string>

namespace tavrin::tokenclassification {

const std::string& demo_page();

}  // namespace tavrin::tokenclassification
