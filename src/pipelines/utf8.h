#pragma once
// UTF-8 helpers shared by the readers and the JSON writer.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::pipelines {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not form one (overlong forms, surrogates and values above
// U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Appends `s` to `out`, replacing each maximal invalid subsequence by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace tavrin::pipelines
