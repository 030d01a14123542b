// The library-backed decoders against the fixtures of testdata/make_library.py,
// whose pixel formulas are repeated here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {
namespace {

// Reads a whole fixture, looking below the current directory when TAVRIN_SOURCE_DIR is unset. A
// missing file throws a plain runtime_error, which the tests' ImageError handlers do not catch, so
// it fails the test and cannot pass for a refused picture.
std::vector<std::uint8_t> fixture(const std::string& name) {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  const std::string file = std::string(root != nullptr ? root : ".") + "/src/visual/image/testdata/" + name;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The factors differ for x, y and channel, so swapped axes or channels show up as wrong values.
// Pixel (3, 2), channel 2, is 120 + 160 + 200 + 7 = 487, which wraps to 231.
double rgb8(std::size_t x, std::size_t y, std::size_t c) { return double((40 * x + 80 * y + 100 * c + 7) % 256); }
double alpha8(std::size_t x, std::size_t y) { return double((60 * x + 30 * y + 15) % 256); }
double grey8(std::size_t x, std::size_t y) { return double((60 * x + 70 * y + 5) % 256); }
// Uses both bytes of a sample, so a swapped byte order or a cut to 8 bits is noticed: pixel (3,
// 2), channel 2, is 71301 - 65536 = 5765, or 0x1685.
double v16(std::size_t x, std::size_t y, std::size_t c) {
  return double((9000 * x + 17000 * y + 5000 * c + 301) % 65536);
}
// Sums of small multiples of 1/16, which half and float both hold exactly, so these fixtures need
// no tolerance. Pixel (3, 2), channel 3, is 0.75 + 1 + 0.375 + 0.0625 = 2.1875.
double f32(std::size_t x, std::size_t y, std::size_t c) {
  return double(x) * 0.25 + double(y) * 0.5 + double(c) * 0.125 + 0.0625;
}

// RGBA entries whose alphas include an opaque, a partial and a clear one. Fixtures with three
// channels never ask for the fourth value.
constexpr std::array<std::array<double, 4>, 4> kPalette{
    {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}, {255, 255, 255, 255}}};
// The index runs along diagonals: pixel (3, 2) takes entry 5 % 4 = 1, the half-transparent green.
double palette(std::size_t x, std::size_t y, std::size_t c) { return kPalette[(x + y) % 4][c]; }

// One flat colour per 8 x 8 block, the block size of JPEG's transform, which keeps the coding loss
// small enough for a tight tolerance.
constexpr std::array<std::array<double, 3>, 4> kQuadrants{
    {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {220, 220, 60}}};
// Only for 16 x 16 pictures, since larger coordinates would index past the four entries. Pixel (9,
// 3) gives 1, the top right block, and (3, 9) gives 2, the bottom left.
double quadrant(std::size_t x, std::size_t y, std::size_t c) { return kQuadrants[x / 8 + 2 * (y / 8)][c]; }
double quadrant_grey(std::size_t x, std::size_t y, std::size_t) {
  // Fixed-point luma: the weights add up to 65536, and 32768 rounds to nearest. The first quadrant
  // (200, 40, 40) gives 5789408 / 65536 = 88.3, so 88.
  return std::floor((quadrant(x, y, 0) * 19595 + quadrant(x, y, 1) * 38470 + quadrant(x, y, 2) * 7471 + 32768) / 65536);
}

using Pixel = std::function<double(std::size_t x, std::size_t y, std::size_t c)>;

// The fixtures of testdata/make_codecs.py: a ramp exact in half precision.
constexpr std::size_t kRampW = 37, kRampH = 41;
// The largest numerator is 36 + 2 * 40 + 8 * 3 = 140, well within the 11 significant bits of a
// half, so a lossless codec has to return the exact value.
double ramp(std::size_t x, std::size_t y, std::size_t c) { return double(x + 2 * y + 8 * c) / 64; }
double ramp_y(std::size_t x, std::size_t y, std::size_t) { return ramp(x, y, 0); }
// The factor 100 exceeds the 37 columns, so no two pixels share a value. The largest, 4036, is
// exact in a float.
double uint_y(std::size_t x, std::size_t y, std::size_t) { return double(x + 100 * y); }

// What each OpenEXR compression loses of the ramp (as oiiotool reads the same files).
double exr_loss(const std::string& codec) {
  // The prefix covers both b44 and b44a, as the next one covers dwaa and dwab.
  if (codec.starts_with("b44")) return 1.0 / 64;
  if (codec.starts_with("dwa")) return 0.007;
  // The remaining codecs have to reproduce the ramp exactly.
  return 0;
}

// One fixture and what decoding it must give. The pixel function is called once per sample with
// column, row and channel; tolerance is an absolute difference in the sample's own units, so 4
// means 4 of 255 for U8 but 0.007 is already much for F32.
struct Case {
  std::string file;
  std::size_t width, height, channels;
  SampleType type;
  Pixel pixel;
  double tolerance = 0;  // lossy codecs and rounding to half only
};

// Joins a colour formula and an alpha formula into one. colour_channels is also the index of the
// alpha channel: 1 for grey, 3 for RGB. The returned function holds copies of both formulas, so it
// may outlive the arguments.
Pixel with_alpha(const Pixel& colour, std::size_t colour_channels,
                 const std::function<double(std::size_t, std::size_t)>& alpha) {
  return
      [=](std::size_t x, std::size_t y, std::size_t c) { return c == colour_channels ? alpha(x, y) : colour(x, y, c); };
}

// `all` and the OpenEXR fixtures of every compression, scanline (half RGBA)
// and tiled (half RGB), and of the other layouts.
std::vector<Case> with_codecs(std::vector<Case> all) {
  // Ten codecs in two layouts, so twenty cases; the file names are built from the codec and must
  // match those in testdata.
  for (const std::string codec : {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"}) {
    all.push_back({"openexr_" + codec + ".exr", kRampW, kRampH, 4, SampleType::F32, ramp, exr_loss(codec)});
    all.push_back({"openexr_tiled_" + codec + ".exr", kRampW, kRampH, 3, SampleType::F32, ramp, exr_loss(codec)});
  }
  // Floats: PXR24 keeps 24 bits (enough for the ramp), DWA compresses them with loss too.
  for (const std::string codec : {"pxr24", "dwaa", "zip"}) {
    all.push_back({"openexr_float_" + codec + ".exr", kRampW, kRampH, 3, SampleType::F32, ramp, exr_loss(codec)});
  }
  // Entries without a last value keep the tolerance of 0.
  const std::vector<Case> more = {
      {"openexr_y_b44a.exr", kRampW, kRampH, 1, SampleType::F32, ramp_y, exr_loss("b44a")},
      // 32-bit unsigned samples become floats of the same value.
      {"openexr_uint_y.exr", kRampW, kRampH, 1, SampleType::F32, uint_y},
      {"openexr_tiled_uint_y.exr", kRampW, kRampH, 1, SampleType::F32, uint_y},
      // Multi-resolution tiles: the full-resolution level.
      {"openexr_mipmap.exr", kRampW, kRampH, 4, SampleType::F32, ramp, exr_loss("dwab")},
      {"openexr_ripmap.exr", kRampW, kRampH, 4, SampleType::F32, ramp, exr_loss("b44")},
      // Two parts: the first (DWAA RGBA) is read, not the uint one after it.
      {"openexr_multipart.exr", kRampW, kRampH, 4, SampleType::F32, ramp, exr_loss("dwaa")},
  };
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The table is built on the first call and then shared by the tests that loop over it. A fixture
// added here is therefore checked for its pixels and also cut short at many lengths.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = with_codecs({
      {"png_grey1.png", 4, 3, 1, SampleType::U8, [](auto x, auto y, auto) { return (x + y) % 2 ? 255.0 : 0.0; }},
      {"png_grey8.png", 4, 3, 1, SampleType::U8, [](auto x, auto y, auto) { return grey8(x, y); }},
      {"png_grey16.png", 4, 3, 1, SampleType::U16, v16},
      {"png_grey_alpha.png", 4, 3, 2, SampleType::U8,
       with_alpha([](auto x, auto y, auto) { return grey8(x, y); }, 1, alpha8)},
      {"png_rgb8.png", 4, 3, 3, SampleType::U8, rgb8},
      {"png_rgb16.png", 4, 3, 3, SampleType::U16, v16},
      {"png_rgba8.png", 4, 3, 4, SampleType::U8, with_alpha(rgb8, 3, alpha8)},
      {"png_palette_trns.png", 4, 3, 4, SampleType::U8, palette},
      {"png_interlaced.png", 19, 17, 3, SampleType::U8, rgb8},
      {"png_224.png", 224, 224, 3, SampleType::U8, rgb8},
      {"jpeg_grey.jpg", 16, 16, 1, SampleType::U8, quadrant_grey, 3},
      {"jpeg_rgb.jpg", 16, 16, 3, SampleType::U8, quadrant, 4},
      {"jpeg_progressive.jpg", 16, 16, 3, SampleType::U8, quadrant, 4},
      {"jpeg_extraneous.jpg", 16, 16, 3, SampleType::U8, quadrant, 4},
      {"jpeg_cmyk.jpg", 16, 16, 3, SampleType::U8, [](auto x, auto, auto c) { return x < 8 && c > 0 ? 0.0 : 255.0; },
       4},
      {"gif_trns.gif", 4, 3, 4, SampleType::U8,
       [](auto x, auto y, auto c) { return c == 3 ? ((x + y) % 4 == 2 ? 0.0 : 255.0) : palette(x, y, c); }},
      {"gif_interlaced.gif", 16, 16, 4, SampleType::U8,
       [](auto x, auto y, auto c) { return c == 3 ? 255.0 : palette(x, y, c); }},
      // The 4 x 3 frame at (2, 1) of an 8 x 6 screen; the rest is transparent.
      {"gif_frame.gif", 8, 6, 4, SampleType::U8,
       [](std::size_t x, std::size_t y, std::size_t c) {
         // The frame covers columns 2 to 5 and rows 1 to 3; outside it the colour has to be zero
         // as well as the alpha.
         if (x < 2 || x >= 6 || y < 1 || y >= 4) return 0.0;
         // The pattern counts from the frame's own corner: screen pixel (2, 1) is palette pixel
         // (0, 0).
         return c == 3 ? 255.0 : palette(x - 2, y - 1, c);
       }},
      {"webp_lossy.webp", 16, 16, 3, SampleType::U8,
       [](auto, auto, auto c) {
         // One flat colour over the whole picture, so the tolerance has to absorb only the codec's
         // colour conversion and rounding.
         return std::array{200.0, 100.0, 50.0}[c];
       },
       6},
      {"webp_lossy_alpha.webp", 16, 16, 4, SampleType::U8,
       [](auto, auto, auto c) {
         return std::array{200.0, 100.0, 50.0, 128.0}[c];
       },
       6},
      {"webp_lossless.webp", 4, 3, 3, SampleType::U8, rgb8},
      {"webp_lossless_alpha.webp", 4, 3, 4, SampleType::U8, with_alpha(rgb8, 3, alpha8)},
      {"tiff_rgb8.tif", 4, 3, 3, SampleType::U8, rgb8},
      {"tiff_lzw.tif", 4, 3, 3, SampleType::U8, rgb8},
      {"tiff_deflate.tif", 4, 3, 3, SampleType::U8, rgb8},
      {"tiff_packbits.tif", 4, 3, 3, SampleType::U8, rgb8},
      {"tiff_tiled.tif", 20, 18, 3, SampleType::U8, rgb8},
      {"tiff_grey8.tif", 4, 3, 1, SampleType::U8, [](auto x, auto y, auto) { return grey8(x, y); }},
      {"tiff_grey16.tif", 4, 3, 1, SampleType::U16, v16},
      {"tiff_rgb16.tif", 4, 3, 3, SampleType::U16, v16},
      {"tiff_rgba8.tif", 4, 3, 4, SampleType::U8, with_alpha(rgb8, 3, alpha8)},
      {"tiff_palette.tif", 4, 3, 3, SampleType::U8, palette},
      {"tiff_float32.tif", 4, 3, 1, SampleType::F32, f32},
      // 1-bit bilevel goes through libtiff's RGBA reader.
      {"tiff_bilevel.tif", 4, 3, 4, SampleType::U8,
       [](auto x, auto y, auto c) { return c == 3 || (x + y) % 2 ? 255.0 : 0.0; }},
      {"openexr_half_rgb.exr", 4, 3, 3, SampleType::F32, f32},
      {"openexr_float_rgba.exr", 4, 3, 4, SampleType::F32, f32},
      {"openexr_y.exr", 4, 3, 1, SampleType::F32, f32},
      {"openexr_offset_window.exr", 4, 3, 3, SampleType::F32, f32},
      {"openexr_tiled.exr", 4, 3, 3, SampleType::F32, f32},
      // Compressed, and four half channels (A B G R in the file) back in R G B A order.
      {"openexr_zip_half_rgba.exr", 4, 3, 4, SampleType::F32,
       [](auto x, auto y, auto c) { return (c == 3 ? alpha8(x, y) : rgb8(x, y, c)) / 255; }, 0.0003},
      {"tiff_float64_contig.tif", kRampW, kRampH, 3, SampleType::F32, ramp},
      {"tiff_float64_separate.tif", kRampW, kRampH, 3, SampleType::F32, ramp},
      {"tiff_float64_grey_tiled.tif", kRampW, kRampH, 1, SampleType::F32, ramp},
  });
  return all;
}

