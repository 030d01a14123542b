#include "src/tok/unigram.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <map>

#include "src/tok/error.h"
#include "src/tok/json_util.h"
#include "src/tok/scratch.h"
#include "src/tok/unicode.h"

namespace tavrin::tok {

namespace {

using Json = nlohmann::json;

// A piece no vocabulary entry covers scores this much below the worst piece.
constexpr double kUnknownPenalty = 10.0;

// The reference reads a score as its decimal digits made an integer, then divided or
// multiplied once by a power of ten, which can land one unit in the last place away
// from the nearest double. Segmentations that tie on paper are then decided by those
// bits (a run of 25 dashes in t5-small's file), so scores are rebuilt the same way
// from the shortest decimal form of the value, which is how these files are written.
double as_reference_reads(double v) {
  if (!std::isfinite(v) || v == 0.0) return v;
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return v;
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t significand = 0;
  int exponent = 0;
  int digits = 0;
  bool after_point = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
    ++digits;
    if (after_point) --exponent;
  }
  if (digits > 19 || p == end) return v;
  const char* e = p + 1;
  if (e < end && *e == '+') ++e;
  int written_exponent = 0;
  if (std::from_chars(e, end, written_exponent).ec != std::errc()) return v;
  exponent += written_exponent;
  auto pow10 = [](int k) { return std::strtod(("1e" + std::to_string(k)).c_str(), nullptr); };
  double f = static_cast<double>(significand);
  if (exponent >= 0) {
    if (exponent > 308) return v;
    f *= pow10(exponent);
  } else {
    while (-exponent > 308 && f != 0.0) {
      f /= 1e308;
      exponent += 308;
    }
    if (-exponent <= 308) f /= pow10(-exponent);
  }
  return negative ? -f : f;
}

}  // namespace

void PieceTrie::build(const std::vector<std::string>& keys) {
  // Build with ordered maps, then flatten into sorted edge arrays.
  struct Building {
    std::int32_t value = -1;
    std::map<unsigned char, std::uint32_t> children;
  };
  std::vector<Building> tmp(1);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::uint32_t node = 0;
    for (const unsigned char b : unicode::as_bytes(keys[k])) {
      auto it = tmp[node].children.find(b);
      if (it == tmp[node].children.end()) {
        tmp.emplace_back();
        const auto created = static_cast<std::uint32_t>(tmp.size() - 1);
        tmp[node].children.emplace(b, created);
        node = created;
      } else {
        node = it->second;
      }
    }
    // The last of equal pieces wins, like the id map.
    if (!keys[k].empty()) tmp[node].value = static_cast<std::int32_t>(k);
  }
  nodes_.assign(tmp.size(), Node{});
  labels_.clear();
  targets_.clear();
  for (std::size_t n = 0; n < tmp.size(); ++n) {
    nodes_[n].value = tmp[n].value;
    nodes_[n].first_edge = static_cast<std::uint32_t>(labels_.size());
    nodes_[n].edge_count = static_cast<std::uint32_t>(tmp[n].children.size());
    for (const auto& [label, target] : tmp[n].children) {
      labels_.push_back(label);
      targets_.push_back(target);
    }
  }
}

std::uint32_t PieceTrie::child(std::uint32_t node, unsigned char b) const {
  const Node& n = nodes_[node];
  const auto* begin = labels_.data() + n.first_edge;
  const auto* end = begin + n.edge_count;
  const auto* it = std::lower_bound(begin, end, b);
  if (it == end || *it != b) return kNone;
  return targets_[static_cast<std::size_t>(it - labels_.data())];
}

UnigramModel::UnigramModel(std::vector<std::pair<std::string, double>> pieces, std::optional<std::size_t> unk_id,
                           bool byte_fallback)
    : pieces_(std::move(pieces)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
  if (pieces_.empty()) throw TokenizerError("Unigram: the vocabulary is empty");
  if (pieces_.size() >= Vocab::kMaxId) throw TokenizerError("Unigram: the vocabulary is too large");
  if (unk_id_ && *unk_id_ >= pieces_.size()) throw TokenizerError("Unigram: unk_id is not in the vocabulary");
  min_score_ = std::numeric_limits<double>::infinity();
  std::vector<std::string> keys;
  keys.reserve(pieces_.size());
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    ids_.insert_or_assign(pieces_[i].first, static_cast<std::uint32_t>(i));
    keys.push_back(pieces_[i].first);
    if (pieces_[i].second < min_score_) min_score_ = pieces_[i].second;
  }
  trie_.build(keys);
}

