// TIFF through libtiff over the bytes in memory. Common layouts (8/16-bit
// integer or 32/64-bit float grey, RGB with or without alpha, 8-bit palette,
// in strips or tiles, chunky or planar) are read sample for sample, doubles
// narrowed to floats; anything else that libtiff's RGBA reader understands
// comes back as 8-bit RGBA.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

struct Stream {
  std::span<const std::uint8_t> bytes;
  std::uint64_t offset = 0;
  std::string error{};  // the first error libtiff reported
};

tmsize_t on_read(thandle_t handle, void* out, tmsize_t size) {
  auto* s = static_cast<Stream*>(handle);
  if (size <= 0 || s->offset >= s->bytes.size()) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(size), static_cast<std::size_t>(s->bytes.size() - s->offset));
  std::memcpy(out, s->bytes.data() + s->offset, n);
  s->offset += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t on_write(thandle_t, void*, tmsize_t) { return 0; }

toff_t on_seek(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<Stream*>(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->offset;
  else if (whence == SEEK_END) base = s->bytes.size();
  else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
  // Offsets arrive unsigned; a sum that wraps is a seek before the start.
  const std::uint64_t target = base + offset;
  if (target < base && whence != SEEK_SET) return static_cast<toff_t>(-1);
  s->offset = target;
  return target;
}

int on_close(thandle_t) { return 0; }
toff_t on_size(thandle_t handle) { return static_cast<Stream*>(handle)->bytes.size(); }
int on_map(thandle_t, void**, toff_t*) { return 0; }
void on_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* s = static_cast<Stream*>(user);
  if (s->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    s->error = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : std::string(text);
  }
  return 1;  // handled: the process-wide handler prints nothing
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsDeleter {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffDeleter {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using Tiff = std::unique_ptr<TIFF, TiffDeleter>;

void silence_process_wide_handlers() {
  // Messages raised before a handle exists go to these.
  static const bool once = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)once;
}

[[noreturn]] void fail(const Stream& s, const std::string& fallback) {
  throw ImageError("TIFF: " + (s.error.empty() ? fallback : s.error));
}

struct Layout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG;
  bool associated_alpha = false;
  bool odd_extra_samples = false;  // anything but one alpha channel after grey or colour
};

// Whether the samples can be read as they are (then converted in place).
bool direct(const Layout& l) {
  if (l.odd_extra_samples) return false;
  const bool integer = l.format == SAMPLEFORMAT_UINT && (l.bits == 8 || l.bits == 16);
  const bool floating = l.format == SAMPLEFORMAT_IEEEFP && (l.bits == 32 || l.bits == 64);
  switch (l.photometric) {
    case PHOTOMETRIC_MINISBLACK: return (integer || floating) && l.samples <= 2;
    case PHOTOMETRIC_MINISWHITE: return integer && l.samples <= 2;
    case PHOTOMETRIC_RGB: return (integer || floating) && (l.samples == 3 || l.samples == 4);
    case PHOTOMETRIC_PALETTE: return l.format == SAMPLEFORMAT_UINT && l.bits == 8 && l.samples == 1;
    default: return false;
  }
}

// Hands the rows of plane `plane` (every sample when chunky), strip by strip or
// tile by tile, to put(y, x, bytes, pixels), each pixel `pixel_bytes` long.
template <typename Put>
void read_pieces(TIFF* tif, const Stream& s, const Layout& l, std::size_t pixel_bytes, std::uint16_t plane, Put put) {
  const std::size_t row_bytes = std::size_t{l.width} * pixel_bytes;
  if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != row_bytes) throw ImageError("TIFF: unexpected row size");
  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 ||
        th == 0) {
      fail(s, "missing tile size");
    }
    const std::size_t tile_row = std::size_t{tw} * pixel_bytes;
    if (static_cast<std::uint64_t>(TIFFTileSize64(tif)) != tile_row * th)
      throw ImageError("TIFF: unexpected tile size");
    std::vector<std::uint8_t> tile(tile_row * th);
    for (std::uint32_t y0 = 0; y0 < l.height; y0 += th) {
      for (std::uint32_t x0 = 0; x0 < l.width; x0 += tw) {
        const std::uint32_t index = TIFFComputeTile(tif, x0, y0, 0, plane);
        if (TIFFReadEncodedTile(tif, index, tile.data(), static_cast<tmsize_t>(tile.size())) !=
            static_cast<tmsize_t>(tile.size())) {
          fail(s, "cannot read tile " + std::to_string(index));
        }
        const std::size_t rows = std::min<std::size_t>(th, l.height - y0);
        const std::size_t pixels = std::min<std::size_t>(tw, l.width - x0);
        for (std::size_t r = 0; r < rows; ++r) put(y0 + r, std::size_t{x0}, tile.data() + r * tile_row, pixels);
      }
    }
    return;
  }
  std::uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, l.height);
  std::vector<std::uint8_t> strip_data(rows_per_strip * row_bytes);
  for (std::uint32_t y0 = 0; y0 < l.height; y0 += rows_per_strip) {
    const std::uint32_t strip = TIFFComputeStrip(tif, y0, plane);
    const std::size_t rows = std::min<std::size_t>(rows_per_strip, l.height - y0);
    if (TIFFReadEncodedStrip(tif, strip, strip_data.data(), static_cast<tmsize_t>(rows * row_bytes)) !=
        static_cast<tmsize_t>(rows * row_bytes)) {
      fail(s, "cannot read strip " + std::to_string(strip));
    }
    for (std::size_t r = 0; r < rows; ++r)
      put(y0 + r, std::size_t{0}, strip_data.data() + r * row_bytes, std::size_t{l.width});
  }
}