// Reads the sample at a flat index from the vector that the image's type selects. A double holds
// each of the three types exactly, so the comparison adds no rounding of its own.
double sample(const Image& image, std::size_t i) {
  switch (image.type) {
    case SampleType::U8: return image.u8[i];
    case SampleType::U16: return image.u16[i];
    case SampleType::F32: return double(image.f32[i]);
  }
  return 0;
}

// Counts what the vector really holds, which lets the test compare it with the declared dimensions
// before indexing.
std::size_t sample_count(const Image& image) {
  return image.type == SampleType::U8    ? image.u8.size()
         : image.type == SampleType::U16 ? image.u16.size()
                                         : image.f32.size();
}

// Decodes through decode(), so format recognition is tested along with the decoder.
TEST(LibraryDecoders, EveryFixtureDecodesToItsPixels) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.file);
    Image image;
    try {
      image = decode(fixture(c.file));
    } catch (const ImageError& e) {
      // Records the failure and goes on, so one broken decoder does not hide the results of the
      // others.
      ADD_FAILURE() << e.what();
      continue;
    }
    // These are ASSERTs because the loops below index by the expected dimensions; with a shorter
    // vector they would read past its end. A mismatch here ends the whole test, not just this
    // fixture.
    ASSERT_EQ(image.width, c.width);
    ASSERT_EQ(image.height, c.height);
    ASSERT_EQ(image.channels, c.channels);
    ASSERT_EQ(image.type, c.type);
    ASSERT_EQ(sample_count(image), c.width * c.height * c.channels);
    int wrong = 0;
    for (std::size_t y = 0; y < c.height; ++y) {
      for (std::size_t x = 0; x < c.width; ++x) {
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
          // Row-major and interleaved: in a 4 x 3 RGB image, pixel (1, 2) starts at sample (2 * 4
          // + 1) * 3 = 27.
          const double got = sample(image, (y * c.width + x) * c.channels + ch);
          const double want = c.pixel(x, y, ch);
          // wrong is raised only for samples outside the tolerance, and only the first five of a
          // fixture are printed, so a totally wrong picture does not flood the log.
          if (std::abs(got - want) > c.tolerance && wrong++ < 5) {
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << ch << ": " << got << " != " << want;
          }
        }
      }
    }
  }
}

