#pragma once
// Compact JSON for the response records: keys in ascending byte order, floats
// widened to double in their shortest round-trip form, non-finite as null.
// Each pipeline writes its own record with these pieces.

#include <cstdint>
#include <string>
#include <string_view>

#include "src/pipelines/records.h"

namespace tavrin::pipelines {

// Longest text format_float can write.
inline constexpr std::size_t kMaxFloatChars = 24;
// Room format_float needs at `out`: it stores whole blocks, past the text's end.
inline constexpr std::size_t kFloatBufferSize = 48;

// Writes a finite float widened to double: the shortest digits that read back
// as that double, laid out as 1.0, 0.10000000149011612, 123.5, 1e-7, 1.5e16
// (an exponent only below 1e-5 and from 1e16 up). Returns the end; `out`
// must have kFloatBufferSize bytes of room.
char* format_float(char* out, float value);
// The same layout for any finite double.
char* format_double(char* out, double value);

void append_float(std::string& out, float value);  // null when not finite
void append_u64(std::string& out, std::uint64_t value);
// A JSON string: quotes, backslashes and control characters escaped, other
// characters as they are; invalid UTF-8 becomes U+FFFD so the body stays valid.
void append_json_string(std::string& out, std::string_view text);
void append_rows(std::string& out, const Rows& rows);
// Fewest bytes append_rows writes per value: "0.0" and a separator.
inline constexpr std::size_t kMinFloatBytes = 4;
// The bytes append_rows would write, counted without writing them; the count
// stops early once it is past `stop_past`.
std::size_t rows_json_bytes(const Rows& rows, std::size_t stop_past);
void append_shape(std::string& out, const Shape& shape);

std::string to_json(const EncodeResponse& response);

}  // namespace tavrin::pipelines
