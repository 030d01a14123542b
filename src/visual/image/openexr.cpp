// OpenEXR through the library's C++ reader over the bytes in memory: the first
// part, scanline or tiled (full-resolution level), any compression, its R, G,
// B (and A) or Y (and A) channels read as 32-bit floats. The header is walked
// here first, with bounds checks and no allocation, so that the size limit
// holds before the library allocates its tables and buffers.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

[[noreturn]] void fail(const std::string& why) { throw ImageError("OpenEXR: " + why); }

// The library's reader over our bytes; reading past the end throws, as a file's would.
class MemoryStream final : public Imf::IStream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> bytes) : Imf::IStream("image"), bytes_(bytes) {}

  bool read(char c[], int n) override {
    if (n < 0 || position_ > bytes_.size() || bytes_.size() - position_ < static_cast<std::uint64_t>(n)) {
      throw Iex::InputExc("the file ends early");
    }
    std::memcpy(c, bytes_.data() + position_, static_cast<std::size_t>(n));
    position_ += static_cast<std::uint64_t>(n);
    return position_ < bytes_.size();
  }
  std::uint64_t tellg() override { return position_; }
  void seekg(std::uint64_t position) override { position_ = position; }  // a read there throws

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

constexpr std::uint32_t kTiled = 0x200, kLongNames = 0x400, kNonImage = 0x800, kMultiPart = 0x1000;

// Scan lines per chunk of each compression, NONE to DWAB.
constexpr int kLinesPerChunk[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};

// How many times PIZ, PXR24, B44 and B44A expand at most, with room to spare:
// PIZ's Huffman codes take a bit or more, a run of up to 255 values ten bits;
// PXR24 deflates (1032 times at most) 24-bit floats; B44A stores a flat 4 x 4
// block of halves in 3 bytes. 0: checked otherwise (NONE to ZIP) or not
// bounded (DWAA, DWAB).
constexpr std::uint64_t kMostExpansion[] = {0, 0, 0, 0, 1024, 2048, 16, 16, 0, 0};

struct ChannelSize {
  std::uint64_t bytes;
  std::int64_t x_sampling, y_sampling;
};

struct Channel {
  bool present = false;
  int type = 0;  // 0 uint, 1 half, 2 float
  bool subsampled = false;
};

