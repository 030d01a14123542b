/*
 * Splits a word into the vocabulary pieces with the highest total score. from_json checks the file
 * and the constructor derives the id map, the flat score array and the byte trie from the pieces.
 * Both tokenize methods go through for_each_piece, which answers from the thread's word cache or
 * calls pieces_uncached; that runs segment and then resolves the unknown runs. The tokenizing
 * methods leave the model unchanged and keep their working buffers per thread.
 */
#include "src/tok/unigram.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <span>

#include "src/tok/error.h"
#include "src/tok/json_util.h"
#include "src/tok/scratch.h"
#include "src/tok/unicode.h"
#include "src/tok/word_cache.h"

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
  // Without a precision, to_chars writes the shortest digits that read back as v, at most 17 of
  // them, so the significand fits 64 bits.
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
  // from_chars does not accept a leading plus sign, which to_chars writes for exponents that are
  // not negative.
  if (e < end && *e == '+') ++e;
  int written_exponent = 0;
  if (std::from_chars(e, end, written_exponent).ec != std::errc()) return v;
  // For -12.130167007446289 the text is -1.2130167007446289e+01: the significand is
  // 12130167007446289, the 16 digits after the point give -16, and adding 1 leaves a single
  // division by 1e15.
  exponent += written_exponent;
  auto pow10 = [](int k) { return std::strtod(("1e" + std::to_string(k)).c_str(), nullptr); };
  double f = static_cast<double>(significand);
  if (exponent >= 0) {
    if (exponent > 308) return v;
    f *= pow10(exponent);
  } else {
    // A power of ten above 308 does not fit a double, so tiny values are divided in steps: 5e-324
    // is first divided by 1e308, then by 1e16.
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
  // Build with ordered maps, then flatten.
  struct Building {
    std::int32_t value = -1;
    std::map<unsigned char, std::uint32_t> children;
  };
  // Node 0 is the root, where common_prefixes starts every walk.
  std::vector<Building> tmp(1);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::uint32_t node = 0;
    for (const unsigned char b : unicode::as_bytes(keys[k])) {
      auto it = tmp[node].children.find(b);
      if (it == tmp[node].children.end()) {
        // Growing tmp may move its elements, so the parent is looked up again through tmp[node]
        // and no reference to it is kept across this call.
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
  // Nodes keep their index from tmp, so the child indices collected above stay valid as targets.
  nodes_.assign(tmp.size(), Node{});
  labels_.clear();
  targets_.clear();
  dense_.clear();
  for (std::size_t n = 0; n < tmp.size(); ++n) {
    Node& node = nodes_[n];
    node.value = tmp[n].value;
    node.count = static_cast<std::uint32_t>(tmp[n].children.size());
    // This has to be the same test as in child(), which decides from count alone whether first
    // points into dense_ or into labels_ and targets_.
    if (node.count > kDenseFrom) {
      node.first = static_cast<std::uint32_t>(dense_.size());
      // Unused slots hold kNone, which child() returns as "no such child"; a node with 13 children
      // still takes 256 entries.
      dense_.resize(dense_.size() + 256, kNone);
      for (const auto& [label, target] : tmp[n].children) dense_[node.first + label] = target;
      continue;
    }
    node.first = static_cast<std::uint32_t>(labels_.size());
    // labels_ and targets_ grow together, so one index serves both.
    for (const auto& [label, target] : tmp[n].children) {
      labels_.push_back(label);
      targets_.push_back(target);
    }
  }
}

UnigramModel::UnigramModel(std::vector<std::pair<std::string, double>> pieces, std::optional<std::size_t> unk_id,
                           bool byte_fallback)
    : pieces_(std::move(pieces)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
  if (pieces_.empty()) throw TokenizerError("Unigram: the vocabulary is empty");
  if (pieces_.size() >= Vocab::kMaxId) throw TokenizerError("Unigram: the vocabulary is too large");
  // segment hands out *unk_id_ as a token id, so it must name an existing piece.
  if (unk_id_ && *unk_id_ >= pieces_.size()) throw TokenizerError("Unigram: unk_id is not in the vocabulary");
  static std::atomic<std::uint64_t> models{0};
  // Numbers start at 1 and are not reused, so a model built at the address of a destroyed one
  // still has its own serial.
  serial_ = ++models;
  min_score_ = std::numeric_limits<double>::infinity();
  scores_.reserve(pieces_.size());
  std::vector<std::string> keys;
  keys.reserve(pieces_.size());
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    // With duplicate pieces the last index wins here and in the trie alike. The earlier entry
    // stays in pieces_, so ids do not shift and id_to_token still answers for it.
    ids_.insert_or_assign(pieces_[i].first, static_cast<std::uint32_t>(i));
    keys.push_back(pieces_[i].first);
    scores_.push_back(pieces_[i].second);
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
    // segment moves from character to character, so every piece has to end on a character
    // boundary; a piece ending inside a character would reach an offset that is never a start.
    if (!unicode::is_valid_utf8(piece)) json::fail(what, "vocabulary holds a piece that is not valid UTF-8");
    pieces.emplace_back(std::move(piece), as_reference_reads(item[1].get<double>()));
  }
  std::optional<std::size_t> unk_id;
  // A null unk_id counts as absent. Such a model loads, and segment throws only once it needs the
  // unknown piece.
  if (auto it = j.find("unk_id"); it != j.end() && !it->is_null()) {
    unk_id = json::as_id(*it, what, "unk_id");
  }
  try {
    return std::make_unique<UnigramModel>(std::move(pieces), unk_id, json::get_bool(j, what, "byte_fallback", false));
  } catch (const TokenizerError& e) {
    // Constructor errors are reported again with the model's name in front. Nothing is returned
    // after this call, so fail must not come back.
    json::fail(what, e.what());
  }
}

std::optional<std::uint32_t> UnigramModel::token_to_id(std::string_view token) const {
  auto it = ids_.find(token);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// The view points into pieces_ and must not outlive the model.
std::optional<std::string_view> UnigramModel::id_to_token(std::uint32_t id) const {
  if (id >= pieces_.size()) return std::nullopt;
  return pieces_[id].first;
}

// Runs forward over the character starts, keeping the best way to reach each offset, then follows
// starts_at back from the end. With a, c and d at 0 and cd at 1, "acd" reaches offset 3 with 1
// through cd; c then d offers only 0, so the walk back gives cd, then a. text must be valid UTF-8,
// and results are appended to out.
void UnigramModel::segment(std::string_view text, std::vector<Range>& out) const {
  // 16 bytes a text byte: the scratch of one long word stays small.
  constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();
  // The best path found so far to one byte offset: its total score, and the start and id of its
  // last piece. kUnreached in starts_at means no path yet, whatever the score says.
  struct Best {
    double score;
    std::uint32_t starts_at;
    std::uint32_t id;
  };
  const std::size_t size = text.size();
  // Offsets are stored in 32 bits and the largest value is taken by kUnreached.
  if (size >= kUnreached) throw TokenizerError("Unigram: the piece is too long");
  // If the worst piece scores -1, an unknown character costs -11.
  const double unk_score = min_score_ - kUnknownPenalty;
  const double* scores = scores_.data();
  thread_local std::vector<Best> best;
  best.assign(size + 1, Best{0.0, kUnreached, 0});
  std::size_t start = 0;
  while (start < size) {
    const double base = best[start].score;
    const std::size_t char_len = unicode::lead_len(static_cast<unsigned char>(text[start]));
    bool has_single = false;
    trie_.common_prefixes(text.substr(start), [&](std::size_t len, std::size_t id) {
      Best& target = best[start + len];
      const double candidate = scores[id] + base;
      // Ties keep the earlier start.
      if (target.starts_at == kUnreached || candidate > target.score) {
        target = Best{candidate, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(id)};
      }
      // A piece covering exactly this character already makes the next start reachable, so no
      // unknown step is needed.
      if (len == char_len) has_single = true;
    });
    // Guarantees that the next character start is reached, so base is always a real path score.
    // This also holds when only longer pieces begin here: without an unk_id, "ab" throws if the
    // vocabulary has "ab" but not "a".
    if (!has_single) {
      if (!unk_id_) throw TokenizerError("Unigram: a character is not in the vocabulary and there is no unk_id");
      Best& target = best[start + char_len];
      const double candidate = unk_score + base;
      if (target.starts_at == kUnreached || candidate > target.score) {
        target = Best{candidate, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(*unk_id_)};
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
      // The walk goes backwards, so a run grows by moving its start: for "xx" the entry 1-2
      // becomes 0-2.
      out.back().start = node.starts_at;
    } else {
      out.push_back({node.starts_at, static_cast<std::uint32_t>(end), node.id});
    }
    previous_unknown = unknown;
    end = node.starts_at;
  }
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  trim_scratch(best);
}

namespace {

// A word's token as the per-thread cache keeps it (offsets within the word).
struct CachedPiece {
  std::uint32_t id;
  // One byte per offset is enough only for words of up to 255 bytes, so the cache's length limit
  // must stay below that.
  std::uint8_t start;
  std::uint8_t end;
  bool spelled;
};
// Longer words rarely repeat.
using PieceCache = WordCache<CachedPiece, 65>;
// Shared by all models used on this thread; the serial passed to find keeps their words apart.
thread_local PieceCache word_cache;

}  // namespace

template <typename Emit>
void UnigramModel::for_each_piece(std::string_view word, Emit&& emit) const {
  thread_local std::vector<Piece> pieces;
  const bool cacheable = PieceCache::keeps(word);
  // The hash is computed once and serves both the lookup and the insertion.
  const std::uint64_t h = cacheable ? hash_word(word) : 0;
  if (cacheable) {
    const auto hit = word_cache.find(serial_, word, h);
    // An empty result can stand for a miss because both callers return early on an empty word, and
    // any other word yields at least one piece.
    if (!hit.empty()) {
      for (const CachedPiece& c : hit) emit(Piece{c.start, c.end, c.id, c.spelled});
      return;
    }
  }
  pieces.clear();
  pieces_uncached(word, pieces);
  if (cacheable) {
    thread_local std::vector<CachedPiece> cached;
    cached.clear();
    for (const Piece& p : pieces) {
      cached.push_back({p.id, static_cast<std::uint8_t>(p.start), static_cast<std::uint8_t>(p.end), p.spelled});
    }
    // insert gets no serial, only the find above does, so nothing between the two may use the
    // cache for another model.
    word_cache.insert(word, h, cached);
  }
  // emit runs while this thread's buffer is being walked, so it must not tokenize again.
  for (const Piece& p : pieces) emit(p);
  trim_scratch(pieces);
}

void UnigramModel::tokenize(std::string_view piece, std::vector<Token>& out) const {
  if (piece.empty()) return;
  for_each_piece(piece, [&](const Piece& p) {
    // With byte fallback, "é" gives the texts "<0xC3>" and "<0xA9>", both with the range 0-2, so
    // the text cannot be cut from the input.
    const std::string_view text = p.spelled ? std::string_view(pieces_[p.id].first)
                                            : piece.substr(p.start, p.end - p.start);
    out.push_back({p.id, std::string(text), {p.start, p.end}});
  });
}

// Gives the same ids and ranges as tokenize without building a string for each token.
void UnigramModel::tokenize_spans(std::string_view piece, std::vector<TokenSpan>& out) const {
  if (piece.empty()) return;
  for_each_piece(piece, [&](const Piece& p) { out.push_back({p.id, {p.start, p.end}}); });
}

void UnigramModel::pieces_uncached(std::string_view word, std::vector<Piece>& out) const {
  thread_local std::vector<Range> ranges;
  ranges.clear();
  segment(word, ranges);
  for (const auto& [s, e, found] : ranges) {
    // A piece of the vocabulary keeps the id found; an unknown run may still spell one.
    if (!unk_id_ || found != *unk_id_) {
      out.push_back({s, e, found, false});
      continue;
    }
    const std::string_view text = word.substr(s, e - s);
    // Unknown steps can outscore a real piece when scores are positive: with a worst score of 20
    // an unknown character gets 10, so three of them total 30 and beat a three-character piece at
    // 20. The fused run then still gets that piece's id.
    if (auto id = token_to_id(text)) {
      out.push_back({s, e, *id, false});
      continue;
    }
    if (byte_fallback_) {
      // Each byte as <0xNN>, all with the range of the whole piece, when all exist.
      const std::size_t mark = out.size();
      bool all = true;
      char buf[8];
      for (const unsigned char b : unicode::as_bytes(text)) {
        // The hex digits are upper case and must match the vocabulary's spelling exactly; the six
        // characters and the terminator fit buf.
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        auto byte_id = token_to_id(buf);
        if (!byte_id) {
          all = false;
          break;
        }
        out.push_back({s, e, *byte_id, true});
      }
      if (all) continue;
      // One missing byte token drops those already added, and the whole run becomes a single
      // unknown piece.
      out.resize(mark);
    }
    // unk_id_ is set here, since without one every range has taken the first branch.
    out.push_back({s, e, static_cast<std::uint32_t>(*unk_id_), false});
  }
  trim_scratch(ranges);
}

}  // namespace tavrin::tok
