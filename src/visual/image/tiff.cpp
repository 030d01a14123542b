#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_tiff(std::span<const std::uint8_t>) { throw ImageError("tiff images are not supported yet"); }

}  // namespace tavrin::visual::image