// Whatever the cut, a prefix of a file is refused, or (for a format whose
// decoder stops after the first picture) gives the very same image.
// Nothing reaches standard error: the libraries' messages only become the error text.
TEST(LibraryDecoders, TruncatedFilesAreRefusedWithoutCrashing) {
  // Capturing starts before the first decode and ends after the last, so the check at the end
  // covers complete files as well as cut ones.
  testing::internal::CaptureStderr();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.file);
    const auto bytes = fixture(c.file);
    Image whole;
    try {
      whole = decode(bytes);
    } catch (const ImageError&) {
      continue;  // reported by EveryFixtureDecodesToItsPixels
    }
    // Files under 800 bytes are cut at every length. Longer ones are sampled: 100000 bytes give a
    // step of 250 and 400 prefixes.
    const std::size_t step = std::max<std::size_t>(1, bytes.size() / 400);
    // Starts with the empty input and stops before the full length.
    for (std::size_t n = 0; n < bytes.size(); n += step) {
      try {
        const Image part = decode(std::span(bytes).first(n));
        // All three sample vectors are compared, so a picture quietly filled up with grey or zeros
        // for its lost part counts as different.
        const bool same = part.width == whole.width && part.height == whole.height && part.channels == whole.channels &&
                          part.type == whole.type && part.u8 == whole.u8 && part.u16 == whole.u16 &&
                          part.f32 == whole.f32;
        EXPECT_TRUE(same) << "the first " << n << " of " << bytes.size() << " bytes gave a different image";
      } catch (const ImageError& e) {
        // A refusal has to say why. An exception of another type is not caught here and fails the
        // test.
        EXPECT_FALSE(std::string(e.what()).empty());
      }
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The oversized files must fail on their header's dimensions, before anything of
// that size is allocated.
TEST(LibraryDecoders, HostileFilesAreRefusedWithTheirCause) {
  // Pairs of a fixture and a piece of its expected error text. Some pieces are only the beginning,
  // like "GIF: ", where the rest of the message is left open.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"png_huge_header.png", "PNG: the image (100000 x 100000) would need more than the limit of 512 MiB"},
      {"png_bad_crc.png", "PNG: IDAT: CRC error"},
      {"jpeg_huge_header.jpg", "JPEG: the image (65500 x 65500)"},
      {"jpeg_huge_coefficients.jpg",
       "JPEG: the file (537 bytes) is too short for the 16000 x 11000 image it declares, whose first scan needs at "
       "least 1031250 bytes"},
      {"jpeg_many_scans.jpg", "JPEG: more than 1000 scans"},
      {"gif_frame_outside.gif", "GIF: "},
      {"webp_animated.webp", "WebP: animated"},
      {"tiff_huge_header.tif", "TIFF: the image (100000 x 100000)"},
      // Tiles and strips are checked before anything is allocated for them.
      {"tiff_tile_4g.tif", "TIFF: tiles of 65536 x 65536 would need more than the limit of 512 MiB"},
      {"tiff_tile_16g.tif", "TIFF: tiles of 65536 x 65536 would need more than the limit of 512 MiB"},
      {"tiff_tile_grid.tif",
       "TIFF: tiles of 8192 x 8192 decode 134217728 bytes for the 131200 of a 16 x 8200 image (at most 4 times as "
       "many, or 64 MiB)"},
      {"tiff_strip_short.tif", "TIFF: strip 0 has 64 bytes in the file, too few for the 48000000 it must decode to"},
      {"png_truncated_16384x8192.png",
       "PNG: the file (74 bytes) is too short for the 16384 x 8192 image it declares, which needs at least 520223 "
       "bytes of compressed rows"},
      {"openexr_huge_window.exr", "OpenEXR: the image (100000 x 100000)"},
      {"openexr_overflow_window.exr", "OpenEXR: invalid data window"},
      // Chunks yielding fewer bytes than their pixels, which the library would fill from its buffer.
      {"openexr_short_chunk.exr", "OpenEXR: chunk 1 holds 4 of its 24 bytes"},
      {"openexr_short_last_line.exr", "OpenEXR: chunk 41 holds 4 of its 148 bytes"},
      {"openexr_zips_short.exr", "OpenEXR: chunk 1 holds 140 of its 148 bytes"},
      {"openexr_rle_short.exr", "OpenEXR: chunk 1 holds 140 of its 148 bytes"},
      {"openexr_empty_tile.exr", "OpenEXR: chunk 1 holds 0 of its 1536 bytes"},
      {"openexr_piz_short.exr", "OpenEXR: chunk 1 has 1 bytes, too few for its 2918400"},
      {"openexr_huge_tiles.exr", "OpenEXR: tiles of 65536 x 65536 pixels would need more than the limit of 512 MiB"},
      {"openexr_many_chunks.exr", "OpenEXR: the chunk offset table would run past the end of the file"},
      {"openexr_huge_attribute.exr", "OpenEXR: the file ends inside the header"},
      {"openexr_deep.exr", "OpenEXR: deep images are not supported"},
      {"openexr_dwaa_bad_sizes.exr",
       "OpenEXR: Error reading pixel data from image file \"image\". Error uncompressing DWA data"},
  };
  for (const auto& [file, cause] : refused) {
    SCOPED_TRACE(file);
    try {
      (void)decode(fixture(file));
      // Reached only when decode did not throw. It is not fatal, so the rest of the table still
      // runs.
      ADD_FAILURE() << "decoded";
    } catch (const ImageError& e) {
      // The text is searched for, not compared whole, so words before or after it do not matter.
      EXPECT_NE(std::string(e.what()).find(cause), std::string::npos) << e.what();
    }
  }
  // With bytes enough for its first scan, the same frame fails on libjpeg's
  // coefficient buffers (1 GB) instead.
  auto padded = fixture("jpeg_huge_coefficients.jpg");
  // 2 MiB is more than the 1031250 bytes that the first scan was said to need, so the length check
  // now passes. The zero bytes are added after the file's own, and the header stays the same.
  padded.resize(2 << 20);
  try {
    (void)decode(padded);
    ADD_FAILURE() << "decoded";
  } catch (const ImageError& e) {
    // Compares the whole message, which also shows that the "JPEG: " prefix is put on only once.
    EXPECT_STREQ(e.what(), "JPEG: decoding would need more than the limit of 512 MiB");
  }
}

