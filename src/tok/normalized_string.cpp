#include "src/tok/normalized_string.h"

#include <algorithm>

namespace tavrin::tok {

namespace {

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Start of the original byte range covered by a piece; used for characters
// inserted at the very start.
}  // namespace

NormalizedString::NormalizedString(std::string original)
    : source_(std::make_shared<const std::string>(std::move(original))),
      orig_begin_(0),
      orig_end_(u32(source_->size())),
      normalized_(*source_) {
  align_.reserve(normalized_.size());
  std::size_t i = 0;
  while (i < normalized_.size()) {
    const std::size_t b = i;
    const std::size_t len = unicode::lead_len(static_cast<unsigned char>(normalized_[i]));
    i += len;
    for (std::size_t k = 0; k < len; ++k) align_.push_back({u32(b), u32(i)});
  }
}

std::string_view NormalizedString::original() const {
  if (!source_) return {};
  return std::string_view(*source_).substr(orig_begin_, orig_end_ - orig_begin_);
}

Offsets NormalizedString::original_offsets(std::size_t start, std::size_t end) const {
  if (start >= end || end > align_.size()) {
    // An empty range maps to itself, relative to this piece.
    return {orig_begin_ + start, orig_begin_ + end};
  }
  return {align_[start].start, align_[end - 1].end};
}

NormalizedString NormalizedString::slice(std::size_t start, std::size_t end) const {
  NormalizedString out;
  out.source_ = source_;
  if (start >= end || end > normalized_.size()) {
    out.orig_begin_ = orig_begin_;
    out.orig_end_ = orig_begin_;
    return out;
  }
  out.orig_begin_ = align_[start].start;
  out.orig_end_ = align_[end - 1].end;
  out.normalized_.assign(normalized_, start, end - start);
  out.align_.assign(align_.begin() + static_cast<std::ptrdiff_t>(start),
                    align_.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

void NormalizedString::transform_range(std::size_t start, std::size_t end,
                                       const std::vector<Change>& changes,
                                       std::size_t initial_removed) {
  end = std::min(end, normalized_.size());
  start = std::min(start, end);
  const std::string_view replaced = std::string_view(normalized_).substr(start, end - start);
  std::size_t consumed = 0;  // bytes of `replaced` consumed so far
  auto consume_char = [&]() -> std::size_t {
    if (consumed >= replaced.size()) return 0;
    const std::size_t len = unicode::lead_len(static_cast<unsigned char>(replaced[consumed]));
    consumed += len;
    return len;
  };
  for (std::size_t k = 0; k < initial_removed; ++k) consume_char();

  std::string text;
  std::vector<Span> align;
  text.reserve(replaced.size());
  align.reserve(replaced.size());
  const Span at_start{orig_begin_, orig_begin_};
  for (const Change& ch : changes) {
    const std::size_t idx = start + consumed;
    Span a;
    if (ch.change > 0) {
      // An inserted character shares the alignment of the byte before it.
      a = idx < 1 ? at_start : align_[idx - 1];
    } else {
      a = idx < align_.size() ? align_[idx] : (idx < 1 ? at_start : align_[idx - 1]);
      consume_char();
      for (std::int32_t r = ch.change; r < 0; ++r) consume_char();
    }
    const std::size_t before = text.size();
    unicode::append_utf8(text, ch.c);
    align.insert(align.end(), text.size() - before, a);
  }
  normalized_.replace(start, end - start, text);
  align_.erase(align_.begin() + static_cast<std::ptrdiff_t>(start),
               align_.begin() + static_cast<std::ptrdiff_t>(end));
  align_.insert(align_.begin() + static_cast<std::ptrdiff_t>(start), align.begin(), align.end());
}

void NormalizedString::map_bytes(std::string_view (*spell)(std::uint8_t)) {
  std::string text;
  std::vector<Span> align;
  text.reserve(normalized_.size() * 2);
  align.reserve(normalized_.size() * 2);
  const std::size_t n = normalized_.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = std::min(unicode::lead_len(static_cast<unsigned char>(normalized_[i])), n - i);
    for (std::size_t k = 0; k < len; ++k) {
      const std::string_view t = spell(static_cast<std::uint8_t>(normalized_[i + k]));
      text.append(t);
      align.insert(align.end(), t.size(), k == 0 ? align_[i] : align_[i + len - 1]);
    }
    i += len;
  }
  normalized_ = std::move(text);
  align_ = std::move(align);
}

void NormalizedString::filter(const std::function<bool(char32_t)>& keep) {
  std::string text;
  std::vector<Span> align;
  text.reserve(normalized_.size());
  align.reserve(align_.size());
  std::size_t i = 0;
  while (i < normalized_.size()) {
    const std::size_t b = i;
    const char32_t c = unicode::next_char(normalized_, i);
    if (keep(c)) {
      text.append(normalized_, b, i - b);
      align.insert(align.end(), align_.begin() + static_cast<std::ptrdiff_t>(b),
                   align_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  normalized_ = std::move(text);
  align_ = std::move(align);
}

void NormalizedString::map(const std::function<char32_t(char32_t)>& f) {
  std::string text;
  std::vector<Span> align;
  text.reserve(normalized_.size());
  align.reserve(align_.size());
  std::size_t i = 0;
  while (i < normalized_.size()) {
    const std::size_t b = i;
    const char32_t c = f(unicode::next_char(normalized_, i));
    const std::size_t before = text.size();
    unicode::append_utf8(text, c);
    align.insert(align.end(), text.size() - before, align_[b]);
  }
  normalized_ = std::move(text);
  align_ = std::move(align);
}

void NormalizedString::lowercase() {
  // Fast path: nothing but ASCII, where lowercasing never changes a length.
  bool ascii = true;
  for (char c : normalized_) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char& c : normalized_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return;
  }
  std::vector<Change> changes;
  changes.reserve(normalized_.size());
  std::size_t i = 0;
  while (i < normalized_.size()) {
    char32_t out[3];
    const int n = unicode::to_lower(unicode::next_char(normalized_, i), out);
    for (int k = 0; k < n; ++k) changes.push_back({out[k], k > 0 ? 1 : 0});
  }
  transform(changes, 0);
}

void NormalizedString::decompose(bool compat) {
  std::vector<Change> changes;
  std::vector<int> classes;
  changes.reserve(normalized_.size());
  bool changed = false;
  std::size_t i = 0;
  while (i < normalized_.size()) {
    const char32_t c = unicode::next_char(normalized_, i);
    if (c < 0xA0) {
      changes.push_back({c, 0});
      classes.push_back(0);
      continue;
    }
    char32_t out[18];
    const int n = unicode::decompose(c, compat, out);
    if (n != 1 || out[0] != c) changed = true;
    for (int k = 0; k < n; ++k) {
      changes.push_back({out[k], k > 0 ? 1 : 0});
      classes.push_back(unicode::combining_class(out[k]));
    }
  }
  // Canonical ordering: each run of non-starters is sorted by combining class.
  std::size_t k = 0;
  while (k < changes.size()) {
    if (classes[k] == 0) {
      ++k;
      continue;
    }
    std::size_t e = k;
    while (e < changes.size() && classes[e] != 0) ++e;
    if (e - k > 1) {
      std::vector<std::pair<int, Change>> run;
      for (std::size_t r = k; r < e; ++r) run.emplace_back(classes[r], changes[r]);
      std::stable_sort(run.begin(), run.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t r = k; r < e; ++r) {
        if (changes[r].c != run[r - k].second.c) changed = true;
        classes[r] = run[r - k].first;
        changes[r] = run[r - k].second;
      }
    }
    k = e;
  }
  if (changed) transform(changes, 0);
}

void NormalizedString::compose() {
  std::vector<Change> chars;
  std::size_t i = 0;
  while (i < normalized_.size()) chars.push_back({unicode::next_char(normalized_, i), 0});
  std::vector<Change> out;
  out.reserve(chars.size());
  bool changed = false;
  std::size_t starter = SIZE_MAX;  // index in `out` of the last starter
  int max_between = 0;              // highest class between that starter and here
  for (const Change& ch : chars) {
    const int cc = unicode::combining_class(ch.c);
    if (starter != SIZE_MAX) {
      const bool adjacent = starter + 1 == out.size();
      if (adjacent || (cc != 0 && max_between < cc)) {
        const char32_t composed = unicode::compose_pair(out[starter].c, ch.c);
        if (composed != 0) {
          out[starter].c = composed;
          out.back().change -= 1;  // the previous kept character absorbs this one
          changed = true;
          continue;
        }
      }
    }
    out.push_back(ch);
    if (cc == 0) {
      starter = out.size() - 1;
      max_between = 0;
    } else {
      max_between = std::max(max_between, cc);
    }
  }
  if (changed) transform(out, 0);
}

void NormalizedString::strip(bool left, bool right) {
  std::size_t begin = 0;
  std::size_t end = normalized_.size();
  if (left) {
    while (begin < end) {
      std::size_t j = begin;
      if (!unicode::is_whitespace(unicode::next_char(normalized_, j))) break;
      begin = j;
    }
  }
  if (right) {
    while (end > begin) {
      std::size_t b = end - 1;
      while (b > begin && (static_cast<unsigned char>(normalized_[b]) & 0xC0) == 0x80) --b;
      std::size_t j = b;
      if (!unicode::is_whitespace(unicode::next_char(normalized_, j))) break;
      end = b;
    }
  }
  if (begin == 0 && end == normalized_.size()) return;
  normalized_ = normalized_.substr(begin, end - begin);
  align_.erase(align_.begin() + static_cast<std::ptrdiff_t>(end), align_.end());
  align_.erase(align_.begin(), align_.begin() + static_cast<std::ptrdiff_t>(begin));
}

void NormalizedString::prepend(std::string_view s) {
  if (normalized_.empty() || s.empty()) return;
  std::size_t i = 0;
  const char32_t next = unicode::next_char(normalized_, i);
  std::vector<Change> changes;
  std::size_t j = 0;
  bool first = true;
  while (j < s.size()) {
    changes.push_back({unicode::next_char(s, j), first ? 0 : 1});
    first = false;
  }
  changes.push_back({next, 1});
  transform_range(0, i, changes, 0);
}

void NormalizedString::replace(const Pattern& pattern, std::string_view content) {
  std::vector<PatternPiece> pieces;
  pattern.find_matches(normalized_, pieces);
  bool any = false;
  for (const auto& p : pieces) any = any || p.is_match;
  if (!any) return;
  // One pass over the text: editing match by match would move the tail once per
  // match. Each character of `content` takes the alignment of the matched text's
  // last byte (of the byte before an empty match).
  std::string text;
  std::vector<Span> align;
  text.reserve(normalized_.size());
  align.reserve(align_.size());
  const Span at_start{orig_begin_, orig_begin_};
  std::size_t copied = 0;
  for (const auto& p : pieces) {
    if (!p.is_match) continue;
    text.append(normalized_, copied, p.start - copied);
    align.insert(align.end(), align_.begin() + static_cast<std::ptrdiff_t>(copied),
                 align_.begin() + static_cast<std::ptrdiff_t>(p.start));
    const Span a = p.end < 1 ? at_start : align_[p.end - 1];
    text.append(content);
    align.insert(align.end(), content.size(), a);
    copied = p.end;
  }
  text.append(normalized_, copied, std::string::npos);
  align.insert(align.end(), align_.begin() + static_cast<std::ptrdiff_t>(copied), align_.end());
  normalized_ = std::move(text);
  align_ = std::move(align);
}

void NormalizedString::split(const Pattern& pattern, SplitBehavior behavior, bool invert,
                             std::vector<NormalizedString>& out) const {
  std::vector<PatternPiece> pieces;
  pattern.find_matches(normalized_, pieces);
  if (invert) {
    for (auto& p : pieces) p.is_match = !p.is_match;
  }
  // (range, remove)
  std::vector<std::pair<Offsets, bool>> parts;
  parts.reserve(pieces.size());
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (const auto& p : pieces) parts.push_back({{p.start, p.end}, false});
      break;
    case SplitBehavior::Removed:
      for (const auto& p : pieces) parts.push_back({{p.start, p.end}, p.is_match});
      break;
    case SplitBehavior::Contiguous: {
      bool prev = false;
      for (const auto& p : pieces) {
        if (p.is_match == prev && !parts.empty()) {
          parts.back().first.second = p.end;
        } else {
          parts.push_back({{p.start, p.end}, false});
        }
        prev = p.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      bool prev = false;
      for (const auto& p : pieces) {
        if (p.is_match && !prev && !parts.empty()) {
          parts.back().first.second = p.end;
        } else {
          parts.push_back({{p.start, p.end}, false});
        }
        prev = p.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool prev = false;
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->is_match && !prev && !parts.empty()) {
          parts.back().first.first = it->start;
        } else {
          parts.push_back({{it->start, it->end}, false});
        }
        prev = it->is_match;
      }
      std::reverse(parts.begin(), parts.end());
      break;
    }
  }
  for (const auto& [range, remove] : parts) {
    if (!remove) out.push_back(slice(range.first, range.second));
  }
}

PreTokenizedString::PreTokenizedString(std::string text) {
  splits_.push_back({NormalizedString(std::move(text)), std::nullopt});
}

void PreTokenizedString::split_on(const Pattern& pattern, SplitBehavior behavior, bool invert) {
  std::vector<NormalizedString> pieces;
  split([&](std::size_t, NormalizedString&& s, std::vector<Split>& out) {
    pieces.clear();
    s.split(pattern, behavior, invert, pieces);
    for (auto& p : pieces) out.push_back({std::move(p), std::nullopt});
  });
}

}  // namespace tavrin::tok
