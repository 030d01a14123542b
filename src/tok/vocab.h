/*
 * Keeps a two-way table of tokens and ids: a hash map answers string to id, and vectors indexed by
 * id answer the reverse. add() fills both sides. The views handed out point into the table's own
 * strings, so they must not be kept across a later add().
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin::tok {

// Hashes std::string and std::string_view alike, so lookups never build a string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A token <-> id table.
class Vocab {
 public:
  static constexpr std::uint32_t kMaxId = 1u << 24;
  void add(std::string token, std::uint32_t id);
  std::optional<std::uint32_t> id(std::string_view token) const {
    auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string_view> token(std::uint32_t id) const {
    if (id >= tokens_.size() || !has_[id]) return std::nullopt;
    return tokens_[id];
  }
  std::size_t size() const { return ids_.size(); }
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& [token, id] : ids_) fn(std::string_view(token), id);
  }
  std::size_t max_token_bytes() const { return max_bytes_; }

 private:
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
  std::vector<std::string> tokens_;
  // Tells a gap from an added empty token: with only ids 0 and 5 added, tokens_ holds six strings
  // and 1 to 4 are gaps.
  std::vector<bool> has_;
  std::size_t max_bytes_ = 0;
};

}  // namespace tavrin::tok
