#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_farbfeld(std::span<const std::uint8_t>) { throw ImageError("farbfeld images are not supported yet"); }

}  // namespace tavrin::visual::image