// What one part's header says; where an attribute repeats, the last one counts, as in the library.
struct Part {
  bool has_window = false;
  std::int64_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  int compression = 0;
  bool tiled = false;
  std::uint32_t tile_w = 0, tile_h = 0;
  int level_mode = 0;  // one level, mipmap, ripmap
  bool round_up = false;
  std::int64_t chunk_count = -1;  // as declared (multi-part files only)
  bool deep = false;
  std::uint64_t pixel_bytes = 0;  // all channels, one sample each
  bool chroma = false;            // RY or BY: a luminance-chroma image
  std::vector<ChannelSize> sizes;
  Channel r, g, b, a, y;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes, const char* where = "the header")
      : bytes_(bytes), where_(where) {}

  std::uint64_t position() const { return at_; }
  std::uint64_t left() const { return bytes_.size() - at_; }

  void need(std::uint64_t n) const {
    if (left() < n) fail(std::string("the file ends inside ") + where_);
  }
  std::uint8_t u8() {
    need(1);
    return bytes_[at_++];
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes_[at_ + static_cast<std::uint64_t>(i)];
    at_ += 4;
    return v;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64() {
    const std::uint64_t low = u32();
    return low | std::uint64_t{u32()} << 32;
  }
  // A NUL-terminated name of at most `max` characters.
  std::string_view name(std::size_t max) {
    const std::uint64_t limit = std::min<std::uint64_t>(left(), max + 1);
    const auto* start = reinterpret_cast<const char*>(bytes_.data() + at_);
    const void* nul = std::memchr(start, 0, static_cast<std::size_t>(limit));
    if (nul == nullptr) fail("a name in the header is unterminated or too long");
    const auto length = static_cast<std::size_t>(static_cast<const char*>(nul) - start);
    at_ += length + 1;
    return {start, length};
  }
  std::string_view text(std::uint64_t n) {
    need(n);
    const std::string_view v(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<std::size_t>(n));
    at_ += n;
    return v;
  }
  void skip(std::uint64_t n) {
    need(n);
    at_ += n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  const char* where_;
  std::uint64_t at_ = 0;
};

void read_channels(Reader in, std::uint64_t end, Part& part, std::size_t max_name) {
  part.pixel_bytes = 0;
  part.chroma = false;
  part.r = part.g = part.b = part.a = part.y = Channel{};
  part.sizes.clear();
  while (in.position() < end) {
    const std::string_view name = in.name(max_name);
    if (name.empty()) return;
    const std::int32_t type = in.i32();
    in.skip(4);  // pLinear and reserved
    const std::int32_t xs = in.i32(), ys = in.i32();
    if (type < 0 || type > 2) fail("a channel has an unknown pixel type");
    if (xs < 1 || ys < 1) fail("a channel has an invalid sampling rate");
    part.pixel_bytes += type == 1 ? 2 : 4;
    part.sizes.push_back({type == 1 ? 2u : 4u, xs, ys});
    Channel* c = name == "R"   ? &part.r
                 : name == "G" ? &part.g
                 : name == "B" ? &part.b
                 : name == "A" ? &part.a
                 : name == "Y" ? &part.y
                               : nullptr;
    if (c != nullptr) *c = Channel{true, type, xs != 1 || ys != 1};
    if (name == "RY" || name == "BY") part.chroma = true;
  }
  fail("the channel list is unterminated");
}

// One header's attributes, up to and including its terminating NUL.
Part read_part(Reader& in, std::size_t max_name) {
  Part part;
  for (;;) {
    const std::string_view name = in.name(max_name);
    if (name.empty()) return part;
    const std::string_view type = in.name(max_name);
    const std::int32_t size = in.i32();
    if (size < 0) fail("an attribute has a negative size");
    in.need(static_cast<std::uint64_t>(size));
    Reader value = in;
    const auto end = in.position() + static_cast<std::uint64_t>(size);
    auto expect = [&](std::int32_t want) {
      if (size < want) fail("the attribute " + std::string(name) + " is too short");
    };
    if (name == "dataWindow" && type == "box2i") {
      expect(16);
      part.min_x = value.i32(), part.min_y = value.i32(), part.max_x = value.i32(), part.max_y = value.i32();
      part.has_window = true;
    } else if (name == "compression" && type == "compression") {
      expect(1);
      part.compression = value.u8();
    } else if (name == "tiles" && type == "tiledesc") {
      expect(9);
      part.tile_w = value.u32(), part.tile_h = value.u32();
      const std::uint8_t mode = value.u8();
      part.level_mode = mode & 0x0f;
      part.round_up = (mode >> 4) == 1;
      part.tiled = true;
    } else if (name == "chunkCount" && type == "int") {
      expect(4);
      part.chunk_count = value.i32();
    } else if (name == "type" && type == "string") {
      const std::string_view text = value.text(static_cast<std::uint64_t>(size));
      part.deep = text.starts_with("deep");
      if (text == "tiledimage") part.tiled = true;
    } else if (name == "channels" && type == "chlist") {
      read_channels(value, end, part, max_name);
    }
    in.skip(static_cast<std::uint64_t>(size));
  }
}

int level_count(std::uint64_t size, bool round_up) {
  int levels = static_cast<int>(std::bit_width(size));  // floor(log2(size)) + 1
  if (round_up && !std::has_single_bit(size)) ++levels;
  return levels;
}

std::uint64_t level_size(std::uint64_t size, int level, bool round_up) {
  const std::uint64_t step = std::uint64_t{1} << level;
  return std::max<std::uint64_t>(1, round_up ? (size + step - 1) / step : size / step);
}

// How many chunks the part's offset table lists.
std::uint64_t chunks_of(const Part& p, std::uint64_t width, std::uint64_t height) {
  if (!p.tiled) {
    const auto lines = static_cast<std::uint64_t>(kLinesPerChunk[p.compression]);
    return (height + lines - 1) / lines;
  }
  auto across = [&](int level) { return (level_size(width, level, p.round_up) + p.tile_w - 1) / p.tile_w; };
  auto down = [&](int level) { return (level_size(height, level, p.round_up) + p.tile_h - 1) / p.tile_h; };
  if (p.level_mode == 0) return across(0) * down(0);
  std::uint64_t total = 0;
  if (p.level_mode == 1) {
    const int levels = level_count(std::max(width, height), p.round_up);
    for (int l = 0; l < levels; ++l) total += across(l) * down(l);
    return total;
  }
  std::uint64_t sum_across = 0, sum_down = 0;
  for (int l = 0; l < level_count(width, p.round_up); ++l) sum_across += across(l);
  for (int l = 0; l < level_count(height, p.round_up); ++l) sum_down += down(l);
  return sum_across * sum_down;
}

struct Plan {
  Part first;
  std::uint64_t width = 0, height = 0, channels = 0;
  bool multi = false;
  std::uint64_t table_at = 0;  // where the first part's chunk offsets start
};

// The channels read from the first part, and the allocations they need;
// returns how many channels the image has.
std::uint64_t check_first(const Part& part, std::uint64_t width, std::uint64_t height, const Limits& limits) {
  if (part.chroma) fail("luminance-chroma images are not supported");
  const bool rgb = part.r.present && part.g.present && part.b.present;
  if (!rgb && !part.y.present) fail("the image has neither R, G and B nor Y channels");
  for (const Channel* c : {&part.r, &part.g, &part.b, &part.a, &part.y}) {
    if (c->present && c->subsampled) fail("subsampled channels are not supported");
  }
  const std::uint64_t channels = (rgb ? 3 : 1) + (part.a.present ? 1 : 0);
  check_header(limits, width, height, channels, 4);
  // The library's buffers: one chunk of every channel, and for tiles a row of
  // tiles of the channels read.
  const std::uint64_t chunk_lines = part.tiled ? part.tile_h
                                               : static_cast<std::uint64_t>(kLinesPerChunk[part.compression]);
  const std::uint64_t chunk_width = part.tiled ? part.tile_w : width;
  const std::uint64_t limit = kMaxImageBytes;
  if (chunk_width > limit / chunk_lines / std::max<std::uint64_t>(part.pixel_bytes, 1) ||
      (part.tiled && width > limit / chunk_lines / (channels * 4))) {
    fail((part.tiled ? "tiles of " : "chunks of ") + std::to_string(chunk_width) + " x " + std::to_string(chunk_lines) +
         " pixels would need more than the limit of " + std::to_string(limit >> 20) + " MiB");
  }
  return channels;
}

// Checks everything the library sizes its allocations by.
Plan plan(std::span<const std::uint8_t> bytes, const Limits& limits) {
  Reader in(bytes);
  if (in.left() < 8 || in.u32() != 20000630) fail("the OpenEXR signature is missing");
  const std::uint32_t version = in.u32();
  if ((version & 0xff) != 2) fail("unsupported file version " + std::to_string(version & 0xff));
  const std::size_t max_name = version & kLongNames ? 255 : 31;
  const bool multi = version & kMultiPart;

  Plan result;
  std::uint64_t chunks = 0;
  for (int index = 0;; ++index) {
    Part part = read_part(in, max_name);
    if (!multi) part.tiled = version & kTiled, part.deep = version & kNonImage;
    if (!part.has_window) fail("a part has no data window");
    const std::int64_t w = part.max_x - part.min_x + 1, h = part.max_y - part.min_y + 1;
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) fail("invalid data window");
    if (part.compression < 0 || part.compression >= static_cast<int>(std::size(kLinesPerChunk))) {
      fail("unknown compression " + std::to_string(part.compression));
    }
    if (part.tiled && (part.tile_w == 0 || part.tile_h == 0 || part.level_mode > 2)) fail("invalid tile description");
    if (index == 0) {
      if (part.deep) fail("deep images are not supported");
      result.first = part;
      result.width = static_cast<std::uint64_t>(w);
      result.height = static_cast<std::uint64_t>(h);
      result.channels = check_first(part, result.width, result.height, limits);
    }
    std::uint64_t count = part.deep ? 0 : chunks_of(part, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
    if (part.chunk_count >= 0) count = std::max(count, static_cast<std::uint64_t>(part.chunk_count));
    chunks += count;
    if (chunks > bytes.size() / 8) fail("the chunk offset table would run past the end of the file");
    if (!multi) break;
    if (in.left() > 0 && bytes[in.position()] == 0) {  // the empty header ending the list
      in.skip(1);
      break;
    }
  }
  result.multi = multi;
  result.table_at = in.position();
  return result;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The bytes of scan line y in a chunk, subsampled channels counted where they have samples.
std::uint64_t line_bytes(const Part& p, std::int64_t y) {
  std::uint64_t n = 0;
  for (const ChannelSize& c : p.sizes) {
    if (y != floor_div(y, c.y_sampling) * c.y_sampling) continue;
    n += static_cast<std::uint64_t>(floor_div(p.max_x, c.x_sampling) - floor_div(p.min_x - 1, c.x_sampling)) * c.bytes;
  }
  return n;
}

// How many bytes RLE data expands to, counted up to just past `expected`.
std::uint64_t rle_length(std::span<const std::uint8_t> data, std::uint64_t expected) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < data.size() && out <= expected;) {
    const auto count = static_cast<std::int8_t>(data[i]);
    if (count < 0) {  // -count bytes as they are
      if (data.size() - i - 1 < static_cast<std::size_t>(-count)) break;
      out += static_cast<std::uint64_t>(-count);
      i += 1 + static_cast<std::size_t>(-count);
    } else {  // the next byte count + 1 times
      if (data.size() - i < 2) break;
      out += static_cast<std::uint64_t>(count) + 1;
      i += 2;
    }
  }
  return out;
}

