#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::tok::unicode {

// The bytes of a text as unsigned values, for tables indexed by byte.
inline std::span<const unsigned char> as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Decodes the scalar value at s[i] (s must be valid UTF-8) and advances i.
inline char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 < 0xE0) {
    char32_t c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    i += 2;
    return c;
  }
  if (b0 < 0xF0) {
    char32_t c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    i += 3;
    return c;
  }
  char32_t c = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
               ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
  i += 4;
  return c;
}

inline std::size_t char_len(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Length of the UTF-8 sequence that starts with this (lead) byte.
inline std::size_t lead_len(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// True when s is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

std::size_t count_chars(std::string_view s);

// Character classes as the reference tokenizer defines them.
bool is_whitespace(char32_t c);       // White_Space property
bool is_bert_whitespace(char32_t c);  // turned into a blank by BERT text cleaning
bool is_control(char32_t c);          // removed by BERT text cleaning
bool is_punctuation(char32_t c);      // ASCII punctuation or Unicode P*
bool is_chinese_char(char32_t c);     // CJK ideograph blocks
bool is_numeric(char32_t c);          // Nd, Nl, No
bool is_alphanumeric(char32_t c);
bool is_word_char(char32_t c);        // alphanumeric or '_'
bool is_regex_word(char32_t c);       // \w of the Whitespace pre-tokenizer
bool is_regex_space(char32_t c);      // \s of the Whitespace pre-tokenizer
bool is_nonspacing_mark(char32_t c);  // Mn
bool is_combining_mark(char32_t c);   // Mn, Mc, Me

// Full lowercase mapping of one character; returns the number written to out (1..3).
int to_lower(char32_t c, char32_t out[3]);

// Decomposition of one character (canonical or compatibility), recursively applied;
// returns the number written to out (at most 18).
int decompose(char32_t c, bool compat, char32_t out[18]);
int combining_class(char32_t c);
// Canonical composition of a pair, or 0 when the pair does not compose.
char32_t compose_pair(char32_t a, char32_t b);

}  // namespace tavrin::tok::unicode
