/*
 * Makes small encoded pictures and Base64 text without any files on disk. A typical chain starts
 * from gradient() or hand-written samples, encodes them with png_bytes() or jpeg_bytes(), and
 * wraps the result with data_url() to get a string a request can carry. The functions share no
 * state, and the sample vectors are taken as tightly packed rows from the top down.
 */
#pragma once
// Tests and benchmarks only: encoded images built in memory (PNG through
// libpng's simplified writer, baseline JPEG through libjpeg) and Base64 text.

#include <jpeglib.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::visual::testing {

// Standard Base64 with padding. The bytes of "Man" (77, 97, 110) give "TWFu", "Ma" gives "TWE="
// and "M" gives "TQ=="; no bytes give an empty string.
inline std::string to_base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit word, cut into four 6-bit digits. The top digit needs no mask
    // because the word stays below 2^24.
    const unsigned w = unsigned{bytes[i]} << 16 | unsigned{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[w >> 18];
    out += kAlphabet[(w >> 12) & 63];
    out += kAlphabet[(w >> 6) & 63];
    out += kAlphabet[w & 63];
  }
  // One byte left over fills the first digit and two bits of the second; the other four bits are
  // zero.
  if (bytes.size() - i == 1) {
    const unsigned w = unsigned{bytes[i]} << 16;
    out += kAlphabet[w >> 18];
    out += kAlphabet[(w >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned w = unsigned{bytes[i]} << 16 | unsigned{bytes[i + 1]} << 8;
    out += kAlphabet[w >> 18];
    out += kAlphabet[(w >> 12) & 63];
    out += kAlphabet[(w >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string data_url(const std::vector<std::uint8_t>& bytes, const std::string& mime = "image/png") {
  return "data:" + mime + ";base64," + to_base64(bytes);
}

// 8-bit PNG of `channels` (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA) interleaved samples.
inline std::vector<std::uint8_t> png_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                           const std::vector<std::uint8_t>& samples) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  static constexpr png_uint_32 kFormats[] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  // The channel count is the index, so it must be 1 to 4; entry 0 only fills the gap.
  image.format = kFormats[channels];
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed. A row stride of 0 means rows without
  // gaps.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, samples.data(), 0, nullptr)) {
    throw std::runtime_error(image.message);
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, samples.data(), 0, nullptr)) {
    throw std::runtime_error(image.message);
  }
  // The second call sets size to the bytes really written.
  out.resize(size);
  return out;
}

// libjpeg's memory destination allocates with malloc, so the buffer must go back through free and
// not delete.
struct FreeDeleter {
  void operator()(unsigned char* p) const noexcept { std::free(p); }
};

// Baseline RGB JPEG at quality 90.
inline std::vector<std::uint8_t> jpeg_bytes(std::uint32_t width, std::uint32_t height,
                                            const std::vector<std::uint8_t>& rgb) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // The error manager has to be in place before the compressor is created, since creation can
  // already report errors. The standard one exits the process on a fatal error.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set first; they also reset the
  // quality, so that is set after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg advances next_scanline with each row written. The cast is there only because
    // JSAMPROW is not const; the compressor reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + std::size_t{cinfo.next_scanline} * width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Taken over only after jpeg_finish_compress, which stores the final pointer and size; growing
  // the output may replace the buffer before that.
  const std::unique_ptr<unsigned char, FreeDeleter> owned(buffer);
  return std::vector<std::uint8_t>(owned.get(), owned.get() + size);
}

// A smooth RGB test pattern.
inline std::vector<std::uint8_t> gradient(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = &rgb[(std::size_t{y} * width + x) * 3];
      // Runs from 0 at the left edge to 255 at the right: a width of 5 gives 0, 63, 127, 191, 255.
      // A width of 1 divides by 1 instead of 0.
      px[0] = static_cast<std::uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      px[1] = static_cast<std::uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      // Wraps rather than saturates: x = 200 and y = 100 give 44.
      px[2] = static_cast<std::uint8_t>((x + y) & 0xff);
    }
  }
  return rgb;
}

}  // namespace tavrin::visual::testing