// Copies chunky strips or tiles of `pixel_bytes`-byte pixels into `out` (width x height, dense rows).
void read_pixels(TIFF* tif, const Stream& s, const Layout& l, std::size_t pixel_bytes, std::uint8_t* out) {
  const std::size_t row_bytes = std::size_t{l.width} * pixel_bytes;
  if (TIFFIsTiled(tif)) {
    read_pieces(tif, s, l, pixel_bytes, 0,
                [&](std::size_t y, std::size_t x, const std::uint8_t* data, std::size_t pixels) {
                  std::memcpy(out + y * row_bytes + x * pixel_bytes, data, pixels * pixel_bytes);
                });
    return;
  }
  // Strips straight into place, without a second copy of the image.
  if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != row_bytes) throw ImageError("TIFF: unexpected row size");
  std::uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, l.height);
  for (std::uint32_t y0 = 0; y0 < l.height; y0 += rows_per_strip) {
    const std::uint32_t strip = TIFFComputeStrip(tif, y0, 0);
    const std::size_t bytes = std::min<std::size_t>(rows_per_strip, l.height - y0) * row_bytes;
    if (TIFFReadEncodedStrip(tif, strip, out + std::size_t{y0} * row_bytes, static_cast<tmsize_t>(bytes)) !=
        static_cast<tmsize_t>(bytes)) {
      fail(s, "cannot read strip " + std::to_string(strip));
    }
  }
}

template <typename T>
void invert(std::vector<T>& samples, std::size_t channels, T max) {
  // Only the grey channel; an alpha channel keeps its sense.
  for (std::size_t i = 0; i < samples.size(); i += channels) samples[i] = static_cast<T>(max - samples[i]);
}

// Premultiplied (associated) alpha back to straight colour, as imaging tools read it.
template <typename T, typename Wide>
void unpremultiply(std::vector<T>& samples, std::size_t channels, Wide max) {
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    const Wide a = samples[i + channels - 1];
    for (std::size_t c = 0; c + 1 < channels; ++c) {
      if (a == 0) samples[i + c] = 0;
      else if (a != max)
        samples[i + c] = static_cast<T>(std::min<Wide>(max, static_cast<Wide>(samples[i + c]) * max / a));
    }
  }
}

