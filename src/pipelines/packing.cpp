/*
 * Turns one float vector into the JSON text of a requested output type. append_as chooses the
 * form: floats are written directly, base64 goes through its own writer, and the four integer
 * types are first converted to a list of int32 values. Each signed conversion runs its unsigned
 * counterpart and subtracts 128, so a change to the scaling or the bit order reaches both.
 */
#include "src/pipelines/packing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "src/pipelines/json_writer.h"

namespace tavrin::pipelines {

namespace {

// Read in both directions, by name and by type. The array size must equal the number of rows: a
// spare row would map the empty name to Float.
constexpr std::array<std::pair<std::string_view, EmbeddingType>, 6> kNames{{
    {"float", EmbeddingType::Float},
    {"int8", EmbeddingType::Int8},
    {"uint8", EmbeddingType::Uint8},
    {"binary", EmbeddingType::Binary},
    {"ubinary", EmbeddingType::Ubinary},
    {"base64", EmbeddingType::Base64},
}};

// The steps above the range's start, in float32 as numpy computes them.
float steps_above_start(float v) {
  const float step = 2.0f / 255.0f;
  const float shifted = v + 1.0f;
  // 0.5 gives 1.5 / step = 191.25. The float step is slightly above 2/255, so 1.0 lands just below
  // 255 and truncates to 254.
  return shifted / step;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, const std::vector<float>& vector) {
  std::string bytes;
  bytes.reserve(vector.size() * 4);
  for (float v : vector) {
    const auto u = std::bit_cast<std::uint32_t>(v);
    // Shifting out the lowest byte first gives little-endian order whatever the host's byte order.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((u >> shift) & 0xFFu));
  }
  out += '"';
  // Three bytes become four characters, with '=' filling a short last group: 1.0f is 00 00 80 3f,
  // written "AACA" then "Pw==".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t rest = std::min<std::size_t>(3, bytes.size() - i);
    // Going through unsigned char matters where char is signed: 0x80 would otherwise extend into
    // the high bits and push n >> 18 past the table.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest > 1) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (rest > 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63u];
    out += rest > 1 ? kBase64[(n >> 6) & 63u] : '=';
    out += rest > 2 ? kBase64[n & 63u] : '=';
  }
  out += '"';
}

}  // namespace

std::optional<EmbeddingType> embedding_type(std::string_view name) {
  for (const auto& [known, type] : kNames) {
    if (known == name) return type;
  }
  return std::nullopt;
}

std::string_view type_name(EmbeddingType type) {
  for (const auto& [known, named] : kNames) {
    if (named == type) return known;
  }
  return {};
}

// Values outside [-1, 1] (a model that does not normalise) are held at its ends.
std::vector<std::int32_t> to_uint8(const std::vector<float>& vector) {
  std::vector<std::int32_t> out;
  out.reserve(vector.size());
  // Clamping comes before the cast, so 3.0 gives 254 and -3.0 gives 0.
  for (float v : vector) out.push_back(static_cast<std::int32_t>(steps_above_start(std::clamp(v, -1.0f, 1.0f))));
  return out;
}

std::vector<std::int32_t> to_int8(const std::vector<float>& vector) {
  auto out = to_uint8(vector);
  for (auto& value : out) value -= 128;
  return out;
}

std::vector<std::int32_t> to_ubinary(const std::vector<float>& vector) {
  // Rounds up, so nine values take two bytes and an empty vector takes none.
  std::vector<std::int32_t> out((vector.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    // Value 0 sets bit 7: {1, -1, 1} gives 128 + 32 = 160.
    if (vector[i] > 0.0f) out[i / 8] |= 1 << (7 - i % 8);
  }
  return out;
}

std::vector<std::int32_t> to_binary(const std::vector<float>& vector) {
  auto out = to_ubinary(vector);
  // A subtraction, not a reinterpretation of the bits: 149 becomes 21, not -107.
  for (auto& byte : out) byte -= 128;
  return out;
}

void append_as(std::string& out, const std::vector<float>& vector, EmbeddingType type) {
  if (type == EmbeddingType::Base64) return append_base64(out, vector);
  out += '[';
  if (type == EmbeddingType::Float) {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      if (i > 0) out += ',';
      append_float(out, vector[i]);
    }
  } else {
    // The last branch takes whatever the others did not name, so a new enum value needs its own
    // branch here.
    const auto values = type == EmbeddingType::Int8     ? to_int8(vector)
                        : type == EmbeddingType::Uint8  ? to_uint8(vector)
                        : type == EmbeddingType::Binary ? to_binary(vector)
                                                        : to_ubinary(vector);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(values[i]);
    }
  }
  out += ']';
}

}  // namespace tavrin::pipelines
