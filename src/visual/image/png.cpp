// PNG through libpng's sequential reader over the bytes in memory. libpng
// reports errors by longjmp, so every libpng call happens inside the small
// stage functions below, which hold no object with a destructor; the owners
// of the libpng structures and of the pixels live in decode_png.
#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  char message[256] = {};
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<Source*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message != nullptr ? message : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (length > source->bytes.size() - source->offset) png_error(png, "unexpected end of data");
  std::memcpy(out, source->bytes.data() + source->offset, length);
  source->offset += length;
}

struct ReadStructDeleter {
  void operator()(png_struct* png) const { png_destroy_read_struct(&png, nullptr, nullptr); }
};
using ReadStruct = std::unique_ptr<png_struct, ReadStructDeleter>;

// The info structure belongs to its read structure, which must outlive it.
struct InfoDeleter {
  png_struct* png;
  void operator()(png_info* info) const { png_destroy_info_struct(png, &info); }
};
using Info = std::unique_ptr<png_info, InfoDeleter>;

struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int stored_channels = 0;  // as the rows hold them: a palette image has one index
  bool has_trns = false;
};

// Stage 1: signature and the chunks up to the first IDAT.
bool read_header(png_structp png, png_infop info, Header* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->bit_depth = png_get_bit_depth(png, info);
  header->color_type = png_get_color_type(png, info);
  header->stored_channels = png_get_channels(png, info);
  header->has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  return true;
}

// Stage 2: the transformations to 8- or 16-bit samples of 1 to 4 channels.
bool set_transforms(png_structp png, png_infop info, const Header* header, std::size_t* rowbytes, int* channels,
                    int* bit_depth) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (header->color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (header->color_type == PNG_COLOR_TYPE_GRAY && header->bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (header->has_trns) png_set_tRNS_to_alpha(png);
  if (header->bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  (void)png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *rowbytes = png_get_rowbytes(png, info);
  *channels = png_get_channels(png, info);
  *bit_depth = png_get_bit_depth(png, info);
  return true;
}

// Stage 3: all rows (every pass of an interlaced image), then the chunks
// after the image data, so a file cut short is never taken for whole.
bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

[[noreturn]] void fail(const Source& source) { throw ImageError(std::string("PNG: ") + source.message); }

// The allocation limit's message names no format.
ImageError named(const ImageError& e) {
  const std::string text = e.what();
  return text.starts_with("PNG: ") ? e : ImageError("PNG: " + text);
}

constexpr std::uint64_t kDeflateMostExpansion = 1032;

Image read(std::span<const std::uint8_t> bytes, const Limits& limits) {
  Source source{bytes};
  ReadStruct png(png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, on_error, on_warning));
  if (!png) throw ImageError("PNG: cannot create the decoder");
  Info info(png_create_info_struct(png.get()), InfoDeleter{png.get()});
  if (!info) throw ImageError("PNG: cannot create the decoder");
  png_set_read_fn(png.get(), &source, on_read);
  // Width and height are bounded by the allocation limit alone; ancillary
  // chunks are bounded in number and size (compressed text and profiles).
  png_set_user_limits(png.get(), PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_cache_max(png.get(), 1000);
  png_set_chunk_malloc_max(png.get(), 8u << 20);

  Header header;
  if (!read_header(png.get(), info.get(), &header)) fail(source);
  const int out_channels = (header.color_type & PNG_COLOR_MASK_COLOR ? 3 : 1) +
                           (header.color_type & PNG_COLOR_MASK_ALPHA || header.has_trns ? 1 : 0);
  const int out_depth = header.bit_depth == 16 ? 2 : 1;
  // Before libpng allocates its row buffers for these dimensions.
  check_header(limits, header.width, header.height, static_cast<std::uint64_t>(out_channels),
               static_cast<std::uint64_t>(out_depth));
  // Deflate expands at most 1032 times (258 bytes from a 2-bit match), so a
  // file cut short of the rows its header declares is refused before the
  // pixels are allocated and cleared.
  const std::uint64_t row_bits = std::uint64_t{header.width} * static_cast<std::uint64_t>(header.stored_channels) *
                                 static_cast<std::uint64_t>(header.bit_depth);
  const std::uint64_t least = std::uint64_t{header.height} * ((row_bits + 7) / 8);
  if (least / kDeflateMostExpansion > bytes.size()) {
    throw ImageError("PNG: the file (" + std::to_string(bytes.size()) + " bytes) is too short for the " +
                     std::to_string(header.width) + " x " + std::to_string(header.height) +
                     " image it declares, which needs at least " + std::to_string(least / kDeflateMostExpansion) +
                     " bytes of compressed rows");
  }

  std::size_t rowbytes = 0;
  int channels = 0;
  int bit_depth = 0;
  if (!set_transforms(png.get(), info.get(), &header, &rowbytes, &channels, &bit_depth)) fail(source);
  if (channels != out_channels || bit_depth != out_depth * 8 ||
      rowbytes != std::size_t{header.width} * static_cast<std::size_t>(channels * out_depth)) {
    throw ImageError("PNG: unexpected sample layout after conversion");
  }

  Image image;
  image.width = header.width;
  image.height = header.height;
  image.channels = static_cast<std::size_t>(channels);
  image.type = bit_depth == 16 ? SampleType::U16 : SampleType::U8;
  allocate(image);
  auto* base = image.type == SampleType::U16 ? reinterpret_cast<png_bytep>(image.u16.data()) : image.u8.data();
  std::vector<png_bytep> rows(image.height);
  for (std::size_t y = 0; y < image.height; ++y) rows[y] = base + y * rowbytes;
  if (!read_rows(png.get(), rows.data())) fail(source);
  return image;
}

}  // namespace

Image decode_png(std::span<const std::uint8_t> bytes, const Limits& limits) {
  try {
    return read(bytes, limits);
  } catch (const SizeRefused&) {
    throw;
  } catch (const ImageError& e) {
    throw named(e);
  }
}

}  // namespace tavrin::visual::image
