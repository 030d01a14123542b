#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_png(std::span<const std::uint8_t>) { throw ImageError("png images are not supported yet"); }

}  // namespace tavrin::visual::image
