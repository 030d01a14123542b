// farbfeld: a 16-byte header and 16-bit big-endian RGBA samples.
#include <cstdint>
#include <cstring>
#include <string>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

// Decodes farbfeld by checking the signature and header, applying the limits and then converting
// each big-endian sample to a native 16-bit value. The length test precedes allocate, so the copy
// loop needs no bounds checks.
std::uint64_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{b[at]} << 24 | std::uint64_t{b[at + 1]} << 16 | std::uint64_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

Image decode_farbfeld(std::span<const std::uint8_t> bytes, const Limits& limits) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "farbfeld", 8) != 0) {
    throw ImageError("farbfeld: the signature \"farbfeld\" is missing");
  }
  if (bytes.size() < 16) throw ImageError("farbfeld: the file ends inside the header");
  Image image;
  image.width = be32(bytes, 8);
  image.height = be32(bytes, 12);
  image.channels = 4;
  image.type = SampleType::U16;
  try {
    check_header(limits, image.width, image.height, 4, 2);
  } catch (const SizeRefused&) {
    throw;
  } catch (const ImageError& e) {
    throw ImageError(std::string("farbfeld: ") + e.what());
  }
  // Bounded by the allocation limit, so the product cannot overflow.
  const std::uint64_t samples = std::uint64_t{image.width} * image.height * 4;
  // A zero width makes samples 0 and this test false, so the division in the message never divides
  // by zero. At width 10 a row takes 80 bytes, and 200 bytes of data report row 3.
  if (bytes.size() - 16 < samples * 2) {
    throw ImageError("farbfeld: the pixel data ends before row " +
                     std::to_string((bytes.size() - 16) / (image.width * 8) + 1));
  }
  allocate(image);
  for (std::uint64_t i = 0; i < samples; ++i) {
    // The high byte comes first, whatever the host's byte order.
    image.u16[i] = static_cast<std::uint16_t>(bytes[16 + 2 * i] << 8 | bytes[17 + 2 * i]);
  }
  return image;
}

}  // namespace tavrin::visual::image
