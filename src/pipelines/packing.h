#pragma once
// The output types of an embedding answer: the float vector as it is, as
// bytes, or as its sign bits packed eight to a byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::pipelines {

enum class EmbeddingType { Float, Int8, Uint8, Binary, Ubinary, Base64 };

// "float", "int8", "uint8", "binary", "ubinary", "base64"; none for another name.
std::optional<EmbeddingType> embedding_type(std::string_view name);
std::string_view type_name(EmbeddingType type);

// int8 and uint8 scale every value from the fixed range [-1, 1] (all a unit
// vector's values lie in it) to 256 steps, as sentence-transformers'
// quantize_embeddings does with that range as its calibration:
// uint8 = trunc((v + 1) / (2/255)) in float32, int8 = uint8 - 128. A fixed
// range keeps a text's bytes the same whatever else is in the request.
std::vector<std::int32_t> to_int8(const std::vector<float>& vector);
std::vector<std::int32_t> to_uint8(const std::vector<float>& vector);

// The bits (value > 0) eight to a byte, the first value in the highest bit,
// the last byte padded with zero bits; ubinary is the byte, binary the byte
// less 128 (numpy's packbits, as quantize_embeddings packs them).
std::vector<std::int32_t> to_ubinary(const std::vector<float>& vector);
std::vector<std::int32_t> to_binary(const std::vector<float>& vector);

// Appends the vector in this type as JSON: an array of numbers, or for
// base64 the string of its little-endian float32 bytes.
void append_as(std::string& out, const std::vector<float>& vector, EmbeddingType type);

}  // namespace tavrin::pipelines
