// libFuzzer: from_base64 either decodes or throws Base64Error, and whatever it
// decodes encodes back to the payload it was given (modulo padding).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/visual/base64.h"

namespace {

// Emits no "=" padding, so the caller strips padding before comparing. Each full triple gives four
// symbols, and one or two left-over bytes give two or three.
std::string encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned w = unsigned{bytes[i]} << 16 | unsigned{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(w >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    // Missing bytes count as zero bits: the single byte "M" gives "TQ".
    unsigned w = unsigned{bytes[i]} << 16;
    if (rest == 2) w |= unsigned{bytes[i + 1]} << 8;
    for (std::size_t k = 0; k <= rest; ++k) out += kAlphabet[(w >> (18 - 6 * k)) & 63];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint8_t> bytes;
  try {
    bytes = tavrin::visual::from_base64(text);
  } catch (const tavrin::visual::Base64Error&) {
    return 0;
  }
  // The header is split off as in from_base64, at the first comma.
  const auto comma = text.find(',');
  std::string_view payload = comma == std::string_view::npos ? text : text.substr(comma + 1);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  // An exact match can be demanded because the decoder refuses spare bits: "TR==" throws, where
  // decoding it to "M" would encode back as "TQ".
  if (encode(bytes) != payload) std::abort();
  return 0;
}
