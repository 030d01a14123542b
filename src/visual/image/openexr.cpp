#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_openexr(std::span<const std::uint8_t>) { throw ImageError("openexr images are not supported yet"); }

}  // namespace tavrin::visual::image
