/*
 * Compiles patterns with Oniguruma and lists their matches as byte ranges. The constructor sets
 * the library up before compiling and hands the compiled pattern to re_, which frees it through
 * Deleter. find_all() reads that shared pattern but keeps its match positions in a region owned by
 * the calling thread.
 */
#include "src/tok/regex.h"

#include <oniguruma.h>

#include <mutex>

#include "src/tok/error.h"
#include "src/tok/unicode.h"

namespace tavrin::tok {

namespace {

void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

struct RegionDeleter {
  // The 1 frees the region itself as well as its arrays.
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

// One region per thread: searching needs scratch space, the pattern stays shared.
OnigRegion* thread_region() {
  thread_local std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  return region.get();
}

}  // namespace

void Regex::Deleter::operator()(void* re) const { onig_free(static_cast<OnigRegex>(re)); }

Regex::Regex(const std::string& pattern) {
  init_oniguruma();
  OnigRegex re = nullptr;
  OnigErrorInfo einfo{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  // With this option unnamed groups capture even when the pattern also has named ones.
  const int rc = onig_new(&re, begin, begin + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_RUBY, &einfo);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, rc, &einfo);
    if (re != nullptr) onig_free(re);
    throw TokenizerError("invalid regular expression '" + pattern + "': " + reinterpret_cast<const char*>(msg));
  }
  re_.reset(re);
}

Regex::~Regex() = default;

// Appends to out without clearing it. For "a*" on "baac" the empty match at 0 is kept, its repeat
// is skipped, 1 to 3 matches, the empty match at 3 is skipped and the one at 4 is kept: (0,0),
// (1,3), (4,4).
void Regex::find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  auto* re = static_cast<OnigRegex>(re_.get());
  OnigRegion* region = thread_region();
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  std::size_t pos = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  while (pos <= text.size()) {
    onig_region_clear(region);
    // The whole text is passed with a later start, so look-behind and anchors still see what
    // precedes pos.
    const int r = onig_search(re, str, end, str + pos, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;  // no match (or a search error, which ends the search like no match)
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && have_last && last_end == e) {
      // Skip an empty match right after the previous one, stepping one character.
      if (pos >= text.size()) break;
      pos += unicode::lead_len(static_cast<unsigned char>(text[pos]));
      continue;
    }
    out.emplace_back(s, e);
    have_last = true;
    last_end = e;
    pos = e;
    if (s == e) {
      // An empty match: the next search starts at the same place, and is skipped above.
    }
  }
}

std::string Regex::escape(std::string_view text) {
  std::string out;
  // Each escaped byte becomes two, so twice the input is the most needed.
  out.reserve(text.size() * 2);
  for (char c : text) {
    switch (c) {
      case '\\':
      case '.':
      case '+':
      case '*':
      case '?':
      case '(':
      case ')':
      case '|':
      case '[':
      case ']':
      case '{':
      case '}':
      case '^':
      case '$':
      case '#':
      case '&':
      case '-':
      case '~':
      case ' ':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      // Bytes of multi-byte UTF-8 characters pass through here unchanged.
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace tavrin::tok
