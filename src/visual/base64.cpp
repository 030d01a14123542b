#include "src/visual/base64.h"

#include <array>
#include <string>

namespace tavrin::visual {

namespace {

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

// The first byte from `from` on that is neither a symbol nor "=", else the
// first misplaced "=": a stray character is named before the padding it displaced.
[[noreturn]] void refuse(std::string_view payload, std::size_t from) {
  std::size_t at = payload.find('=', from);
  for (std::size_t k = from; k < payload.size(); ++k) {
    if (kTable[static_cast<unsigned char>(payload[k])] == kInvalid && payload[k] != '=') {
      at = k;
      break;
    }
  }
  throw Base64Error("Invalid byte " + std::to_string(static_cast<unsigned char>(payload[at])) + ", offset " +
                    std::to_string(at) + ".");
}

std::uint32_t symbol(std::string_view payload, std::size_t offset) {
  const std::uint8_t v = kTable[static_cast<unsigned char>(payload[offset])];
  if (v == kInvalid) refuse(payload, offset);
  return v;
}

}  // namespace

std::vector<std::uint8_t> from_base64(std::string_view text) {
  const auto comma = text.find(',');
  const std::string_view payload = comma == std::string_view::npos ? text : text.substr(comma + 1);

  // Padding: the "=" run at the end; any "=" before it is an invalid byte in the loops below.
  std::size_t symbols = payload.size();
  while (symbols > 0 && payload[symbols - 1] == '=') --symbols;
  const std::size_t padding = payload.size() - symbols;
  const std::size_t tail = symbols % 4;

  // Check every symbol before the length, so that a stray character is named
  // even when it also spoils the length.
  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t a = kTable[static_cast<unsigned char>(payload[i])];
    const std::uint32_t b = kTable[static_cast<unsigned char>(payload[i + 1])];
    const std::uint32_t c = kTable[static_cast<unsigned char>(payload[i + 2])];
    const std::uint32_t d = kTable[static_cast<unsigned char>(payload[i + 3])];
    // Valid symbols are below 64; kInvalid has the top bits set.
    if (((a | b | c | d) & 0xc0) != 0) refuse(payload, i);
    const std::uint32_t word = a << 18 | b << 12 | c << 6 | d;
    out.push_back(static_cast<std::uint8_t>(word >> 16));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
    out.push_back(static_cast<std::uint8_t>(word));
  }
  std::array<std::uint32_t, 3> last{};
  for (std::size_t k = 0; k < tail; ++k) last[k] = symbol(payload, i + k);

  if (tail == 1) {
    throw Base64Error("Invalid length: the last symbol (offset " + std::to_string(i) + ") cannot form a byte.");
  }
  if (padding > 2 || (padding != 0 && padding != 4 - tail)) {
    throw Base64Error("Invalid padding: " + std::to_string(padding) + " \"=\" after " + std::to_string(symbols) +
                      " symbols.");
  }
  const auto invalid_last_symbol = [&] {
    const std::size_t at = i + tail - 1;
    return Base64Error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(payload[at])) + ", offset " +
                       std::to_string(at) + ".");
  };
  if (tail == 2) {
    if ((last[1] & 0x0f) != 0) throw invalid_last_symbol();
    out.push_back(static_cast<std::uint8_t>(last[0] << 2 | last[1] >> 4));
  } else if (tail == 3) {
    if ((last[2] & 0x03) != 0) throw invalid_last_symbol();
    out.push_back(static_cast<std::uint8_t>(last[0] << 2 | last[1] >> 4));
    out.push_back(static_cast<std::uint8_t>((last[1] & 0x0f) << 4 | last[2] >> 2));
  }
  return out;
}

}  // namespace tavrin::visual
