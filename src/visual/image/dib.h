#pragma once
// Device-independent bitmaps: the body of a BMP file and of a BMP icon entry.

#include <cstdint>
#include <optional>
#include <span>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {

// Decodes the DIB whose info header starts at `bytes[header]`. `pixels` is the
// pixel data's offset in `bytes` (a BMP file's bfOffBits); without it the data
// follows the header, masks and palette directly, as in an icon. With `icon`,
// the stored height counts the XOR and AND bitmaps, the result is RGBA and the
// AND mask gives the alpha of entries without their own. Errors name `format`.
Image decode_dib(std::span<const std::uint8_t> bytes, std::uint64_t header, std::optional<std::uint64_t> pixels,
                 bool icon, const char* format, const Limits& limits);

}  // namespace tavrin::visual::image
