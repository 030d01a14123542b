// libFuzzer target for one image decoder, chosen at build time by
// TAVRIN_FUZZ_DECODER: any input must end in an image or an ImageError.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/visual/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)tavrin::visual::image::TAVRIN_FUZZ_DECODER(std::span<const std::uint8_t>(data, size));
  } catch (const tavrin::visual::image::ImageError&) {
  }
  return 0;
}
