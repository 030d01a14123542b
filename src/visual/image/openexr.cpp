// OpenEXR through the library's C core over the bytes in memory: the first
// part, scanline or tiled (full-resolution level), its R, G, B (and A) or Y
// (and A) channels decoded to 32-bit floats.
#include <Imath/half.h>
#include <openexr.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

struct Source {
  std::span<const std::uint8_t> bytes;
  std::string error{};  // the first message the library reported
};

std::int64_t on_read(exr_const_context_t, void* user, void* buffer, std::uint64_t size, std::uint64_t offset,
                     exr_stream_error_func_ptr_t) {
  const auto* s = static_cast<const Source*>(user);
  if (offset >= s->bytes.size()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, s->bytes.size() - offset));
  std::memcpy(buffer, s->bytes.data() + offset, n);
  return static_cast<std::int64_t>(n);
}

std::int64_t on_size(exr_const_context_t, void* user) {
  return static_cast<std::int64_t>(static_cast<const Source*>(user)->bytes.size());
}

void on_error(exr_const_context_t ctxt, exr_result_t, const char* message) {
  void* user = nullptr;
  if (exr_get_user_data(ctxt, &user) != EXR_ERR_SUCCESS || user == nullptr || message == nullptr) return;
  auto* s = static_cast<Source*>(user);
  if (s->error.empty()) s->error = message;
}

struct ContextDeleter {
  void operator()(_priv_exr_context_t* ctxt) const { exr_finish(&ctxt); }
};
using Context = std::unique_ptr<_priv_exr_context_t, ContextDeleter>;

// The pipeline's intermediate buffers belong to the context, which outlives it.
struct PipelineDeleter {
  exr_const_context_t ctxt;
  void operator()(exr_decode_pipeline_t* pipeline) const {
    exr_decoding_destroy(ctxt, pipeline);
    delete pipeline;
  }
};
using Pipeline = std::unique_ptr<exr_decode_pipeline_t, PipelineDeleter>;

[[noreturn]] void fail(const Source& s, exr_result_t code) {
  const char* text = s.error.empty() ? exr_get_default_error_message(code) : s.error.c_str();
  throw ImageError(std::string("OpenEXR: ") + (text != nullptr ? text : "unknown error"));
}

void check(const Source& s, exr_result_t code) {
  if (code != EXR_ERR_SUCCESS) fail(s, code);
}

// Output position of each channel by name, or -1 if not used.
struct Channels {
  int r = -1, g = -1, b = -1, a = -1, y = -1;
  std::size_t count = 0;

  int index(const char* name) const {
    if (std::strcmp(name, "R") == 0) return r;
    if (std::strcmp(name, "G") == 0) return g;
    if (std::strcmp(name, "B") == 0) return b;
    if (std::strcmp(name, "A") == 0) return a;
    if (std::strcmp(name, "Y") == 0) return y;
    return -1;
  }
};

Channels choose_channels(const exr_attr_chlist_t& list) {
  bool has[5] = {};
  constexpr const char* kNames[5] = {"R", "G", "B", "A", "Y"};
  for (int i = 0; i < list.num_channels; ++i) {
    const exr_attr_chlist_entry_t& e = list.entries[i];
    if (e.x_sampling != 1 || e.y_sampling != 1) {
      throw ImageError("OpenEXR: subsampled channels (luminance-chroma images) are not supported");
    }
    for (int k = 0; k < 5; ++k) {
      if (e.name.str == nullptr || std::strcmp(e.name.str, kNames[k]) != 0) continue;
      if (e.pixel_type != EXR_PIXEL_HALF && e.pixel_type != EXR_PIXEL_FLOAT) {
        throw ImageError(std::string("OpenEXR: channel ") + kNames[k] + " holds integers, not half or float");
      }
      has[k] = true;
    }
  }
  Channels c;
  if (has[0] && has[1] && has[2]) {
    c.r = 0, c.g = 1, c.b = 2, c.count = 3;
  } else if (has[4]) {
    c.y = 0, c.count = 1;
  } else {
    throw ImageError("OpenEXR: the image has neither R, G and B nor Y channels");
  }
  if (has[3]) c.a = static_cast<int>(c.count++);
  return c;
}

// The allocation limit's message names no format.
ImageError named(const ImageError& e) {
  const std::string text = e.what();
  return text.starts_with("OpenEXR: ") ? e : ImageError("OpenEXR: " + text);
}

