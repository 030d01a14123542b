// JPEG through libjpeg-turbo's libjpeg API over the bytes in memory. The
// library reports errors by calling error_exit, which must not return: ours
// longjmps back into the stage function that made the call. Those functions
// hold no object with a destructor; the owners live in decode_jpeg.
#include <jerror.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

// A tiny progressive file may hold thousands of scans, each a pass over the
// whole coefficient buffer; real encoders use a dozen or so.
constexpr int kMaxScans = 1000;

struct Decoder {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

Decoder* decoder_of(j_common_ptr cinfo) { return static_cast<Decoder*>(cinfo->client_data); }

[[noreturn]] void on_error(j_common_ptr cinfo) {
  Decoder* d = decoder_of(cinfo);
  if (cinfo->err->msg_code == JERR_NO_BACKING_STORE) {
    // What libjpeg says when its buffers would pass max_memory_to_use.
    std::snprintf(d->message, JMSG_LENGTH_MAX, "decoding would need more than the limit of 512 MiB");
  } else {
    (*cinfo->err->format_message)(cinfo, d->message);
  }
  std::longjmp(d->jump, 1);
}

// Most warnings mean corrupt or missing data that libjpeg would quietly paper
// over (grey blocks for a cut-off file); stray bytes between markers, a newer
// JFIF revision or a broken ICC marker leave the pixels intact.
void on_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  if (code != JWRN_EXTRANEOUS_DATA && code != JWRN_JFIF_MAJOR && code != JWRN_BOGUS_ICC) on_error(cinfo);
}

void on_progress(j_common_ptr cinfo) {
  const auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (dinfo->input_scan_number > kMaxScans) {
    std::snprintf(decoder_of(cinfo)->message, JMSG_LENGTH_MAX, "more than %d scans", kMaxScans);
    std::longjmp(decoder_of(cinfo)->jump, 1);
  }
}

struct DecoderDeleter {
  void operator()(Decoder* d) const {
    jpeg_destroy_decompress(&d->cinfo);
    delete d;
  }
};

// Stage 1: the markers up to the first scan.
bool read_header(Decoder* d, const std::uint8_t* data, unsigned long size) {
  if (setjmp(d->jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->cinfo.progress = &d->progress;
  // Libjpeg's own buffers (the coefficients of a progressive file) share the image limit.
  d->cinfo.mem->max_memory_to_use = static_cast<long>(kMaxImageBytes);
  jpeg_mem_src(&d->cinfo, data, size);
  if (jpeg_read_header(&d->cinfo, TRUE) != JPEG_HEADER_OK) {
    std::snprintf(d->message, JMSG_LENGTH_MAX, "no image in the file");
    return false;
  }
  return true;
}

// Stage 2: for a progressive file this reads every scan.
bool start(Decoder* d) {
  if (setjmp(d->jump)) return false;
  jpeg_start_decompress(&d->cinfo);
  return true;
}

bool read_rows(Decoder* d, JSAMPROW* rows) {
  if (setjmp(d->jump)) return false;
  while (d->cinfo.output_scanline < d->cinfo.output_height) {
    if (jpeg_read_scanlines(&d->cinfo, rows + d->cinfo.output_scanline,
                            d->cinfo.output_height - d->cinfo.output_scanline) == 0) {
      std::snprintf(d->message, JMSG_LENGTH_MAX, "no progress reading the rows");
      return false;
    }
  }
  jpeg_finish_decompress(&d->cinfo);
  return true;
}

[[noreturn]] void fail(const Decoder& d) { throw ImageError(std::string("JPEG: ") + d.message); }

std::uint8_t muldiv255(unsigned a, unsigned b) {
  const unsigned t = a * b + 128;
  return static_cast<std::uint8_t>(((t >> 8) + t) >> 8);
}

// CMYK to RGB as the usual imaging tools do it: R = (255 - C)(255 - K) / 255;
// Adobe files store the inks inverted.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t pixels, bool inverted) {
  for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? 255u - cmyk[c] : cmyk[c];
      rgb[c] = static_cast<std::uint8_t>(k - muldiv255(ink, k));
    }
  }
}

