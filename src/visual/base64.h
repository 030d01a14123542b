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
// optional "=" padding. Any other character, white space included, throws.
std::vector<std::uint8_t> from_base64(std::string_view text);

}  // namespace tavrin::visual
