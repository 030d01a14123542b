#pragma once

#include <stdexcept>
#include <string>

namespace tavrin::tok {

// The one error type of the tokenizer library: bad tokenizer files, unsupported
// components and texts that cannot be encoded all surface as this.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavrin::tok
