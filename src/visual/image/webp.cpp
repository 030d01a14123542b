#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_webp(std::span<const std::uint8_t>) { throw ImageError("webp images are not supported yet"); }

}  // namespace tavrin::visual::image
