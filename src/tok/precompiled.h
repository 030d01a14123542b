#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/tok/normalizer.h"

namespace tavrin::tok {

// SentencePiece's precompiled character map: a double-array trie (darts-clone
// layout) from UTF-8 sequences to offsets into a pool of NUL-terminated
// replacement strings.
class CharsMap {
 public:
  // The blob: trie size in bytes (u32, little endian), the trie units, the pool.
  // Throws TokenizerError when it is malformed.
  explicit CharsMap(std::string_view blob);

  // The replacement of the shortest prefix of chunk that the map holds, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string pool_;
};

// Normalizes with the character map, one grapheme cluster at a time: a short cluster
// (under 6 bytes) is looked up whole, otherwise each character on its own.
class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(CharsMap map);
  static NormalizerPtr from_json(const nlohmann::json& j, const std::string& what);
  void normalize(NormalizedString& s) const override;
  // The map works on grapheme clusters, which never join a visible ASCII character
  // and the space after it.
  bool same_when_cut_before_blanks() const override { return true; }

 private:
  // ASCII, or grapheme-break class Other: such a character next to another one is
  // a cluster of its own (bar CR LF).
  bool plain(char32_t c) const;

  CharsMap map_;
  // What the map makes of each ASCII character alone (nullopt: kept).
  std::optional<std::string_view> ascii_[128];
  // Over the BMP, bit per character: plain(), and whether the map holds it alone.
  std::vector<std::uint64_t> plain_bmp_;
  std::vector<std::uint64_t> mapped_bmp_;
};

// Standard base64 (with or without padding); nullopt when the text is not base64.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace tavrin::tok
