#include "src/tok/wordpiece.h"

#include <nlohmann/json.hpp>

#include "src/tok/json_util.h"

namespace tavrin::tok {

Vocab vocab_from_json(const nlohmann::json& j, const std::string& what) {
  const auto& v = json::require(j, what, "vocab");
  if (!v.is_object()) json::fail(what, "field 'vocab' must map tokens to ids");
  Vocab vocab;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& token = it.key();
    if (!unicode::is_valid_utf8(token)) json::fail(what, "vocabulary holds a token that is not valid UTF-8");
    vocab.add(token, json::as_id(it.value(), what, "vocab"));
  }
  return vocab;
}

WordPieceModel::WordPieceModel(Vocab vocab, std::string unk_token, std::string prefix,
                               std::size_t max_chars)
    : vocab_(std::move(vocab)), unk_token_(std::move(unk_token)), prefix_(std::move(prefix)), max_chars_(max_chars) {}

ModelPtr WordPieceModel::from_json(const nlohmann::json& j) {
  const std::string what = "model WordPiece";
  json::check_keys(j, what, {"type", "vocab", "unk_token", "continuing_subword_prefix", "max_input_chars_per_word"});
  return std::make_unique<WordPieceModel>(vocab_from_json(j, what), json::get_string(j, what, "unk_token", "[UNK]"),
                                          json::get_string(j, what, "continuing_subword_prefix", "##"),
                                          json::get_uint(j, what, "max_input_chars_per_word", 100));
}

void WordPieceModel::push_unknown(std::string_view piece, std::vector<Token>& out) const {
  auto id = vocab_.id(unk_token_);
  if (!id) throw TokenizerError("WordPiece: the unknown token '" + unk_token_ + "' is not in the vocabulary");
  out.push_back({*id, unk_token_, {0, piece.size()}});
}

void WordPieceModel::tokenize(std::string_view piece, std::vector<Token>& out) const {
  if (unicode::count_chars(piece) > max_chars_) {
    push_unknown(piece, out);
    return;
  }
  const std::size_t first = out.size();
  const std::size_t max_bytes = vocab_.max_token_bytes();
  std::string candidate;  // prefix + piece of the word, for continuation lookups
  candidate.reserve(prefix_.size() + piece.size());
  std::size_t start = 0;
  while (start < piece.size()) {
    // Nothing longer than the longest vocabulary entry can match.
    const std::size_t room = start == 0 ? max_bytes : (max_bytes > prefix_.size() ? max_bytes - prefix_.size() : 0);
    std::size_t end = piece.size() - start > room ? start + room : piece.size();
    while (end > start && end < piece.size() &&
           (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) {
      --end;  // back to a character boundary
    }
    std::optional<std::uint32_t> found;
    while (end > start) {
      if (start == 0) {
        found = vocab_.id(piece.substr(0, end));
      } else {
        candidate.assign(prefix_);
        candidate.append(piece.substr(start, end - start));
        found = vocab_.id(candidate);
      }
      if (found) break;
      --end;
      while (end > start && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) --end;
    }
    if (!found) {
      out.resize(first);
      push_unknown(piece, out);
      return;
    }
    std::string value;
    if (start == 0) {
      value.assign(piece.substr(0, end));
    } else {
      value.reserve(prefix_.size() + end - start);
      value.assign(prefix_).append(piece.substr(start, end - start));
    }
    out.push_back({*found, std::move(value), {start, end}});
    start = end;
  }
}

ModelPtr WordLevelModel::from_json(const nlohmann::json& j) {
  const std::string what = "model WordLevel";
  json::check_keys(j, what, {"type", "vocab", "unk_token"});
  return std::make_unique<WordLevelModel>(vocab_from_json(j, what), json::get_string(j, what, "unk_token", "<unk>"));
}

void WordLevelModel::tokenize(std::string_view piece, std::vector<Token>& out) const {
  if (auto id = vocab_.id(piece)) {
    out.push_back({*id, std::string(piece), {0, piece.size()}});
    return;
  }
  auto unk = vocab_.id(unk_token_);
  if (!unk) throw TokenizerError("WordLevel: the unknown token '" + unk_token_ + "' is not in the vocabulary");
  out.push_back({*unk, unk_token_, {0, piece.size()}});
}

}  // namespace tavrin::tok
