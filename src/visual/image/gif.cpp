// GIF through giflib's record reader over the bytes in memory: the records up
// to the first image, whose frame is placed on a transparent logical screen.
// DGifSlurp is not used: it decodes every frame of a file into memory.
#include <gif_lib.h>

#include <algorithm>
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
};

int on_read(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<Source*>(gif->UserData);
  if (length <= 0) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(length), source->bytes.size() - source->offset);
  std::memcpy(out, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

struct GifDeleter {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using Gif = std::unique_ptr<GifFileType, GifDeleter>;

[[noreturn]] void fail(int code) {
  const char* text = GifErrorString(code);
  throw ImageError(std::string("GIF: ") + (text != nullptr ? text : "unknown error"));
}

[[noreturn]] void fail(const GifFileType& gif) { fail(gif.Error); }

// The allocation limit's message names no format.
ImageError named(const ImageError& e) {
  const std::string text = e.what();
  return text.starts_with("GIF: ") ? e : ImageError("GIF: " + text);
}

Image read(std::span<const std::uint8_t> bytes, const Limits& limits) {
  Source source{bytes};
  int error = 0;
  Gif gif(DGifOpen(&source, on_read, &error));
  if (!gif) fail(error);
  // The logical screen is what gets allocated, however small the frame on it.
  check_header(limits, static_cast<std::uint64_t>(gif->SWidth), static_cast<std::uint64_t>(gif->SHeight), 4, 1);

  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) fail(*gif);
    if (record == TERMINATE_RECORD_TYPE) throw ImageError("GIF: the file holds no image");
    if (record == IMAGE_DESC_RECORD_TYPE) break;
    if (record != EXTENSION_RECORD_TYPE) throw ImageError("GIF: unexpected record");
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) fail(*gif);
    // The last graphic control block before the image applies to it.
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] == 4) {
      GraphicsControlBlock gcb{};
      if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) fail(*gif);
    }
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) fail(*gif);

  const GifImageDesc& frame = gif->Image;
  const long screen_w = gif->SWidth;
  const long screen_h = gif->SHeight;
  if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0 ||
      long{frame.Left} + frame.Width > screen_w || long{frame.Top} + frame.Height > screen_h) {
    throw ImageError("GIF: the first frame (" + std::to_string(frame.Width) + " x " + std::to_string(frame.Height) +
                     " at " + std::to_string(frame.Left) + ", " + std::to_string(frame.Top) +
                     ") does not lie within the screen (" + std::to_string(screen_w) + " x " +
                     std::to_string(screen_h) + ")");
  }
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr || colours->Colors == nullptr) throw ImageError("GIF: the image has no colour table");

  Image image;
  image.width = static_cast<std::size_t>(screen_w);
  image.height = static_cast<std::size_t>(screen_h);
  image.channels = 4;
  image.type = SampleType::U8;
  allocate(image);  // transparent black around the frame

  const auto fw = static_cast<std::size_t>(frame.Width);
  const auto fh = static_cast<std::size_t>(frame.Height);
  std::vector<GifPixelType> line(fw);
  // Interlaced rows arrive in four passes: every 8th from 0, every 8th from 4,
  // every 4th from 2, every 2nd from 1.
  constexpr std::size_t kStart[] = {0, 4, 2, 1};
  constexpr std::size_t kStep[] = {8, 8, 4, 2};
  const int passes = frame.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const std::size_t first = frame.Interlace ? kStart[pass] : 0;
    const std::size_t step = frame.Interlace ? kStep[pass] : 1;
    for (std::size_t y = first; y < fh; y += step) {
      if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) fail(*gif);
      std::uint8_t* out = image.u8.data() + ((y + static_cast<std::size_t>(frame.Top)) * image.width +
                                             static_cast<std::size_t>(frame.Left)) *
                                                4;
      for (std::size_t x = 0; x < fw; ++x, out += 4) {
        const int index = line[x];
        // A transparent pixel keeps its colour (what a conversion to RGB
        // shows); an index past the colour table shows as black.
        if (index < colours->ColorCount) {
          const GifColorType& c = colours->Colors[index];
          out[0] = c.Red;
          out[1] = c.Green;
          out[2] = c.Blue;
        }
        out[3] = index == transparent ? 0 : 255;
      }
    }
  }
  return image;
}

}  // namespace

Image decode_gif(std::span<const std::uint8_t> bytes, const Limits& limits) {
  try {
    return read(bytes, limits);
  } catch (const SizeRefused&) {
    throw;
  } catch (const ImageError& e) {
    throw named(e);
  }
}

}  // namespace tavrin::visual::image