// Every decoder refuses from its header a size outside the caller's limits,
// naming it, and decodes at the limits themselves.
TEST(LibraryDecoders, SizesOutsideTheLimitsAreRefusedFromTheHeader) {
  // The list covers each of the twelve formats, with extra files where a format has several
  // decoding paths, such as an icon holding a PNG or a DIB.
  for (const char* file :
       {"png_rgb8.png", "ico_png.ico", "jpeg_progressive.jpg", "gif_frame.gif", "webp_lossless.webp", "tiff_tiled.tif",
        "tiff_bilevel.tif", "tiff_palette.tif", "openexr_tiled.exr", "bmp_rle8.bmp", "ico_bmp24.ico", "pnm_p6.ppm",
        "farbfeld_2x2.ff", "hdr_rle.hdr", "dds_dxt1.dds"}) {
    SCOPED_TRACE(file);
    const auto bytes = fixture(file);
    // Decoded without limits first, to learn the true size that the limits below are built around.
    const Image whole = decode(bytes);
    const std::uint64_t w = whole.width, h = whole.height;
    // Each set breaks exactly one limit by one. For the 4 x 3 PNG they are at most 11 pixels, a
    // width of 5, and a height of 2.
    const std::vector<Limits> refusing = {
        {w * h - 1, std::nullopt, std::nullopt}, {UINT64_MAX, w + 1, std::nullopt}, {UINT64_MAX, std::nullopt, h - 1}};
    for (const Limits& limits : refusing) {
      try {
        (void)decode(bytes, limits);
        ADD_FAILURE() << "decoded";
      } catch (const SizeRefused& e) {
        // The exception carries the picture's own size, not the limit that it broke.
        EXPECT_EQ(e.width, w);
        EXPECT_EQ(e.height, h);
      }
    }
    // The limits are inclusive: a picture with exactly max_pixels pixels and the requested width
    // and height is decoded, and its samples are unchanged.
    EXPECT_EQ(decode(bytes, {w * h, w, h}).u8, whole.u8);
  }
  // A 35-byte GIF whose screen is 16384 x 8192 (512 MiB as RGBA, within the
  // image limit) is refused before the screen is allocated.
  try {
    (void)decode(fixture("gif_screen_16384x8192.gif"), {44739242, std::nullopt, std::nullopt});
    ADD_FAILURE() << "decoded";
  } catch (const SizeRefused& e) {
    // The screen's 134217728 pixels are above the 44739242 allowed here. The size reported is that
    // of the screen, which is also the size the decoded image would have.
    EXPECT_EQ(e.width, 16384u);
    EXPECT_EQ(e.height, 8192u);
  }
}

}  // namespace
}  // namespace tavrin::visual::image
