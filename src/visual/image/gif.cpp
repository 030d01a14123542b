#include "src/visual/image/image.h"

namespace tavrin::visual::image {

Image decode_gif(std::span<const std::uint8_t>) { throw ImageError("gif images are not supported yet"); }

}  // namespace tavrin::visual::image
