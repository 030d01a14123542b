// BMP, ICO, PNM, farbfeld, Radiance HDR and DDS: every fixture of testdata/make_own.py decodes
// to its known pixels, and broken, truncated or oversized files end in an ImageError.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {
namespace {

// Looks the file up under TAVRIN_SOURCE_DIR, or under the working directory when that variable is
// unset. A file that cannot be opened is a non-fatal failure, so the caller carries on with an
// empty vector. In the truncation test that means a loop over zero prefixes, and this expectation
// is what reports the missing fixture.
std::vector<std::uint8_t> read_fixture(const std::string& name) {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  const auto path = std::filesystem::path(root != nullptr ? root : ".") / "src/visual/image/testdata" / name;
  // Binary mode keeps a platform from translating line breaks, which would alter the fixture's
  // bytes.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Pixels = std::vector<std::vector<double>>;

// Joins the pixels in order, so {{255, 0, 0}, {0, 255, 0}} becomes six values in a row. Pixel
// lengths are not compared here; a forgotten component surfaces as a mismatch with the decoded
// samples.
std::vector<double> flat(const Pixels& pixels) {
  std::vector<double> out;
  for (const auto& p : pixels) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Rows of characters, each standing for one pixel of `key`.
std::vector<double> paint(const std::vector<std::string>& rows, const std::map<char, std::vector<double>>& key) {
  // Rows run top to bottom and characters left to right, the order in which the decoded samples
  // are compared. Two rows of ten characters with three-value colours give 60 numbers.
  Pixels pixels;
  for (const auto& row : rows) {
    // at() throws std::out_of_range for a character without an entry, so a typo in a row cannot
    // pass as a missing pixel.
    for (const char c : row) pixels.push_back(key.at(c));
  }
  return flat(pixels);
}

// Widens the samples to double so that one table can describe 8-bit, 16-bit and float images.
// Double represents values of these widths exactly, which is why the tests can compare with plain
// equality. Only the vector named by image.type is read.
std::vector<double> samples(const Image& image) {
  switch (image.type) {
    case SampleType::U8: return {image.u8.begin(), image.u8.end()};
    case SampleType::U16: return {image.u16.begin(), image.u16.end()};
    case SampleType::F32: return {image.f32.begin(), image.f32.end()};
  }
  // Reached only if type holds none of the three enumerators; the empty result then differs from
  // the fixture's non-empty pixel list.
  return {};
}

// Red green blue / white black yellow, and the same with alpha.
const std::vector<double> kPicture = flat(
    {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {255, 255, 0}});
// Blue has alpha 0 and yellow alpha 1, yet their colours stay at full strength. A decoder that
// premultiplied, or cleared the colour of transparent pixels, would fail against this list.
const std::vector<double> kPictureAlpha = flat(
    {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}, {255, 255, 255, 64}, {0, 0, 0, 255}, {255, 255, 0, 1}});

// One expected decoding. The pixels list must hold width × height × channels values, interleaved
// by pixel with the top row first, in the range of the sample type: a 3 × 2 image with 3 channels
// needs 18.
struct Good {
  const char* file;
  std::size_t width, height, channels;
  SampleType type;
  std::vector<double> pixels;
};

// Serves both the exact comparison and the truncation test, so a fixture added here is also tried
// at each shorter length.
const std::vector<Good>& good_fixtures() {
  using enum SampleType;
  const std::map<char, std::vector<double>> rgb{
      {'R', {255, 0, 0}}, {'G', {0, 255, 0}}, {'B', {0, 0, 255}}, {'K', {0, 0, 0}}};
  // L and D lie one and two thirds of the way from white to black: (2 × 255 + 0) / 3 = 170 and
  // (255 + 2 × 0) / 3 = 85. The h is halfway between black and red, 127.5 rounded up to 128, and t
  // has alpha 0 as well as black colour.
  const std::map<char, std::vector<double>> dxt1{{'W', {255, 255, 255, 255}}, {'K', {0, 0, 0, 255}},
                                                 {'L', {170, 170, 170, 255}}, {'D', {85, 85, 85, 255}},
                                                 {'R', {255, 0, 0, 255}},     {'h', {128, 0, 0, 255}},
                                                 {'t', {0, 0, 0, 0}}};
  // Built once, on the first call, and then shared by reference. The colour maps above are set up
  // on each call but read only during that first initialisation, as paint copies the values out of
  // them.
  static const std::vector<Good> cases = {
      {"bmp_1.bmp", 10, 2, 3, U8, paint({"baaaaaaaab", "abbaabbaab"}, {{'a', {10, 20, 30}}, {'b', {200, 150, 100}}})},
      {"bmp_4.bmp", 3, 2, 3, U8, kPicture},
      {"bmp_8.bmp", 3, 2, 3, U8, kPicture},
      {"bmp_8_topdown.bmp", 3, 2, 3, U8, kPicture},
      {"bmp_os2_8.bmp", 3, 2, 3, U8, kPicture},
      {"bmp_16_555.bmp", 3, 2, 3, U8, kPicture},
      {"bmp_16_565.bmp", 3, 2, 3, U8, kPicture},
      {"bmp_24.bmp", 3, 2, 3, U8, kPicture},
      {"bmp_24_topdown.bmp", 3, 2, 3, U8, kPicture},
      {"bmp_32.bmp", 3, 2, 3, U8, kPicture},
      {"bmp_32_bitfields.bmp", 3, 2, 3, U8, kPicture},
      {"bmp_32_alpha_v5.bmp", 3, 2, 4, U8, kPictureAlpha},
      // Pixels the RLE data skips stay black.
      {"bmp_rle8.bmp", 5, 3, 3, U8, paint({"KKKKG", "BGRKK", "RRGBR"}, rgb)},
      {"bmp_rle4.bmp", 4, 2, 3, U8, paint({"BRGK", "RGRG"}, rgb)},
      // The AND mask hides green and yellow.
      {"ico_bmp24.ico", 3, 2, 4, U8,
       flat({{255, 0, 0, 255},
             {0, 255, 0, 0},
             {0, 0, 255, 255},
             {255, 255, 255, 255},
             {0, 0, 0, 255},
             {255, 255, 0, 0}})},
      {"ico_bmp32.ico", 3, 2, 4, U8, kPictureAlpha},
      {"ico_png.ico", 2, 2, 4, U8, flat({{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}, {10, 20, 30, 40}})},
      // Of entries of one size the deepest wins (32 over 8 and 4 bits), then the first;
      // a PNG entry counts by its IHDR, not the directory's depth of 0.
      {"ico_depths.ico", 3, 2, 4, U8, kPictureAlpha},
      {"ico_png_depth.ico", 2, 2, 4, U8, flat({{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}, {10, 20, 30, 40}})},
      {"pnm_p1.pbm", 4, 2, 1, U8, {0, 255, 0, 255, 255, 0, 0, 255}},
      {"pnm_p2.pgm", 3, 2, 1, U8, {0, 255, 119, 17, 136, 238}},
      {"pnm_p3.ppm", 3, 2, 3, U8, kPicture},
      {"pnm_p4.pbm", 10, 2, 1, U8, {0,   255, 255, 255, 255, 255, 255, 255, 255, 0,
                                    255, 0,   0,   255, 255, 0,   0,   255, 255, 0}},
      {"pnm_p5.pgm", 3, 2, 1, U8, {0, 100, 255, 7, 128, 200}},
      {"pnm_p5_16.pgm", 2, 2, 1, U16, {0, 1, 0x1234, 65535}},
      {"pnm_p6.ppm", 3, 2, 3, U8, kPicture},
      {"pnm_p6_1000.ppm", 2, 1, 3, U16, {0, 65535, 32768, 66, 65469, 16384}},
      {"pnm_p7_rgba.pam", 3, 2, 4, U8, kPictureAlpha},
      {"pnm_p7_gray16.pam", 2, 1, 1, U16, {258, 65000}},
      {"pnm_p7_ga.pam", 2, 1, 2, U8, {0, 255, 170, 85}},
      {"farbfeld_2x2.ff", 2, 2, 4, U16, {0, 1, 0x1234, 65535, 65535, 0, 0, 32768, 1, 2, 3, 4, 65535, 65535, 65535, 0}},
      // Mantissa × 2^(exponent − 136); exponent 0 is black.
      {"hdr_flat.hdr", 3, 2, 3, F32, {128, 64, 32, 1.9921875, 0, 0, 0, 0, 0, 0.5, 0.5, 0.5, 3200, 1600, 800, 0, 0, 0}},
      {"hdr_flip.hdr", 3, 2, 3, F32, {128, 64, 32, 1.9921875, 0, 0, 0, 0, 0, 0.5, 0.5, 0.5, 3200, 1600, 800, 0, 0, 0}},
      {"hdr_oldrle.hdr", 4, 1, 3, F32, {8, 16, 24, 8, 16, 24, 8, 16, 24, 8, 8, 8}},
      {"hdr_rle.hdr", 8, 2, 3, F32,
       flat({{0, 255, 1},
             {10, 255, 1},
             {20, 255, 1},
             {30, 255, 1},
             {40, 255, 2},
             {50, 255, 3},
             {60, 255, 4},
             {70, 255, 5},
             {14, 2, 0},
             {14, 4, 0},
             {14, 6, 0},
             {14, 8, 0},
             {14, 10, 0},
             {14, 12, 0},
             {14, 14, 0},
             {14, 16, 0}})},
      {"dds_rgb24.dds", 3, 2, 3, U8, kPicture},
      {"dds_rgb565.dds", 3, 2, 3, U8, kPicture},
      {"dds_rgba32.dds", 3, 2, 4, U8, kPictureAlpha},
      {"dds_dx10_bgra.dds", 3, 2, 4, U8, kPictureAlpha},
      {"dds_lum8.dds", 3, 1, 3, U8, {0, 0, 0, 77, 77, 77, 255, 255, 255}},
      {"dds_lum8a8.dds", 2, 1, 4, U8, {10, 10, 10, 200, 250, 250, 250, 0}},
      {"dds_lum32.dds", 3, 1, 3, U8, {0, 0, 0, 128, 128, 128, 255, 255, 255}},
      // Four colours in the first block; three and a transparent texel in the second (c0 <= c1).
      {"dds_dxt1.dds", 8, 4, 4, U8, paint({"WKLDKRht", "WKLDthRK", "WKLDRRRR", "WKLDKKKK"}, dxt1)},
      // DXT3 interpolates four colours even when c0 < c1; alpha is texel index × 17.
      {"dds_dxt3.dds", 4, 4, 4, U8,
       flat({{0, 0, 255, 0},
             {255, 0, 0, 17},
             {85, 0, 170, 34},
             {170, 0, 85, 51},
             {0, 0, 255, 68},
             {255, 0, 0, 85},
             {85, 0, 170, 102},
             {170, 0, 85, 119},
             {0, 0, 255, 136},
             {255, 0, 0, 153},
             {85, 0, 170, 170},
             {170, 0, 85, 187},
             {0, 0, 255, 204},
             {255, 0, 0, 221},
             {85, 0, 170, 238},
             {170, 0, 85, 255}})},
      // 2 × 2 blocks cut to 5 × 5: eight alpha levels, six levels with 0 and 255, solid blocks.
      {"dds_dxt5_5x5.dds", 5, 5, 4, U8,
       flat(
           {{255, 255, 255, 255}, {255, 255, 255, 0},   {255, 255, 255, 219}, {255, 255, 255, 182}, {255, 0, 0, 0},
            {255, 255, 255, 146}, {255, 255, 255, 109}, {255, 255, 255, 73},  {255, 255, 255, 36},  {255, 0, 0, 153},
            {255, 255, 255, 255}, {255, 255, 255, 0},   {255, 255, 255, 219}, {255, 255, 255, 182}, {255, 0, 0, 0},
            {255, 255, 255, 146}, {255, 255, 255, 109}, {255, 255, 255, 73},  {255, 255, 255, 36},  {255, 0, 0, 153},
            {0, 255, 0, 200},     {0, 255, 0, 200},     {0, 255, 0, 200},     {0, 255, 0, 200},     {0, 0, 255, 200}})},
  };
  return cases;
}

TEST(OwnDecoders, FixturesDecodeToTheirPixels) {
  for (const Good& c : good_fixtures()) {
    // Adds the file name to each failure below, which would otherwise point at the same source
    // line for the whole table.
    SCOPED_TRACE(c.file);
    const auto bytes = read_fixture(c.file);
    // The try block sits inside the loop, so a fixture refused with an ImageError is recorded and
    // the next ones still run. An exception of another type leaves the loop and fails the test.
    try {
      const Image image = decode(bytes);
      EXPECT_EQ(image.width, c.width);
      EXPECT_EQ(image.height, c.height);
      EXPECT_EQ(image.channels, c.channels);
      EXPECT_EQ(image.type, c.type);
      // Exact equality without a tolerance, which also covers the number of samples. The float
      // fixtures satisfy it because their expected values, such as 1.9921875 = 255 / 128, are
      // exact in binary.
      EXPECT_EQ(samples(image), c.pixels);
    } catch (const ImageError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// One file that must be refused. The message is matched from its first character but may stop
// early, as the entries ending in "more than the limit" do by leaving out the amount.
struct Bad {
  const char* file;
  const char* message;  // the error starts with the format's name and holds this
};

TEST(OwnDecoders, BrokenFilesAreRefusedWithTheirFault) {
  // The PNM entries stop at different stages of decode_pnm. The maximum value fails in
  // Reader::number, the PAM depth in read_pam_header, and the sample 11 over 10 only in the row
  // loop. The huge image fails in check_header: even one byte per pixel makes 10,000,000,000 bytes
  // against 536,870,912.
  const std::vector<Bad> cases = {
      {"bmp_broken_huge.bmp", "BMP: the image (100000 x 100000) would need more than the limit of 512 MiB"},
      {"bmp_broken_truncated.bmp", "BMP: the pixel data ends before row 2"},
      {"bmp_broken_offset.bmp", "BMP: the pixel data offset 4000 is past the end of the file"},
      {"bmp_broken_index.bmp", "BMP: a pixel uses colour 5 of a palette of 2"},
      {"bmp_broken_rle_overrun.bmp", "BMP: an RLE run passes the end of row 1"},
      {"ico_broken_offset.ico", "ICO: entry 1 (72 bytes at offset 5000) lies outside the file"},
      {"ico_broken_mask.ico", "ICO: the AND mask ends before row 1"},
      {"pnm_broken_huge.ppm", "PNM: the image (100000 x 100000) would need more than the limit of 512 MiB"},
      {"pnm_broken_sample.pgm", "PNM: a sample in row 1 (11) exceeds the maximum value 10"},
      {"pnm_broken_maxval.pgm", "PNM: the maximum value is larger than 65535"},
      {"pnm_broken_truncated.ppm", "PNM: the pixel data ends before row 2"},
      {"pnm_broken_depth.pam", "PNM: the PAM tuple type GRAYSCALE does not have depth 3"},
      {"farbfeld_broken_huge.ff", "farbfeld: the image (2147483648 x 2147483648) would need more than the limit"},
      {"farbfeld_broken_truncated.ff", "farbfeld: the pixel data ends before row 2"},
      {"hdr_broken_xyze.hdr", "Radiance HDR: XYZE colour data is not supported"},
      {"hdr_broken_huge.hdr", "Radiance HDR: the image (100000 x 100000) would need more than the limit"},
      {"hdr_broken_run.hdr", "Radiance HDR: a run in scanline 1 has the wrong length"},
      {"hdr_broken_truncated.hdr", "Radiance HDR: the pixel data ends in scanline 2"},
      {"hdr_broken_short_wide.hdr", "Radiance HDR: the pixel data ends in scanline 1"},
      {"dds_broken_huge.dds", "DDS: the image (100000 x 100000) would need more than the limit"},
      {"dds_broken_truncated.dds", "DDS: the block data ends before block row 2"},
      {"dds_broken_dx10.dds", "DDS: DXGI format 2 is not supported"},
      {"dds_broken_masks.dds", "DDS: a colour mask is not one run of bits"},
      // Fuzzer findings.
      {"crashes/bmp_palette_past_end.bmp", "BMP: the pixel data offset 70 is past the end of the file"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.file);
    const auto bytes = read_fixture(c.file);
    try {
      (void)decode(bytes);
      // Getting here means decode returned an image, which is as much a failure as a wrong
      // message.
      ADD_FAILURE() << "decoded";
    } catch (const ImageError& e) {
      // Compares only a prefix as long as the expected text. substr clamps to the end when the
      // actual message is shorter, so that case is an ordinary mismatch and both texts are
      // printed.
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message);
    }
  }
}

// Every prefix of every fixture either fails with an ImageError or, where only padding or
// trailing bytes were cut, decodes to the same kind of image.
TEST(OwnDecoders, EveryTruncationIsAnErrorOrTheSameImage) {
  for (const Good& c : good_fixtures()) {
    SCOPED_TRACE(c.file);
    const auto bytes = read_fixture(c.file);
    // Starts at the empty input and stops one byte short of the whole file, which the exact
    // comparison already covers.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      try {
        // Only a view of the first n bytes is passed, so the fixture is read from disk once for
        // all its prefixes.
        const Image image = decode(std::span(bytes.data(), n));
        // Size and channels are compared, but not pixels. A plain PGM cut inside its last number
        // can still decode, because Reader::number accepts the end of the data as a terminator:
        // 255 cut to 25 is a valid, different sample.
        EXPECT_EQ(image.width, c.width) << n;
        EXPECT_EQ(image.height, c.height) << n;
        EXPECT_EQ(image.channels, c.channels) << n;
      } catch (const ImageError&) {
      }
    }
  }
}

// Headers claiming enormous images, called directly on each decoder, fail on the claim itself:
// the data behind them is a few bytes, so anything sized by the header would be allocated first.
TEST(OwnDecoders, OversizedHeadersAreRefusedBeforeAllocation) {
  // Eight signature bytes, then width and height as big-endian 32-bit numbers, 0x80000000 each,
  // then four bytes of data. At 8 bytes per pixel this claims 2^31 × 2^31 × 8 = 2^65 bytes, which
  // wraps to 0 in 64 bits, so a plain product compared with the limit would let it through.
  const std::vector<std::uint8_t> farbfeld = {'f', 'a', 'r',  'b', 'f', 'e', 'l', 'd', 0x80, 0,
                                              0,   0,   0x80, 0,   0,   0,   1,   2,   3,    4};
  EXPECT_THROW((void)decode_farbfeld(farbfeld), ImageError);
  // 4294967295 is exactly the largest dimension read_pam_header accepts, so the refusal has to
  // come from the size check after it. TUPLTYPE may be left out, as an empty type matches none of
  // the known ones.
  const std::string pam = "P7\nWIDTH 4294967295\nHEIGHT 4294967295\nDEPTH 4\nMAXVAL 65535\nENDHDR\n";
  EXPECT_THROW((void)decode_pnm(std::span(reinterpret_cast<const std::uint8_t*>(pam.data()), pam.size())), ImageError);
  // The empty line ends the header's variables and the resolution line follows, with no scanline
  // behind it.
  const std::string hdr = "#?RADIANCE\n\n-Y 4294967295 +X 4294967295\n";
  EXPECT_THROW((void)decode_hdr(std::span(reinterpret_cast<const std::uint8_t*>(hdr.data()), hdr.size())), ImageError);
  // These two go through decode, which picks the decoder itself, with the fixtures whose messages
  // are checked above.
  for (const char* file : {"bmp_broken_huge.bmp", "dds_broken_huge.dds"}) {
    auto bytes = read_fixture(file);
    EXPECT_THROW((void)decode(bytes), ImageError) << file;
  }
}

// Each decoder checks its own signature, as it may be handed any bytes.
TEST(OwnDecoders, ForeignBytesAreRefusedBySignature) {
  // Despite the variable's name these are the bytes of an ICO file. An ICO starts with 00 00 01
  // 00, so dropping the first byte below leaves 00 01 00, which is foreign even to decode_ico.
  const auto png = read_fixture("ico_png.ico");
  // The list deduces a single pointer type, so the test compiles only while these six decoders
  // share one signature.
  for (auto* decoder : {&decode_bmp, &decode_ico, &decode_pnm, &decode_farbfeld, &decode_hdr, &decode_dds}) {
    // Default arguments do not carry over to function pointers, so the limits are passed
    // explicitly here.
    EXPECT_THROW((void)decoder(std::span(png.data() + 1, png.size() - 1), Limits{}), ImageError);
    // An empty span has no first byte to look at, so a decoder must test the length before it
    // reads the signature, as decode_pnm does.
    EXPECT_THROW((void)decoder({}, Limits{}), ImageError);
  }
}

}  // namespace
}  // namespace tavrin::visual::image
