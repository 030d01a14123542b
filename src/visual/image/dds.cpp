#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_dds(std::span<const std::uint8_t>) { throw ImageError("dds images are not supported yet"); }

}  // namespace tavrin::visual::image
