#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_pnm(std::span<const std::uint8_t>) { throw ImageError("pnm images are not supported yet"); }

}  // namespace tavrin::visual::image