struct InflateDeleter {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};

// How many bytes zlib data inflates to, counted up to just past `expected`.
std::uint64_t zip_length(std::span<const std::uint8_t> data, std::uint64_t expected,
                         std::vector<std::uint8_t>& scratch) {
  std::unique_ptr<z_stream, InflateDeleter> z(new z_stream{});
  if (inflateInit(z.get()) != Z_OK) fail("cannot start zlib");
  z->next_in = const_cast<Bytef*>(data.data());  // zlib's API is not const; it only reads
  z->avail_in = static_cast<uInt>(data.size());
  std::uint64_t out = 0;
  int status = Z_OK;
  while (status == Z_OK && out <= expected) {
    z->next_out = scratch.data();
    z->avail_out = static_cast<uInt>(scratch.size());
    status = inflate(z.get(), Z_NO_FLUSH);
    out += scratch.size() - z->avail_out;
    if (status == Z_BUF_ERROR && z->avail_out != 0) break;  // the data ends early
    if (status == Z_BUF_ERROR) status = Z_OK;
  }
  return out;
}

// The library takes an uncompressed, RLE or ZIP chunk whose data yields fewer
// bytes than its pixels as it is, the rest of its buffer left from earlier
// chunks, and so an empty chunk of the other codecs (which fail on data that
// is merely short); such chunks are refused here. Every chunk of the
// full-resolution level must also lie inside the file: the library would
// otherwise search the file for it.
void check_chunks(std::span<const std::uint8_t> bytes, const Plan& p) {
  const Part& part = p.first;
  const std::uint64_t across = part.tiled ? (p.width + part.tile_w - 1) / part.tile_w : 1;
  const std::uint64_t down = part.tiled ? (p.height + part.tile_h - 1) / part.tile_h
                                        : chunks_of(part, p.width, p.height);
  const auto lines = static_cast<std::int64_t>(kLinesPerChunk[part.compression]);
  std::vector<std::uint8_t> scratch;
  Reader table(bytes, "the chunk offset table");
  table.skip(p.table_at);
  for (std::uint64_t i = 0; i < across * down; ++i) {
    const std::uint64_t offset = table.u64();
    const std::string chunk_name = "chunk " + std::to_string(i + 1);
    if (offset < p.table_at || offset >= bytes.size()) fail(chunk_name + " lies outside the file");
    Reader chunk(bytes, "a chunk");
    chunk.skip(offset);
    if (p.multi && chunk.i32() != 0) continue;  // another part's: the library refuses it
    std::uint64_t expected = 0;
    if (part.tiled) {
      const std::int64_t tx = chunk.i32(), ty = chunk.i32(), lx = chunk.i32(), ly = chunk.i32();
      if (lx != 0 || ly != 0 || tx < 0 || ty < 0 || static_cast<std::uint64_t>(tx) >= across ||
          static_cast<std::uint64_t>(ty) >= down) {
        continue;  // not a tile of this level: the library refuses it
      }
      const std::uint64_t x0 = static_cast<std::uint64_t>(tx) * part.tile_w,
                          y0 = static_cast<std::uint64_t>(ty) * part.tile_h;
      expected = std::min<std::uint64_t>(part.tile_w, p.width - x0) *
                 std::min<std::uint64_t>(part.tile_h, p.height - y0) * part.pixel_bytes;
    } else {
      const std::int64_t y = chunk.i32();
      if (y < part.min_y || y > part.max_y) continue;  // the library refuses it
      for (std::int64_t line = y; line <= std::min(part.max_y, y + lines - 1); ++line)
        expected += line_bytes(part, line);
    }
    const std::int32_t size = chunk.i32();
    if (size < 0 || static_cast<std::uint64_t>(size) > chunk.left())
      fail(chunk_name + " runs past the end of the file");
    if (static_cast<std::uint64_t>(size) >= expected) continue;  // stored as it is
    // A file too short for its pixels is refused before they are allocated.
    if (const std::uint64_t most = kMostExpansion[part.compression];
        most != 0 && size > 0 && expected / most > static_cast<std::uint64_t>(size)) {
      fail(chunk_name + " has " + std::to_string(size) + " bytes, too few for its " + std::to_string(expected));
    }
    if (part.compression > 3 && size > 0) continue;
    const auto data = bytes.subspan(chunk.position(), static_cast<std::size_t>(size));
    std::uint64_t got = data.size();
    if (part.compression == 1) {
      got = rle_length(data, expected);
    } else if (part.compression == 2 || part.compression == 3) {
      scratch.resize(1 << 16);
      got = zip_length(data, expected, scratch);
    }
    if (got != expected) {
      fail(chunk_name + " holds " + std::to_string(got) + " of its " + std::to_string(expected) + " bytes");
    }
  }
}

