/*
 * Recognises a picture's format from its leading bytes, passes the bytes to the matching decoder,
 * and holds the size checks and the allocation that decoders share. A decoder gives its header's
 * values to check_header, which applies the caller's limits and then the fixed byte limit through
 * check_allocation. With the dimensions, channels and type set in an Image, it calls allocate,
 * which checks the byte limit again and makes a zero-filled vector to write into. Nothing is kept
 * between calls.
 */
#include "src/visual/image/image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace tavrin::visual::image {

namespace {

// The length comes from the view, so zero bytes inside a signature are compared too.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

void check_allocation(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                      std::uint64_t bytes_per_sample) {
  // This also keeps the divisions below from dividing by zero.
  if (width == 0 || height == 0) throw ImageError("the image has no pixels");
  // Each product is checked against the limit before the next multiplication, so nothing overflows.
  std::uint64_t total = bytes_per_sample * channels;
  // At 4 bytes per pixel, 16384 x 8192 passes: 4 is within 2^29 / 16384 = 32768, and then 65536
  // equals 2^29 / 8192. That is exactly 512 MiB; one more row is refused.
  for (const std::uint64_t factor : {width, height}) {
    if (total > kMaxImageBytes / factor) {
      throw ImageError("the image (" + std::to_string(width) + " x " + std::to_string(height) +
                       ") would need more than the limit of 512 MiB");
    }
    total *= factor;
  }
}

SizeRefused::SizeRefused(std::uint64_t w, std::uint64_t h)
    : ImageError("the image (" + std::to_string(w) + " x " + std::to_string(h) + ") is not a size the caller takes"),
      width(w),
      height(h) {}

void check_header(const Limits& limits, std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                  std::uint64_t bytes_per_sample) {
  if (width == 0 || height == 0) throw ImageError("the image has no pixels");
  // Dividing avoids an overflowing width * height. With max_pixels 11, a 4 x 3 image is refused
  // because 4 > 11 / 3 = 3. This comes before the byte limit, so an image that breaks both is
  // reported as SizeRefused.
  if ((limits.width && width != *limits.width) || (limits.height && height != *limits.height) ||
      width > limits.max_pixels / height) {
    throw SizeRefused(width, height);
  }
  check_allocation(width, height, channels, bytes_per_sample);
}

void allocate(Image& image) {
  const std::uint64_t sample = image.type == SampleType::U8 ? 1 : image.type == SampleType::U16 ? 2 : 4;
  check_allocation(image.width, image.height, image.channels, sample);
  // The product cannot overflow once check_allocation has passed.
  const std::size_t n = image.width * image.height * image.channels;
  // Emptying all three vectors means a reused Image keeps no samples of an earlier type.
  image.u8.clear();
  image.u16.clear();
  image.f32.clear();
  switch (image.type) {
    case SampleType::U8: image.u8.assign(n, 0); break;
    case SampleType::U16: image.u16.assign(n, 0); break;
    case SampleType::F32: image.f32.assign(n, 0.0f); break;
  }
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::Png: return "PNG";
    case Format::Jpeg: return "JPEG";
    case Format::Gif: return "GIF";
    case Format::WebP: return "WebP";
    case Format::Bmp: return "BMP";
    case Format::Ico: return "ICO";
    case Format::Tiff: return "TIFF";
    case Format::Pnm: return "PNM";
    case Format::Dds: return "DDS";
    case Format::Farbfeld: return "farbfeld";
    case Format::Hdr: return "Radiance HDR";
    case Format::OpenExr: return "OpenEXR";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new format is not handled.
  return "unknown";
}

std::optional<Format> guess_format(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return Format::Png;
  if (starts_with(b, "\xff\xd8\xff"sv)) return Format::Jpeg;
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return Format::Gif;
  // RIFF is a container for other kinds of file too, so the form type at byte 8 decides; bytes 4
  // to 7 hold a size and are skipped.
  if (b.size() >= 12 && starts_with(b, "RIFF"sv) && std::memcmp(b.data() + 8, "WEBP", 4) == 0) return Format::WebP;
  // The sv suffix matters here and for ICO: as a plain C string the signature would end at its
  // zero byte.
  if (starts_with(b, "MM\x00\x2a"sv) || starts_with(b, "II\x2a\x00"sv)) return Format::Tiff;
  if (starts_with(b, "BM"sv)) return Format::Bmp;
  if (starts_with(b, "\x00\x00\x01\x00"sv)) return Format::Ico;
  if (starts_with(b, "DDS "sv)) return Format::Dds;
  if (starts_with(b, "farbfeld"sv)) return Format::Farbfeld;
  if (starts_with(b, "#?RADIANCE"sv) || starts_with(b, "#?RGBE"sv)) return Format::Hdr;
  if (starts_with(b, "\x76\x2f\x31\x01"sv)) return Format::OpenExr;
  // P1 to P7. Two bytes are weak evidence, so this test comes after the longer signatures.
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Format::Pnm;
  return std::nullopt;
}

Image decode(std::span<const std::uint8_t> bytes, const Limits& limits) {
  const auto format = guess_format(bytes);
  if (!format) throw ImageError("The image format could not be determined");
  switch (*format) {
    case Format::Png: return decode_png(bytes, limits);
    case Format::Jpeg: return decode_jpeg(bytes, limits);
    case Format::Gif: return decode_gif(bytes, limits);
    case Format::WebP: return decode_webp(bytes, limits);
    case Format::Tiff: return decode_tiff(bytes, limits);
    case Format::OpenExr: return decode_openexr(bytes, limits);
    case Format::Bmp: return decode_bmp(bytes, limits);
    case Format::Ico: return decode_ico(bytes, limits);
    case Format::Pnm: return decode_pnm(bytes, limits);
    case Format::Farbfeld: return decode_farbfeld(bytes, limits);
    case Format::Hdr: return decode_hdr(bytes, limits);
    case Format::Dds: return decode_dds(bytes, limits);
  }
  throw ImageError("The image format could not be determined");
}

}  // namespace tavrin::visual::image