ModelPtr UnigramModel::from_json(const Json& j) {
  const std::string what = "model Unigram";
  json::check_keys(j, what, {"type", "unk_id", "vocab", "byte_fallback"});
  const Json& vocab = json::require(j, what, "vocab");
  if (!vocab.is_array()) json::fail(what, "field 'vocab' must be a list of [piece, score]");
  std::vector<std::pair<std::string, double>> pieces;
  pieces.reserve(vocab.size());
  for (const Json& item : vocab) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_number()) {
      json::fail(what, "field 'vocab' must be a list of [piece, score]");
    }
    std::string piece = item[0].get<std::string>();
    if (!unicode::is_valid_utf8(piece)) json::fail(what, "vocabulary holds a piece that is not valid UTF-8");
    pieces.emplace_back(std::move(piece), as_reference_reads(item[1].get<double>()));
  }
  std::optional<std::size_t> unk_id;
  if (auto it = j.find("unk_id"); it != j.end() && !it->is_null()) {
    unk_id = json::as_id(*it, what, "unk_id");
  }
  try {
    return std::make_unique<UnigramModel>(std::move(pieces), unk_id, json::get_bool(j, what, "byte_fallback", false));
  } catch (const TokenizerError& e) {
    json::fail(what, e.what());
  }
}

std::optional<std::uint32_t> UnigramModel::token_to_id(std::string_view token) const {
  auto it = ids_.find(token);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> UnigramModel::id_to_token(std::uint32_t id) const {
  if (id >= pieces_.size()) return std::nullopt;
  return pieces_[id].first;
}

void UnigramModel::segment(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  struct Best {
    std::size_t id = 0;
    double score = 0.0;
    std::size_t starts_at = 0;
    bool reached = false;
  };
  const std::size_t size = text.size();
  const double unk_score = min_score_ - kUnknownPenalty;
  thread_local std::vector<Best> best;
  best.assign(size + 1, Best{});
  std::size_t start = 0;
  while (start < size) {
    const double base = best[start].score;
    const std::size_t char_len = unicode::lead_len(static_cast<unsigned char>(text[start]));
    bool has_single = false;
    trie_.common_prefixes(text.substr(start), [&](std::size_t len, std::size_t id) {
      Best& target = best[start + len];
      const double candidate = pieces_[id].second + base;
      if (!target.reached || candidate > target.score) {
        target = Best{id, candidate, start, true};
      }
      if (len == char_len) has_single = true;
    });
    if (!has_single) {
      if (!unk_id_) throw TokenizerError("Unigram: a character is not in the vocabulary and there is no unk_id");
      Best& target = best[start + char_len];
      const double candidate = unk_score + base;
      if (!target.reached || candidate > target.score) {
        target = Best{*unk_id_, candidate, start, true};
      }
    }
    start += char_len;
  }
  // Walk back from the end; neighbouring unknown pieces become one.
  const std::size_t first = out.size();
  bool previous_unknown = false;
  for (std::size_t end = size; end > 0;) {
    const Best& node = best[end];
    const bool unknown = unk_id_ && node.id == *unk_id_;
    if (unknown && previous_unknown) {
      out.back().first = node.starts_at;
    } else {
      out.emplace_back(node.starts_at, end);
    }
    previous_unknown = unknown;
    end = node.starts_at;
  }
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  trim_scratch(best);
}

void UnigramModel::tokenize(std::string_view piece, std::vector<Token>& out) const {
  if (piece.empty()) return;
  thread_local std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.clear();
  segment(piece, ranges);
  for (const auto& [s, e] : ranges) {
    const std::string_view text = piece.substr(s, e - s);
    if (auto id = token_to_id(text)) {
      out.push_back({*id, std::string(text), {s, e}});
      continue;
    }
    if (byte_fallback_) {
      // Each byte as <0xNN>, all with the range of the whole piece, when all exist.
      const std::size_t mark = out.size();
      bool all = true;
      char buf[8];
      for (const unsigned char b : unicode::as_bytes(text)) {
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        auto byte_id = token_to_id(buf);
        if (!byte_id) {
          all = false;
          break;
        }
        out.push_back({*byte_id, buf, {s, e}});
      }
      if (all) continue;
      out.resize(mark);
    }
    if (!unk_id_) throw TokenizerError("Unigram: a piece is not in the vocabulary and there is no unk_id");
    out.push_back({static_cast<std::uint32_t>(*unk_id_), std::string(text), {s, e}});
  }
  trim_scratch(ranges);
}

}  // namespace tavrin::tok
