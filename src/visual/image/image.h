#pragma once
// Decoded images, as the decoders hand them over: interleaved samples of one
// type, before any conversion to the model's floats.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::visual::image {

enum class SampleType { U8, U16, F32 };

struct Image {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  SampleType type = SampleType::U8;
  // Row-major, channels interleaved; only the vector of `type` is filled.
  std::vector<std::uint8_t> u8;
  std::vector<std::uint16_t> u16;
  std::vector<float> f32;
};

// Why bytes could not be decoded; the text is the cause alone, without the
// "Failed to read image: " that the pipeline puts before it.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// At most this many bytes are allocated for one decoded image.
inline constexpr std::uint64_t kMaxImageBytes = 512ull << 20;

// Throws ImageError when an image of these dimensions would need more than
// kMaxImageBytes (or has no pixel at all).
void check_allocation(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                      std::uint64_t bytes_per_sample);

// The sizes the caller takes: a decoder refuses any other from its header,
// before allocating the pixels. The default takes whatever kMaxImageBytes allows.
struct Limits {
  std::uint64_t max_pixels = std::numeric_limits<std::uint64_t>::max();  // width x height
  std::optional<std::uint64_t> width, height;                            // one size only
};

// A size that Limits refuse; the caller, which set them, words the answer.
class SizeRefused : public ImageError {
 public:
  SizeRefused(std::uint64_t w, std::uint64_t h);
  std::uint64_t width, height;
};

// What every decoder calls with its header's values before allocating anything:
// no pixels or more than kMaxImageBytes throw ImageError, a size outside
// `limits` throws SizeRefused.
void check_header(const Limits& limits, std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                  std::uint64_t bytes_per_sample);

// Allocates the sample vector of `type` for the image's dimensions, after check_allocation.
void allocate(Image& image);

enum class Format { Png, Jpeg, Gif, WebP, Bmp, Ico, Tiff, Pnm, Dds, Farbfeld, Hdr, OpenExr };

std::string_view format_name(Format format);

// The format recognised from the leading bytes, if any.
std::optional<Format> guess_format(std::span<const std::uint8_t> bytes);

// Recognises the format from the leading bytes and decodes. Throws ImageError.
Image decode(std::span<const std::uint8_t> bytes, const Limits& limits = {});

// One decoder per format; each throws ImageError for anything it cannot read
// and never reads outside `bytes`. Besides the limits, a decoder whose codec
// bounds how far data can expand refuses a file too short for its header's
// size before allocating for it.
Image decode_png(std::span<const std::uint8_t> bytes, const Limits& limits = {});
Image decode_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits = {});
Image decode_gif(std::span<const std::uint8_t> bytes, const Limits& limits = {});
Image decode_webp(std::span<const std::uint8_t> bytes, const Limits& limits = {});
Image decode_tiff(std::span<const std::uint8_t> bytes, const Limits& limits = {});
Image decode_openexr(std::span<const std::uint8_t> bytes, const Limits& limits = {});
Image decode_bmp(std::span<const std::uint8_t> bytes, const Limits& limits = {});
Image decode_ico(std::span<const std::uint8_t> bytes, const Limits& limits = {});
Image decode_pnm(std::span<const std::uint8_t> bytes, const Limits& limits = {});
Image decode_farbfeld(std::span<const std::uint8_t> bytes, const Limits& limits = {});
Image decode_hdr(std::span<const std::uint8_t> bytes, const Limits& limits = {});
Image decode_dds(std::span<const std::uint8_t> bytes, const Limits& limits = {});

}  // namespace tavrin::visual::image
