#include "src/visual/base64.h"

namespace tavrin::visual {

std::vector<std::uint8_t> from_base64(std::string_view) { throw Base64Error("not built yet"); }

}  // namespace tavrin::visual
