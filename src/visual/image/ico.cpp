#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_ico(std::span<const std::uint8_t>) { throw ImageError("ico images are not supported yet"); }

}  // namespace tavrin::visual::image