Image read(std::span<const std::uint8_t> bytes) {
  static_assert(std::endian::native == std::endian::little, "samples are copied as stored");
  Source source{bytes};
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = on_error;
  init.user_data = &source;
  init.read_fn = on_read;
  init.size_fn = on_size;
  // A chunk missing from the offset table is an error, not something to search for.
  init.flags = EXR_CONTEXT_FLAG_DISABLE_CHUNK_RECONSTRUCTION;
  exr_context_t raw = nullptr;
  const exr_result_t started = exr_start_read(&raw, "image", &init);
  Context ctxt(raw);
  check(source, started);

  exr_storage_t storage = EXR_STORAGE_LAST_TYPE;
  check(source, exr_get_storage(ctxt.get(), 0, &storage));
  if (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED) {
    throw ImageError("OpenEXR: deep images are not supported");
  }
  exr_attr_box2i_t window{};
  check(source, exr_get_data_window(ctxt.get(), 0, &window));
  const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
  const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
    throw ImageError("OpenEXR: invalid data window");
  }
  const exr_attr_chlist_t* list = nullptr;
  check(source, exr_get_channels(ctxt.get(), 0, &list));
  if (list == nullptr || list->num_channels <= 0) throw ImageError("OpenEXR: the image has no channels");
  const Channels channels = choose_channels(*list);
  const auto w = static_cast<std::uint64_t>(width);
  const auto h = static_cast<std::uint64_t>(height);
  // The library unpacks every channel of a chunk, used or not.
  check_allocation(w, h, static_cast<std::uint64_t>(list->num_channels), 4);

  Image image;
  image.width = w;
  image.height = h;
  image.channels = channels.count;
  image.type = SampleType::F32;
  allocate(image);

  // Each line of a chunk holds, channel after channel in the list's order,
  // one little-endian sample per pixel.
  std::vector<int> out_index(static_cast<std::size_t>(list->num_channels));
  std::vector<std::size_t> sample_bytes(out_index.size());
  std::size_t pixel_bytes = 0;
  for (std::size_t i = 0; i < out_index.size(); ++i) {
    const exr_attr_chlist_entry_t& e = list->entries[i];
    out_index[i] = e.name.str != nullptr ? channels.index(e.name.str) : -1;
    sample_bytes[i] = e.pixel_type == EXR_PIXEL_HALF ? 2 : 4;
    pixel_bytes += sample_bytes[i];
  }

  Pipeline pipeline(new exr_decode_pipeline_t(), PipelineDeleter{ctxt.get()});
  bool initialised = false;
  // Decodes one chunk whose top-left pixel is (x0, y0) of the image. The
  // library only reads and decompresses; the conversion to interleaved floats
  // is ours (the library's own interleaving paths of this version misorder
  // four half channels).
  auto decode_chunk = [&](const exr_chunk_info_t& chunk, std::int64_t x0, std::int64_t y0) {
    if (x0 < 0 || y0 < 0 || chunk.width <= 0 || chunk.height <= 0 || x0 + chunk.width > width ||
        y0 + chunk.height > height) {
      throw ImageError("OpenEXR: a chunk lies outside the data window");
    }
    const auto cw = static_cast<std::size_t>(chunk.width);
    const auto ch = static_cast<std::size_t>(chunk.height);
    // An uncompressed chunk shorter than its pixels would leave samples unwritten.
    if (chunk.unpacked_size != cw * ch * pixel_bytes ||
        (chunk.compression == EXR_COMPRESSION_NONE && chunk.packed_size != chunk.unpacked_size)) {
      throw ImageError("OpenEXR: a chunk has an unexpected size");
    }
    if (initialised) {
      check(source, exr_decoding_update(ctxt.get(), 0, &chunk, pipeline.get()));
    } else {
      check(source, exr_decoding_initialize(ctxt.get(), 0, &chunk, pipeline.get()));
      initialised = true;
    }
    for (int i = 0; i < pipeline->channel_count; ++i) pipeline->channels[i].decode_to_ptr = nullptr;
    check(source, exr_decoding_choose_default_routines(ctxt.get(), 0, pipeline.get()));
    pipeline->unpack_and_convert_fn = nullptr;
    check(source, exr_decoding_run(ctxt.get(), 0, pipeline.get()));
    if (pipeline->unpacked_buffer == nullptr) throw ImageError("OpenEXR: a chunk could not be decompressed");
    const auto* in = static_cast<const std::uint8_t*>(pipeline->unpacked_buffer);
    for (std::size_t line = 0; line < ch; ++line) {
      float* row = image.f32.data() + ((static_cast<std::size_t>(y0) + line) * w + static_cast<std::size_t>(x0)) * image.channels;
      for (std::size_t i = 0; i < out_index.size(); ++i) {
        const int out = out_index[i];
        if (out >= 0) {
          for (std::size_t x = 0; x < cw; ++x) {
            float& v = row[x * image.channels + static_cast<std::size_t>(out)];
            if (sample_bytes[i] == 2) {
              std::uint16_t bits = 0;
              std::memcpy(&bits, in + 2 * x, 2);
              v = imath_half_to_float(bits);
            } else {
              std::memcpy(&v, in + 4 * x, 4);
            }
          }
        }
        in += cw * sample_bytes[i];
      }
    }
  };

  exr_chunk_info_t chunk{};
  if (storage == EXR_STORAGE_SCANLINE) {
    std::int32_t lines = 0;
    check(source, exr_get_scanlines_per_chunk(ctxt.get(), 0, &lines));
    if (lines <= 0) throw ImageError("OpenEXR: invalid scanlines per chunk");
    for (std::int64_t y = window.min.y; y <= window.max.y; y += lines) {
      check(source, exr_read_scanline_chunk_info(ctxt.get(), 0, static_cast<int>(y), &chunk));
      decode_chunk(chunk, 0, std::int64_t{chunk.start_y} - window.min.y);
    }
  } else {
    std::uint32_t tile_w = 0, tile_h = 0;
    exr_tile_level_mode_t levels{};
    exr_tile_round_mode_t round{};
    check(source, exr_get_tile_descriptor(ctxt.get(), 0, &tile_w, &tile_h, &levels, &round));
    if (tile_w == 0 || tile_h == 0) throw ImageError("OpenEXR: invalid tile size");
    const std::int64_t across = (width + tile_w - 1) / tile_w;
    const std::int64_t down = (height + tile_h - 1) / tile_h;
    for (std::int64_t ty = 0; ty < down; ++ty) {
      for (std::int64_t tx = 0; tx < across; ++tx) {
        check(source, exr_read_tile_chunk_info(ctxt.get(), 0, static_cast<int>(tx), static_cast<int>(ty), 0, 0, &chunk));
        decode_chunk(chunk, tx * tile_w, ty * tile_h);
      }
    }
  }
  return image;
}

}  // namespace

Image decode_openexr(std::span<const std::uint8_t> bytes) {
  try {
    return read(bytes);
  } catch (const ImageError& e) {
    throw named(e);
  }
}

}  // namespace tavrin::visual::image
