#pragma once
// Base64 payloads of data URLs.

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tavrin::visual {

class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Drops everything up to and including the first "," (a data-URL header; a
// text without "," is all payload), then decodes the standard alphabet with
// optional "=" padding: at most two, only at the end, and only where the
// length calls for them. Anything else throws Base64Error naming the byte and
// its offset in the payload: white space, URL-safe symbols, a lone trailing
// symbol that cannot form a byte, or a last symbol with bits that no encoder
// sets.
std::vector<std::uint8_t> from_base64(std::string_view text);

}  // namespace tavrin::visual