Image read_direct(TIFF* tif, const Stream& s, const Layout& l) {
  Image image;
  image.width = l.width;
  image.height = l.height;
  const bool palette = l.photometric == PHOTOMETRIC_PALETTE;
  image.channels = palette ? 3 : l.samples;
  image.type = l.bits == 8 ? SampleType::U8 : l.bits == 16 ? SampleType::U16 : SampleType::F32;
  const std::size_t sample_bytes = l.bits / 8u;

  if (palette) {
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) fail(s, "palette image without a colour map");
    std::vector<std::uint8_t> indices(std::size_t{l.width} * l.height);
    read_pixels(tif, s, l, 1, indices.data());
    allocate(image);
    // The map holds 2^8 entries of 16 bits; the high byte is the 8-bit colour.
    for (std::size_t i = 0; i < indices.size(); ++i) {
      const std::uint8_t k = indices[i];
      image.u8[3 * i] = static_cast<std::uint8_t>(red[k] >> 8);
      image.u8[3 * i + 1] = static_cast<std::uint8_t>(green[k] >> 8);
      image.u8[3 * i + 2] = static_cast<std::uint8_t>(blue[k] >> 8);
    }
    return image;
  }

  allocate(image);
  std::uint8_t* out = image.type == SampleType::U8    ? image.u8.data()
                      : image.type == SampleType::U16 ? reinterpret_cast<std::uint8_t*>(image.u16.data())
                                                      : reinterpret_cast<std::uint8_t*>(image.f32.data());
  const bool wide = l.bits == 64;  // doubles, narrowed to floats
  const bool separate = l.planar == PLANARCONFIG_SEPARATE && image.channels > 1;
  if (!wide && !separate) {
    read_pixels(tif, s, l, image.channels * sample_bytes, out);
  } else {
    // Sample by sample, from each plane in turn or from interleaved pixels.
    const std::size_t per_pixel = separate ? 1 : image.channels;
    for (std::uint16_t plane = 0; plane < (separate ? l.samples : std::uint16_t{1}); ++plane) {
      read_pieces(tif, s, l, per_pixel * sample_bytes, plane,
                  [&](std::size_t y, std::size_t x, const std::uint8_t* data, std::size_t pixels) {
                    const std::size_t first = (y * l.width + x) * image.channels + plane;
                    for (std::size_t i = 0; i < pixels * per_pixel; ++i) {
                      const std::size_t at = separate ? first + i * image.channels : first + i;
                      if (wide) {
                        double v = 0;
                        std::memcpy(&v, data + 8 * i, 8);
                        image.f32[at] = static_cast<float>(v);
                      } else {
                        std::memcpy(out + at * sample_bytes, data + i * sample_bytes, sample_bytes);
                      }
                    }
                  });
    }
  }
  if (l.photometric == PHOTOMETRIC_MINISWHITE) {
    if (image.type == SampleType::U8) invert<std::uint8_t>(image.u8, image.channels, 255);
    else invert<std::uint16_t>(image.u16, image.channels, 65535);
  }
  if (l.associated_alpha) {
    if (image.type == SampleType::U8) unpremultiply<std::uint8_t, unsigned>(image.u8, image.channels, 255u);
    else if (image.type == SampleType::U16) unpremultiply<std::uint16_t, unsigned>(image.u16, image.channels, 65535u);
    else unpremultiply<float, float>(image.f32, image.channels, 1.0f);
  }
  return image;
}

Image read_rgba(TIFF* tif, const Stream& s, const Layout& l) {
  char reason[1024] = {};
  if (!TIFFRGBAImageOK(tif, reason)) throw ImageError(std::string("TIFF: ") + reason);
  Image image;
  image.width = l.width;
  image.height = l.height;
  image.channels = 4;
  image.type = SampleType::U8;
  allocate(image);
  // libtiff packs a pixel as the word A << 24 | B << 16 | G << 8 | R, which
  // in memory on a little-endian machine is R, G, B, A: read in place.
  static_assert(std::endian::native == std::endian::little);
  if (!TIFFReadRGBAImageOriented(tif, l.width, l.height, reinterpret_cast<std::uint32_t*>(image.u8.data()),
                                 ORIENTATION_TOPLEFT, 1)) {
    fail(s, "cannot read the image");
  }
  return image;
}

