#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_hdr(std::span<const std::uint8_t>) { throw ImageError("hdr images are not supported yet"); }

}  // namespace tavrin::visual::image
