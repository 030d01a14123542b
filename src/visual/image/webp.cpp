// WebP through libwebp's advanced decoding API, straight into our own buffer,
// allocated only after the header's dimensions passed the limit.
#include <webp/decode.h>

#include <string>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "no error";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
  }
  // Reached only by a value outside the enumerators above, since each of those cases returns.
  return "unknown error";
}

// The allocation limit's message names no format.
ImageError named(const ImageError& e) {
  const std::string text = e.what();
  // A message that already carries the prefix passes unchanged, so it is never doubled.
  return text.starts_with("WebP: ") ? e : ImageError("WebP: " + text);
}

Image read(std::span<const std::uint8_t> bytes, const Limits& limits) {
  WebPDecoderConfig config;
  // Must come first: it also resets the whole config, so the options and output fields not set
  // below keep their defaults.
  if (!WebPInitDecoderConfig(&config)) throw ImageError("WebP: the decoder library does not match its header");
  // Parses the header only and fills config.input; the pixels are decoded by WebPDecode further
  // down.
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) throw ImageError(std::string("WebP: ") + status_text(status));
  if (config.input.has_animation) throw ImageError("WebP: animated images are not supported");

  Image image;
  image.width = static_cast<std::size_t>(config.input.width);
  image.height = static_cast<std::size_t>(config.input.height);
  image.channels = config.input.has_alpha ? 4 : 3;
  image.type = SampleType::U8;
  check_header(limits, image.width, image.height, image.channels, 1);
  allocate(image);

  // External memory: libwebp writes into our buffer and allocates no output of its own.
  config.output.colorspace = config.input.has_alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.u8.data();
  // Bytes per row with no padding: 100 RGBA pixels give 400. A WebP side is at most 16383 pixels,
  // so the largest stride, 65532, fits an int.
  config.output.u.RGBA.stride = static_cast<int>(image.width * image.channels);
  config.output.u.RGBA.size = image.u8.size();
  status = WebPDecode(bytes.data(), bytes.size(), &config);
  // Called before the status check so that it runs after a failed decode too. With external memory
  // it leaves the pixels alone; they belong to image.u8.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) throw ImageError(std::string("WebP: ") + status_text(status));
  return image;
}

}  // namespace

Image decode_webp(std::span<const std::uint8_t> bytes, const Limits& limits) {
  try {
    return read(bytes, limits);
  } catch (const SizeRefused&) {
    // Rethrown as it is, because ImageJob catches this type to read the refused width and height;
    // a plain ImageError would lose them.
    throw;
  } catch (const ImageError& e) {
    throw named(e);
  }
}

}  // namespace tavrin::visual::image