// The allocation limit's message names no format.
ImageError named(const ImageError& e) {
  const std::string text = e.what();
  return text.starts_with("OpenEXR: ") ? e : ImageError("OpenEXR: " + text);
}

Image read(std::span<const std::uint8_t> bytes, const Limits& limits) {
  const Plan p = plan(bytes, limits);
  check_chunks(bytes, p);
  const Part& part = p.first;
  const bool rgb = part.r.present && part.g.present && part.b.present;
  Image image;
  image.width = p.width;
  image.height = p.height;
  image.channels = p.channels;
  image.type = SampleType::F32;

  MemoryStream stream(bytes);
  Imf::InputFile file(stream, 0);  // decoded on this thread
  const Imath::Box2i window = file.header().dataWindow();
  if (window.min.x != part.min_x || window.min.y != part.min_y || window.max.x != part.max_x ||
      window.max.y != part.max_y) {
    fail("the header could not be read consistently");
  }
  allocate(image);
  const std::size_t pixel_stride = image.channels * sizeof(float);
  Imf::FrameBuffer frame;
  auto add = [&](const char* name, std::size_t index) {
    frame.insert(name, Imf::Slice::Make(Imf::FLOAT, image.f32.data() + index, window, pixel_stride,
                                        pixel_stride * image.width));
  };
  if (rgb) {
    add("R", 0), add("G", 1), add("B", 2);
  } else {
    add("Y", 0);
  }
  if (part.a.present) add("A", image.channels - 1);
  file.setFrameBuffer(frame);
  file.readPixels(window.min.y, window.max.y);
  return image;
}

}  // namespace

Image decode_openexr(std::span<const std::uint8_t> bytes, const Limits& limits) {
  try {
    return read(bytes, limits);
  } catch (const SizeRefused&) {
    throw;
  } catch (const ImageError& e) {
    throw named(e);
  } catch (const std::bad_alloc&) {
    throw ImageError("OpenEXR: out of memory");
  } catch (const std::exception& e) {
    throw ImageError(std::string("OpenEXR: ") + e.what());
  }
}

}  // namespace tavrin::visual::image
