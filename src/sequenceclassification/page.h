#pragma once
// The classification demo page.

#include <string>

namespace tavrin::sequenceclassification {

const std::string& demo_page();

}  // namespace tavrin::sequenceclassification