// The allocation limit's message names no format.
ImageError named(const ImageError& e) {
  const std::string text = e.what();
  return text.starts_with("JPEG: ") ? e : ImageError("JPEG: " + text);
}

// With Huffman coding every block of a scan costs at least one bit (its DC
// code), and the first scan, read with the header, must be whole; a file too
// short for it is refused before libjpeg clears its buffers and we ours.
// Arithmetic coding can spend less than a bit on a block and is not bounded.
void check_first_scan(const jpeg_decompress_struct& cinfo, std::uint64_t size) {
  if (cinfo.arith_code) return;
  std::uint64_t blocks = 0;
  for (int i = 0; i < cinfo.comps_in_scan; ++i) {
    const jpeg_component_info* c = cinfo.cur_comp_info[i];
    blocks += std::uint64_t{c->width_in_blocks} * c->height_in_blocks;
  }
  if (blocks / 8 > size) {
    throw ImageError("JPEG: the file (" + std::to_string(size) + " bytes) is too short for the " +
                     std::to_string(cinfo.image_width) + " x " + std::to_string(cinfo.image_height) +
                     " image it declares, whose first scan needs at least " + std::to_string(blocks / 8) + " bytes");
  }
}

Image read(std::span<const std::uint8_t> bytes, const Limits& limits) {
  std::unique_ptr<Decoder, DecoderDeleter> d(new Decoder);
  d->cinfo.err = jpeg_std_error(&d->err);
  d->cinfo.client_data = d.get();
  d->err.error_exit = on_error;
  d->err.emit_message = on_message;
  d->err.output_message = [](j_common_ptr) {};
  d->progress.progress_monitor = on_progress;
  if (!read_header(d.get(), bytes.data(), static_cast<unsigned long>(bytes.size()))) fail(*d);

  jpeg_decompress_struct& cinfo = d->cinfo;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  std::size_t channels = 3;
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
    channels = 1;
  } else if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;
  } else if (cinfo.num_components == 3) {
    cinfo.out_color_space = JCS_RGB;
  } else {
    throw ImageError("JPEG: unsupported colour space with " + std::to_string(cinfo.num_components) + " components");
  }
  // Before libjpeg allocates anything of the image's size.
  check_header(limits, cinfo.image_width, cinfo.image_height, cmyk ? 4 : channels, 1);
  check_first_scan(cinfo, bytes.size());
  if (!start(d.get())) fail(*d);
  if (cinfo.output_components != static_cast<int>(cmyk ? 4 : channels)) {
    throw ImageError("JPEG: unexpected number of output components");
  }

  Image image;
  image.width = cinfo.output_width;
  image.height = cinfo.output_height;
  image.channels = channels;
  image.type = SampleType::U8;
  allocate(image);
  std::vector<std::uint8_t> inks;
  if (cmyk) inks.resize(image.width * image.height * 4);
  std::uint8_t* base = cmyk ? inks.data() : image.u8.data();
  const std::size_t stride = image.width * static_cast<std::size_t>(cinfo.output_components);
  std::vector<JSAMPROW> rows(image.height);
  for (std::size_t y = 0; y < image.height; ++y) rows[y] = base + y * stride;
  if (!read_rows(d.get(), rows.data())) fail(*d);
  if (cmyk) cmyk_to_rgb(inks.data(), image.u8.data(), image.width * image.height, cinfo.saw_Adobe_marker != 0);
  return image;
}

}  // namespace

Image decode_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits) {
  try {
    return read(bytes, limits);
  } catch (const SizeRefused&) {
    throw;
  } catch (const ImageError& e) {
    throw named(e);
  }
}

}  // namespace tavrin::visual::image
