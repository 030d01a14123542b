// libFuzzer target for one image decoder, chosen at build time by
// TAVRIN_FUZZ_DECODER: any input must end in an image or an ImageError.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/visual/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The server's pixel limit (a float input within 512 MiB), so that a small
  // header's screen or frame is refused as it would be there.
  tavrin::visual::image::Limits limits;
  limits.max_pixels = tavrin::visual::image::kMaxImageBytes / 12;
  try {
    (void)tavrin::visual::image::TAVRIN_FUZZ_DECODER(std::span<const std::uint8_t>(data, size), limits);
  } catch (const tavrin::visual::image::ImageError&) {
  }
  return 0;
}
