#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_jpeg(std::span<const std::uint8_t>) { throw ImageError("jpeg images are not supported yet"); }

}  // namespace tavrin::visual::image
