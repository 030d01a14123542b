/*
 * Pins the exact escapes of quote_text and the edges of what counts as valid UTF-8, with invalid
 * bytes written out in hex.
 */
#include "src/lib/quoted.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(QuoteText, EscapesWhatWouldBeAmbiguous) {
  // Valid multi-byte text passes unchanged. A lone 0xC3 is a lead byte without its continuation,
  // so it is escaped as a byte. The NUL row needs an explicit length, or the string would end
  // early.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/path", R"("plain/path")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff", R"("bad\x{ff}")"},
      {"\xc3", R"("\x{c3}")"},
      {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},  // a UTF-16 surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.in;
}

TEST(QuoteText, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("https://x/\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace tavrin
