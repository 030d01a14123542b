// Windows and OS/2 bitmaps: palettes, 16/24/32-bit pixels with colour masks, RLE4/RLE8.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "src/visual/image/dib.h"
#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

// Callers check that the bytes exist.
std::uint32_t le16(std::span<const std::uint8_t> b, std::uint64_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8);
}
// The halves are unsigned, so the shift by 16 cannot run into a sign bit.
std::uint32_t le32(std::span<const std::uint8_t> b, std::uint64_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kJpeg = 4, kPng = 5, kAlphaBitfields = 6;

// One colour mask: where its bits sit and how to widen them to 8 bits.
struct Mask {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  std::uint64_t max = 0;  // largest value of the field; 0 for an absent channel

  // Scales the field to 0..255, rounding to nearest by adding half of max. A 5-bit field has max
  // 31, so 16 gives (16 * 255 + 15) / 31 = 132, and 31 gives 255. The arithmetic is 64-bit because
  // a mask may cover up to 32 bits.
  std::uint8_t extract(std::uint32_t pixel) const {
    if (max == 0) return 0;
    const std::uint64_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

}  // namespace

// Decodes a bitmap whose info header starts at the given offset. When pixels is set it is the
// absolute offset of the pixel data; when empty, the pixels follow the headers and any colour
// table. With icon set, the height covers two stacked bitmaps and the result has four channels.
// The checks run in order, each one making the reads after it stay in bounds, and the image is
// allocated only once the pixel data is known to suffice.
Image decode_dib(std::span<const std::uint8_t> bytes, std::uint64_t header, std::optional<std::uint64_t> pixels,
                 bool icon, const char* format, const Limits& limits) {
  const auto fail = [format](const std::string& why) { return ImageError(std::string(format) + ": " + why); };
  const std::uint64_t size = bytes.size();
  // Comparing header with size first keeps the unsigned subtraction from wrapping. The same order
  // is used for the later bounds checks.
  if (header > size || size - header < 4) throw fail("the file ends inside the bitmap header");
  const std::uint32_t header_size = le32(bytes, header);
  const bool core = header_size == 12;
  if (!core && header_size != 40 && header_size != 52 && header_size != 56 && header_size != 108 &&
      header_size != 124) {
    throw fail("unsupported bitmap header size " + std::to_string(header_size));
  }
  if (size - header < header_size) throw fail("the file ends inside the bitmap header");

  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t planes = 0, bpp = 0, compression = kRgb, colours_used = 0;
  // The 12-byte header has 16-bit unsigned sizes and no compression or colour count, so those keep
  // their zero defaults.
  if (core) {
    width = le16(bytes, header + 4);
    height = le16(bytes, header + 6);
    planes = le16(bytes, header + 8);
    bpp = le16(bytes, header + 10);
  } else {
    // Sizes are signed here, and a negative height marks rows stored top first. Holding them in 64
    // bits lets the lowest 32-bit value be negated without overflow.
    width = static_cast<std::int32_t>(le32(bytes, header + 4));
    height = static_cast<std::int32_t>(le32(bytes, header + 8));
    planes = le16(bytes, header + 12);
    bpp = le16(bytes, header + 14);
    compression = le32(bytes, header + 16);
    colours_used = le32(bytes, header + 32);
  }
  if (planes != 1) throw fail("the plane count is " + std::to_string(planes) + ", not 1");
  const bool top_down = height < 0;
  if (top_down && icon) throw fail("an icon bitmap cannot be stored top-down");
  if (top_down) height = -height;
  if (width <= 0 || height == 0) {
    throw fail("the bitmap is " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
  }
  std::uint64_t rows = static_cast<std::uint64_t>(height);
  // An icon's height counts the colour rows and the AND mask rows together: a stored height of 64
  // means a picture of 32 rows.
  if (icon) {
    if (rows % 2 != 0) throw fail("the icon bitmap's height " + std::to_string(rows) + " is not even");
    rows /= 2;
  }
  const auto columns = static_cast<std::uint64_t>(width);

  const bool palette_bpp = bpp == 1 || bpp == 4 || bpp == 8;
  switch (compression) {
    case kRgb:
      if (!palette_bpp && bpp != 16 && bpp != 24 && bpp != 32)
        throw fail("unsupported bit depth " + std::to_string(bpp));
      if (core && (bpp == 16 || bpp == 32)) throw fail("unsupported bit depth " + std::to_string(bpp));
      break;
    case kRle8:
    case kRle4:
      // RLE8 needs 8 bits per pixel and RLE4 needs 4, so from here on RLE data is known to have a
      // palette.
      if (bpp != (compression == kRle8 ? 8u : 4u)) {
        throw fail("RLE" + std::to_string(compression == kRle8 ? 8 : 4) + " data with bit depth " +
                   std::to_string(bpp));
      }
      if (top_down) throw fail("RLE bitmaps must be stored bottom-up");
      if (icon) throw fail("RLE compression in an icon");
      break;
    case kBitfields:
    case kAlphaBitfields:
      if (bpp != 16 && bpp != 32) throw fail("colour masks with bit depth " + std::to_string(bpp));
      break;
    case kJpeg: throw fail("embedded JPEG data is not supported");
    case kPng: throw fail("embedded PNG data is not supported");
    default: throw fail("unknown compression " + std::to_string(compression));
  }

  // Colour masks: from the header (V2 and later), after a 40-byte header, or the defaults.
  std::uint64_t after = header + header_size;
  std::array<std::uint32_t, 4> masks{};  // R, G, B, A
  const bool bitfields = compression == kBitfields || compression == kAlphaBitfields;
  if (bitfields) {
    if (header_size >= 52) {
      // Longer headers hold the masks themselves at offset 40. A 52-byte header has only three, so
      // alpha stays 0, meaning absent.
      for (std::uint64_t i = 0; i < (header_size >= 56 ? 4u : 3u); ++i) masks[i] = le32(bytes, header + 40 + 4 * i);
    } else {
      const std::uint64_t n = compression == kAlphaBitfields ? 4 : 3;
      if (size - after < 4 * n) throw fail("the file ends inside the colour masks");
      for (std::uint64_t i = 0; i < n; ++i) masks[i] = le32(bytes, after + 4 * i);
      // Masks stored behind the header push back the earliest place where a colour table or pixels
      // may start.
      after += 4 * n;
    }
  } else if (bpp == 16) {
    // Without explicit masks a 16-bit pixel has five bits per channel and its top bit is ignored.
    masks = {0x7c00, 0x03e0, 0x001f, 0};
  } else if (bpp == 32) {
    // The top byte of a 32-bit pixel is read as alpha only in icons; in a plain bitmap it is
    // ignored unless a mask claims it.
    masks = {0xff0000, 0xff00, 0xff, icon ? 0xff000000u : 0u};
  }
  std::array<Mask, 4> fields{};
  if (bpp == 16 || bpp == 32) {
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint32_t m = masks[i];
      // An absent channel keeps max 0 and extracts as 0. Skipping it also guarantees that the
      // shift loop below finds a set bit.
      if (m == 0) continue;
      if (bpp == 16 && m > 0xffff) throw fail("a colour mask has bits outside the 16-bit pixel");
      for (std::size_t j = 0; j < i; ++j) {
        if ((masks[j] & m) != 0) throw fail("the colour masks overlap");
      }
      unsigned shift = 0;
      while (((m >> shift) & 1u) == 0) ++shift;
      const std::uint64_t field = std::uint64_t{m} >> shift;
      // A run of ones plus one shares no bit with itself: 0x7c00 shifts down to 31, and 31 & 32 is
      // 0. A mask of 5 gives 5 & 6 = 4 and is refused. The scaling in Mask relies on this, since
      // max must be the largest value of the field.
      if ((field & (field + 1)) != 0) throw fail("a colour mask is not one run of bits");
      fields[i] = Mask{m, shift, field};
    }
    if (masks[0] == 0 && masks[1] == 0 && masks[2] == 0) throw fail("the colour masks are all zero");
  }

  // Icons have alpha even without an alpha mask, because the AND mask can supply it.
  const std::uint64_t channels = icon || fields[3].max != 0 ? 4 : 3;
  try {
    // The limits apply to the real row count, after an icon's height has been halved. A
    // SizeRefused passes through unchanged, while other errors gain the format prefix.
    check_header(limits, columns, rows, channels, 1);
  } catch (const SizeRefused&) {
    throw;
  } catch (const ImageError& e) {
    throw fail(e.what());
  }

  // Together with the next check this keeps the offset between after and size, so that the
  // subtractions from it cannot wrap.
  if (pixels && *pixels < after)
    throw fail("the pixel data offset " + std::to_string(*pixels) + " points into the headers");
  if (pixels && *pixels > size) {
    throw fail("the pixel data offset " + std::to_string(*pixels) + " is past the end of the file");
  }
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (palette_bpp) {
    const std::uint64_t entry = core ? 3 : 4;
    // The bit depth sets the largest palette, and the header may only shrink it: at 8 bits, a
    // count of 0 or 300 both leave 256.
    std::uint64_t count = std::uint64_t{1} << bpp;
    if (colours_used != 0 && colours_used < count) count = colours_used;
    // A BMP file's palette ends where its pixel data begins; an icon's is complete.
    const std::uint64_t room = ((pixels ? *pixels : size) - after) / entry;
    // With 4-byte entries starting at offset 54 and pixels at 118, there is room for 16 colours,
    // so an 8-bit file gets 16 rather than 256. Pixels that use a higher index are refused later
    // by put_index.
    if (pixels && room < count) count = room;
    if (room < count) throw fail("the file ends inside the palette");
    if (count == 0) throw fail("the palette is empty");
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = after + i * entry;
      // Entries are stored blue, green, red; the palette keeps red first. A fourth byte is
      // skipped.
      palette.push_back({bytes[at + 2], bytes[at + 1], bytes[at]});
    }
    // Matters when no pixel offset was given, since the pixels then start right here.
    after += count * entry;
  } else if (!pixels && colours_used != 0) {
    // An optional colour table before direct-colour pixels that follow it directly.
    if ((size - after) / 4 < colours_used) throw fail("the file ends inside the colour table");
    after += std::uint64_t{colours_used} * 4;
  }
  // Never past size on either path, which the subtractions from size below depend on.
  const std::uint64_t start = pixels ? *pixels : after;

  Image image;
  image.width = columns;
  image.height = rows;
  image.channels = channels;
  image.type = SampleType::U8;

  // Before the image is allocated, only checks the index.
  const auto put_index = [&](std::uint64_t x, std::uint64_t y, std::uint32_t index) {
    if (index >= palette.size()) {
      throw fail("a pixel uses colour " + std::to_string(index) + " of a palette of " + std::to_string(palette.size()));
    }
    if (image.u8.empty()) return;
    std::uint8_t* out = image.u8.data() + (y * columns + x) * channels;
    out[0] = palette[index][0];
    out[1] = palette[index][1];
    out[2] = palette[index][2];
    if (channels == 4) out[3] = 255;
  };

  // Rows are padded to whole 4-byte units: 3 pixels of 24 bits are 72 bits, or 9 bytes, stored in
  // 12.
  const std::uint64_t stride = (columns * bpp + 31) / 32 * 4;
  if (compression == kRle8 || compression == kRle4) {
    const bool rle8 = compression == kRle8;
    const auto decode_rle = [&] {
      std::uint64_t p = start, x = 0, y = 0;  // y counts rows from the bottom
      // Checks that a run fits before any of its pixels is written, and turns the bottom-up y into
      // a row of the top-down image. The subtraction cannot wrap because x never exceeds columns:
      // runs are checked here, and deltas where they are read.
      const auto row_out = [&](std::uint64_t run) {
        if (y >= rows) throw fail("the RLE data continues past the last row");
        if (run > columns - x) throw fail("an RLE run passes the end of row " + std::to_string(rows - y));
        return rows - 1 - y;
      };
      for (;;) {
        // Each turn consumes at least two bytes, so the loop ends at the marker or at this error.
        if (size - p < 2) throw fail("the RLE data ends before its end-of-bitmap marker");
        const std::uint32_t count = bytes[p], value = bytes[p + 1];
        p += 2;
        if (count > 0) {
          const std::uint64_t out_y = row_out(count);
          for (std::uint32_t i = 0; i < count; ++i) {
            // An RLE4 run alternates the two halves of its byte, high half first: count 5 with
            // value 0x1A gives 1, 10, 1, 10, 1.
            put_index(x++, out_y, rle8 ? value : (i % 2 == 0 ? value >> 4 : value & 15u));
          }
        } else if (value == 0) {
          x = 0;
          // May step past the top row, since a line end can follow the last row; only a later run
          // or delta there is refused.
          ++y;
        } else if (value == 1) {
          return;
        } else if (value == 2) {
          if (size - p < 2) throw fail("the RLE data ends inside a delta");
          x += bytes[p];
          y += bytes[p + 1];
          p += 2;
          // Standing exactly on the right or top edge is allowed, as nothing is written until a
          // run follows.
          if (x > columns || y > rows) throw fail("an RLE delta moves outside the image");
        } else {
          // An absolute run lists its pixels one by one and is padded to an even number of bytes:
          // 5 RLE4 pixels take 3 bytes, stored as 4. The padding must be skipped too, or the next
          // pair would be read out of step.
          const std::uint64_t data = rle8 ? value : (value + 1) / 2;
          const std::uint64_t padded = (data + 1) / 2 * 2;
          if (size - p < padded) throw fail("the RLE data ends inside an absolute run");
          const std::uint64_t out_y = row_out(value);
          for (std::uint32_t i = 0; i < value; ++i) {
            const std::uint32_t byte = bytes[p + (rle8 ? i : i / 2)];
            put_index(x++, out_y, rle8 ? byte : (i % 2 == 0 ? byte >> 4 : byte & 15u));
          }
          p += padded;
        }
      }
    };
    // A first pass validates the stream, so broken data never costs an allocation.
    decode_rle();
    // Once the buffer exists, put_index starts writing, so the second pass over the same bytes
    // fills the image.
    allocate(image);
    decode_rle();
    return image;
  }

  // Every row must be present; the last may lack its padding.
  const std::uint64_t row_bytes = (columns * bpp + 7) / 8;
  // Counts whole rows, asking no padding of the last. With 9 bytes per row in a stride of 12, 21
  // bytes hold 1 + 12 / 12 = 2 rows, but 20 bytes hold only 1. The first test covers data shorter
  // than one row, where the subtraction would wrap.
  const std::uint64_t present = size - start < row_bytes ? 0 : 1 + (size - start - row_bytes) / stride;
  if (present < rows) throw fail("the pixel data ends before row " + std::to_string(present + 1));
  allocate(image);
  for (std::uint64_t s = 0; s < rows; ++s) {
    const std::uint64_t y = top_down ? s : rows - 1 - s;
    const std::uint64_t row = start + s * stride;
    std::uint8_t* out = image.u8.data() + y * columns * channels;
    for (std::uint64_t x = 0; x < columns; ++x, out += channels) {
      switch (bpp) {
        // The leftmost pixel is the highest bit of its byte: x = 0 shifts by 7, x = 7 by 0.
        case 1: put_index(x, y, (bytes[row + x / 8] >> (7 - x % 8)) & 1u); break;
        case 4: put_index(x, y, (bytes[row + x / 2] >> (x % 2 == 0 ? 4 : 0)) & 15u); break;
        case 8: put_index(x, y, bytes[row + x]); break;
        case 24:
          out[0] = bytes[row + 3 * x + 2];
          out[1] = bytes[row + 3 * x + 1];
          out[2] = bytes[row + 3 * x];
          if (channels == 4) out[3] = 255;
          break;
        default: {
          const std::uint32_t px = bpp == 16 ? le16(bytes, row + 2 * x) : le32(bytes, row + 4 * x);
          for (std::size_t c = 0; c < 3; ++c) out[c] = fields[c].extract(px);
          // An icon without an alpha mask starts opaque; below 32 bits the AND mask then
          // overwrites this value.
          if (channels == 4) out[3] = fields[3].max != 0 ? fields[3].extract(px) : 255;
        }
      }
    }
  }

  // Icons below 32 bits take their alpha from the 1-bit AND mask after the colour rows.
  if (icon && bpp != 32) {
    // Counts full strides, so the last colour row's padding is required here, unlike in the check
    // above. The start may thus lie past the end of the data, which is tested before subtracting.
    const std::uint64_t mask_start = start + rows * stride;
    const std::uint64_t mask_stride = (columns + 31) / 32 * 4;
    const std::uint64_t mask_row = (columns + 7) / 8;
    const std::uint64_t have = mask_start > size || size - mask_start < mask_row
                                   ? 0
                                   : 1 + (size - mask_start - mask_row) / mask_stride;
    if (have < rows) throw fail("the AND mask ends before row " + std::to_string(have + 1));
    for (std::uint64_t s = 0; s < rows; ++s) {
      const std::uint64_t row = mask_start + s * mask_stride;
      // Mask rows are also stored bottom-up, and top-down icons were refused earlier. The factor 4
      // is safe to fix because icons have four channels.
      std::uint8_t* out = image.u8.data() + (rows - 1 - s) * columns * 4;
      for (std::uint64_t x = 0; x < columns; ++x) {
        // A set mask bit makes the pixel transparent, a clear one opaque.
        out[4 * x + 3] = ((bytes[row + x / 8] >> (7 - x % 8)) & 1u) != 0 ? 0 : 255;
      }
    }
  }
  return image;
}

Image decode_bmp(std::span<const std::uint8_t> bytes, const Limits& limits) {
  if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M') throw ImageError("BMP: the signature \"BM\" is missing");
  // The 14-byte file header plus the 4-byte size field of the bitmap header, so the offset read at
  // byte 10 is in bounds.
  if (bytes.size() < 18) throw ImageError("BMP: the file ends inside the file header");
  return decode_dib(bytes, 14, le32(bytes, 10), false, "BMP", limits);
}

}  // namespace tavrin::visual::image