// The most bytes that `stored` bytes of a strip or tile decode to, for the
// codecs that bound it: deflate 1032 times (258 bytes from a 2-bit match),
// LZW 4096 bytes from a code of at least 9 bits, PackBits 128 from 2 bytes.
std::optional<std::uint64_t> most_decoded(std::uint16_t compression, std::uint64_t stored) {
  switch (compression) {
    case COMPRESSION_NONE: return stored;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032 * stored;
    case COMPRESSION_LZW: return 4096 * stored;
    case COMPRESSION_PACKBITS: return 64 * stored;
    default: return std::nullopt;
  }
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// Strips and tiles, before anything is allocated for them or for the image: a
// tile within the image limit, a grid of tiles that decodes little more than
// the image (or 64 MiB), and, where the codec bounds it, each piece's bytes in
// the file enough for what it must decode to.
void check_pieces(TIFF* tif, const Stream& s, const Layout& l) {
  const bool tiled = TIFFIsTiled(tif);
  const char* kind = tiled ? "tile" : "strip";
  const std::uint64_t piece = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (piece == 0 || count == 0) fail(s, std::string("invalid ") + kind + " layout");
  std::uint32_t tw = 0, th = 0;
  if (tiled && (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th)))
    fail(s, "missing tile size");
  const std::string piece_name = tiled ? "tiles of " + std::to_string(tw) + " x " + std::to_string(th)
                                       : std::string("strips");
  if (piece > kMaxImageBytes) {
    throw ImageError("TIFF: " + piece_name + " would need more than the limit of " +
                     std::to_string(kMaxImageBytes >> 20) + " MiB");
  }
  if (tiled) {
    const std::uint16_t planes = l.planar == PLANARCONFIG_SEPARATE ? l.samples : 1;
    const std::uint64_t image_bytes = saturating_product(saturating_product(TIFFScanlineSize64(tif), l.height), planes);
    const std::uint64_t grid = saturating_product(count, piece);
    constexpr std::uint64_t kSmallGrid = 64ull << 20;
    if (grid > std::max(saturating_product(4, image_bytes), kSmallGrid)) {
      throw ImageError("TIFF: " + piece_name + " decode " + std::to_string(grid) + " bytes for the " +
                       std::to_string(image_bytes) + " of a " + std::to_string(l.width) + " x " +
                       std::to_string(l.height) + " image (at most 4 times as many, or 64 MiB)");
    }
  }
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!most_decoded(compression, 0)) return;
  std::uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, l.height);
  const std::uint32_t strips_per_plane = (l.height - 1) / rows_per_strip + 1;
  const std::uint64_t size = s.bytes.size();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t offset = TIFFGetStrileOffset(tif, i);
    const std::uint64_t stored = offset < size ? std::min(TIFFGetStrileByteCount(tif, i), size - offset) : 0;
    // A tile decodes whole; the last strip of a plane may be short.
    std::uint64_t need = piece;
    if (!tiled && i % strips_per_plane == strips_per_plane - 1)
      need = TIFFVStripSize64(tif, l.height - (strips_per_plane - 1) * rows_per_strip);
    if (need > *most_decoded(compression, stored)) {
      throw ImageError("TIFF: " + std::string(kind) + " " + std::to_string(i) + " has " + std::to_string(stored) +
                       " bytes in the file, too few for the " + std::to_string(need) + " it must decode to");
    }
  }
}

// The allocation limit's message names no format.
ImageError named(const ImageError& e) {
  const std::string text = e.what();
  return text.starts_with("TIFF: ") ? e : ImageError("TIFF: " + text);
}

Image read(std::span<const std::uint8_t> bytes, const Limits& limits) {
  silence_process_wide_handlers();
  Stream stream{bytes};
  std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
  if (!options) throw ImageError("TIFF: cannot create the decoder");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxImageBytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &stream);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &stream);
  // "m": no memory mapping, every read goes through on_read.
  Tiff tif(TIFFClientOpenExt("image", "rm", &stream, on_read, on_write, on_seek, on_close, on_size, on_map, on_unmap,
                             options.get()));
  if (!tif) fail(stream, "not a readable TIFF file");

  Layout l;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &l.width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &l.height)) {
    fail(stream, "missing image dimensions");
  }
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &l.format);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &l.planar);
  if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &l.photometric)) l.photometric = 0xffff;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  const bool has_alpha = l.samples == 2 || l.samples == 4;
  l.odd_extra_samples = has_alpha && extra_count != 1;
  l.associated_alpha = has_alpha && extra_count == 1 && extra != nullptr && extra[0] == EXTRASAMPLE_ASSOCALPHA;

  // As each reader allocates: a palette becomes RGB, doubles count at their own
  // size (a single strip of them is read whole), the fallback gives 8-bit RGBA.
  const bool as_is = direct(l);
  check_header(limits, l.width, l.height, as_is ? (l.photometric == PHOTOMETRIC_PALETTE ? 3u : l.samples) : 4u,
               as_is ? l.bits / 8u : 1u);
  check_pieces(tif.get(), stream, l);
  return as_is ? read_direct(tif.get(), stream, l) : read_rgba(tif.get(), stream, l);
}

}  // namespace

Image decode_tiff(std::span<const std::uint8_t> bytes, const Limits& limits) {
  try {
    return read(bytes, limits);
  } catch (const SizeRefused&) {
    throw;
  } catch (const ImageError& e) {
    throw named(e);
  }
}

}  // namespace tavrin::visual::image
