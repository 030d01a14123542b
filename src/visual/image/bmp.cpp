#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_bmp(std::span<const std::uint8_t>) { throw ImageError("bmp images are not supported yet"); }

}  // namespace tavrin::visual::image
