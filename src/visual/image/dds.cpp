// DirectDraw surfaces: the first mip level of mask-described pixels or of DXT1/DXT3/DXT5 blocks.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "src/visual/image/image.h"

namespace tavrin::visual::image {

namespace {

// Reads a DDS header, reduces its pixel format to either four channel masks or one of three block
// layouts, and decodes the first surface into 8-bit samples. decode_dds drives the rest: field
// turns each mask into a shift and a maximum, while colour_block fills sixteen texels whose alpha
// the DXT3 and DXT5 paths then replace. Header checks, limits and the data length test all come
// before allocate, and the pixel loops index without checks on the strength of that order.
ImageError fail(const std::string& why) { return ImageError("DDS: " + why); }

// Indexing is unchecked: the caller must already know that at + 1 lies within the bytes.
std::uint32_t le16(std::span<const std::uint8_t> b, std::uint64_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::uint64_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

constexpr std::uint32_t kAlphaPixels = 0x1, kAlpha = 0x2, kFourCc = 0x4, kRgb = 0x40, kYuv = 0x200,
                        kLuminance = 0x20000;

enum class Kind { Masks, Dxt1, Dxt3, Dxt5 };

// One channel of a packed pixel. Mask 0x7e0 gives shift 5 and max 63.
struct Field {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  std::uint64_t max = 0;  // 0: the channel is absent

  std::uint8_t extract(std::uint32_t pixel) const {
    if (max == 0) return 0;
    // Scales to 0..255, rounding to nearest: 16 of 31 gives (4080 + 15) / 31 = 132. The product is
    // 64-bit because a wide mask times 255 overflows 32 bits.
    return static_cast<std::uint8_t>((std::uint64_t{(pixel & mask) >> shift} * 255 + max / 2) / max);
  }
};

Field field(std::uint32_t mask, std::uint32_t bits) {
  if (mask == 0) return {};
  // The test for 32 comes first because shifting a 32-bit value by 32 is undefined.
  if (bits < 32 && (mask >> bits) != 0)
    throw fail("a colour mask has bits outside the " + std::to_string(bits) + "-bit pixel");
  unsigned shift = 0;
  while (((mask >> shift) & 1u) == 0) ++shift;
  const std::uint64_t max = std::uint64_t{mask} >> shift;
  // A run of ones plus one shares no bit with it: 7 & 8 is 0, but 5 & 6 is 4, so a mask with a gap
  // is refused.
  if ((max & (max + 1)) != 0) throw fail("a colour mask is not one run of bits");
  return {mask, shift, max};
}

using Texel = std::array<std::uint8_t, 4>;

Texel expand565(std::uint32_t c) {
  const std::uint32_t r = c >> 11, g = (c >> 5) & 63, b = c & 31;
  return {static_cast<std::uint8_t>((r * 255 + 15) / 31), static_cast<std::uint8_t>((g * 255 + 31) / 63),
          static_cast<std::uint8_t>((b * 255 + 15) / 31), 255};
}

// The colour half of a block; DXT1 alone switches to three colours and transparency when c0 <= c1.
void colour_block(const std::uint8_t* b, bool dxt1, std::array<Texel, 16>& out) {
  const std::uint32_t c0 = static_cast<std::uint32_t>(b[0] | b[1] << 8),
                      c1 = static_cast<std::uint32_t>(b[2] | b[3] << 8);
  // The last two entries start at zero, so in three-colour mode the fourth stays black.
  std::array<Texel, 4> colours{expand565(c0), expand565(c1), {}, {}};
  for (std::size_t c = 0; c < 3; ++c) {
    const unsigned a = colours[0][c], z = colours[1][c];
    if (!dxt1 || c0 > c1) {
      // Adding 1 before dividing by 3 rounds to nearest: ends 255 and 0 give 170 and 85.
      colours[2][c] = static_cast<std::uint8_t>((2 * a + z + 1) / 3);
      colours[3][c] = static_cast<std::uint8_t>((a + 2 * z + 1) / 3);
    } else {
      colours[2][c] = static_cast<std::uint8_t>((a + z + 1) / 2);
    }
  }
  colours[2][3] = 255;
  colours[3][3] = !dxt1 || c0 > c1 ? 255 : 0;
  // The top byte is widened before its shift, which could otherwise reach the sign bit of an int.
  const std::uint32_t indices = static_cast<std::uint32_t>(b[4] | b[5] << 8 | b[6] << 16) | std::uint32_t{b[7]} << 24;
  // Two bits per texel, lowest first and row by row: texel 5 uses bits 10 and 11.
  for (std::size_t t = 0; t < 16; ++t) out[t] = colours[(indices >> (2 * t)) & 3];
}

// Reads n bytes, at most 8, starting from the highest so that each step shifts the earlier ones
// up.
std::uint64_t le64(const std::uint8_t* b, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = v << 8 | b[i];
  return v;
}

}  // namespace

Image decode_dds(std::span<const std::uint8_t> bytes, const Limits& limits) {
  const std::uint64_t size = bytes.size();
  if (size < 4 || std::memcmp(bytes.data(), "DDS ", 4) != 0) throw fail("the signature \"DDS \" is missing");
  // Covers every fixed offset read below; only the DX10 branch reads further and tests for 148
  // itself.
  if (size < 128) throw fail("the file ends inside the header");
  if (le32(bytes, 4) != 124) throw fail("the header size is " + std::to_string(le32(bytes, 4)) + ", not 124");
  if (le32(bytes, 76) != 32) throw fail("the pixel format size is " + std::to_string(le32(bytes, 76)) + ", not 32");
  const std::uint64_t height = le32(bytes, 12), width = le32(bytes, 16);
  const std::uint32_t flags = le32(bytes, 80);
  std::uint32_t bits = le32(bytes, 88);
  std::array<std::uint32_t, 4> masks{le32(bytes, 92), le32(bytes, 96), le32(bytes, 100), le32(bytes, 104)};
  std::uint64_t data = 128;
  Kind kind = Kind::Masks;
  bool luminance = false, alpha = false;

  if ((flags & kFourCc) != 0) {
    const std::string four(reinterpret_cast<const char*>(bytes.data()) + 84, 4);
    if (four == "DXT1") {
      kind = Kind::Dxt1;
    } else if (four == "DXT3") {
      kind = Kind::Dxt3;
    } else if (four == "DXT5") {
      kind = Kind::Dxt5;
    } else if (four == "DXT2" || four == "DXT4") {
      throw fail("premultiplied " + four + " data is not supported");
    } else if (four == "DX10") {
      if (size < 148) throw fail("the file ends inside the DX10 header");
      data = 148;
      const std::uint32_t dxgi = le32(bytes, 128);
      switch (dxgi) {
        case 71:
        case 72: kind = Kind::Dxt1; break;  // BC1
        case 74:
        case 75: kind = Kind::Dxt3; break;  // BC2
        case 77:
        case 78: kind = Kind::Dxt5; break;  // BC3
        // The DX10 formats imply their layout, so bits and masks from the older header are
        // replaced. Mask 0xff is the first byte in memory.
        case 28:
        case 29:
          bits = 32;
          masks = {0xff, 0xff00, 0xff0000, 0xff000000};
          alpha = true;
          break;  // R8G8B8A8
        case 87:
        case 91:
          bits = 32;
          masks = {0xff0000, 0xff00, 0xff, 0xff000000};
          alpha = true;
          break;  // B8G8R8A8
        case 88:
        case 93:
          bits = 32;
          masks = {0xff0000, 0xff00, 0xff, 0};
          break;  // B8G8R8X8
        default: throw fail("DXGI format " + std::to_string(dxgi) + " is not supported");
      }
    } else {
      std::string shown;
      for (const char c : four) shown += c >= 0x20 && c < 0x7f ? c : '?';
      throw fail("unsupported compression \"" + shown + "\"");
    }
  } else if ((flags & (kRgb | kLuminance | kAlpha)) != 0) {
    luminance = (flags & kRgb) == 0 && (flags & kLuminance) != 0;
    // An alpha flag with a zero mask counts as no alpha, giving three channels.
    alpha = (flags & (kAlphaPixels | kAlpha)) != 0 && masks[3] != 0;
    // Zero masks become absent fields that extract as 0, so the result is black with the stored
    // alpha.
    if ((flags & (kRgb | kLuminance)) == 0) masks[0] = masks[1] = masks[2] = 0;  // alpha only
    if (!alpha) masks[3] = 0;
    // Only the first mask describes luminance. Clearing the others keeps repeated masks from
    // failing the overlap test, and the field is copied to all three colours later.
    if (luminance) masks[1] = masks[2] = 0;
  } else if ((flags & kYuv) != 0) {
    throw fail("YUV data is not supported");
  } else {
    throw fail("the pixel format describes no colour data");
  }

  const std::uint64_t channels = kind != Kind::Masks || alpha ? 4 : 3;
  if (width == 0 || height == 0) {
    throw fail("the image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
  }
  try {
    check_header(limits, width, height, channels, 1);
  } catch (const SizeRefused&) {
    // Rethrown untouched so that callers can still tell a refused size from a malformed file.
    throw;
  } catch (const ImageError& e) {
    throw fail(e.what());
  }

  std::array<Field, 4> fields{};
  if (kind == Kind::Masks) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
      throw fail("unsupported bit count " + std::to_string(bits));
    for (std::size_t i = 0; i < 4; ++i) {
      fields[i] = field(masks[i], bits);
      for (std::size_t j = 0; j < i; ++j) {
        if ((masks[i] & masks[j]) != 0) throw fail("the colour masks overlap");
      }
    }
    if (luminance) fields[1] = fields[2] = fields[0];
    if (masks[0] == 0 && masks[1] == 0 && masks[2] == 0 && masks[3] == 0) throw fail("the colour masks are all zero");
  }

  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.type = SampleType::U8;

  if (kind == Kind::Masks) {
    const std::uint64_t pixel = bits / 8, pitch = width * pixel;
    // Dividing avoids overflow in height times pitch, and pitch is nonzero by now. With a pitch of
    // 300, 650 bytes hold two whole rows and the error names row 3.
    if ((size - data) / pitch < height) {
      throw fail("the pixel data ends before row " + std::to_string((size - data) / pitch + 1));
    }
    allocate(image);
    for (std::uint64_t y = 0; y < height; ++y) {
      for (std::uint64_t x = 0; x < width; ++x) {
        const auto px = static_cast<std::uint32_t>(le64(bytes.data() + data + y * pitch + x * pixel, pixel));
        std::uint8_t* out = image.u8.data() + (y * width + x) * channels;
        for (std::size_t c = 0; c < channels; ++c) out[c] = fields[c].extract(px);
      }
    }
    return image;
  }

  const std::uint64_t block = kind == Kind::Dxt1 ? 8 : 16;
  // Partial blocks are stored whole, so a width of 5 needs 2 blocks across.
  const std::uint64_t across = (width + 3) / 4, down = (height + 3) / 4;
  if ((size - data) / block / across < down) {
    throw fail("the block data ends before block row " + std::to_string((size - data) / block / across + 1));
  }
  allocate(image);
  std::array<Texel, 16> texels{};
  for (std::uint64_t by = 0; by < down; ++by) {
    for (std::uint64_t bx = 0; bx < across; ++bx) {
      const std::uint8_t* b = bytes.data() + data + (by * across + bx) * block;
      // The colour half is the last 8 bytes of a block. It must be decoded before the alpha,
      // because it writes the alpha of every texel.
      colour_block(b + block - 8, kind == Kind::Dxt1, texels);
      if (kind == Kind::Dxt3) {
        const std::uint64_t a = le64(b, 8);
        // Multiplying by 17 maps 0..15 exactly onto 0..255.
        for (std::size_t t = 0; t < 16; ++t) texels[t][3] = static_cast<std::uint8_t>(((a >> (4 * t)) & 15) * 17);
      } else if (kind == Kind::Dxt5) {
        const unsigned a0 = b[0], a1 = b[1];
        std::array<std::uint8_t, 8> levels{static_cast<std::uint8_t>(a0), static_cast<std::uint8_t>(a1)};
        // With a0 > a1, six levels lie between the ends; otherwise four do, and the last two are 0
        // and 255. For 200 and 60, level 2 is (1200 + 60 + 3) / 7 = 180.
        for (unsigned i = 2; i < 8; ++i) {
          levels[i] = a0 > a1  ? static_cast<std::uint8_t>(((8 - i) * a0 + (i - 1) * a1 + 3) / 7)
                      : i < 6  ? static_cast<std::uint8_t>(((6 - i) * a0 + (i - 1) * a1 + 2) / 5)
                      : i == 6 ? 0
                               : 255;
        }
        const std::uint64_t a = le64(b + 2, 6);
        for (std::size_t t = 0; t < 16; ++t) texels[t][3] = levels[(a >> (3 * t)) & 7];
      }
      // Blocks past the right or bottom edge are cut to the image.
      for (std::uint64_t t = 0; t < 16; ++t) {
        const std::uint64_t x = bx * 4 + t % 4, y = by * 4 + t / 4;
        // At width 5, the second block column keeps x = 4 and drops 5 to 7.
        if (x >= width || y >= height) continue;
        std::memcpy(image.u8.data() + (y * width + x) * 4, texels[t].data(), 4);
      }
    }
  }
  return image;
}

}  // namespace tavrin::visual::image
