#include "src/tok/vocab.h"

#include <algorithm>

#include "src/tok/error.h"

namespace tavrin::tok {

void Vocab::add(std::string token, std::uint32_t id) {
  // Real vocabularies stay far below this; a larger id is a broken file, not a
  // reason to allocate gigabytes.
  if (id >= kMaxId) throw TokenizerError("token id " + std::to_string(id) + " is out of range");
  if (id >= tokens_.size()) {
    tokens_.resize(std::size_t{id} + 1);
    has_.resize(std::size_t{id} + 1, false);
  }
  tokens_[id] = token;
  has_[id] = true;
  max_bytes_ = std::max(max_bytes_, token.size());
  ids_.insert_or_assign(std::move(token), id);
}

}  // namespace tavrin::tok
