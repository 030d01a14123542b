#include "src/visual/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/visual/test_images.h"

namespace tavrin::visual {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(FromBase64, DecodesPayloads) {
  struct Case {
    std::string input;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"data:image/png;base64,", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TWE", "Ma"},
      {"TQ==", "M"},
      {"TQ", "M"},
      {"data:image/png;base64,TWFu", "Man"},
      {",TWFuTWE=", "ManMa"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(as_text(from_base64(c.input)), c.bytes);
  }
}

TEST(FromBase64, RefusesWithTheCause) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"TWFu TWFu", "Invalid byte 32, offset 4."},
      // Only the first comma ends the header; offsets count from the payload.
      {"a,b,TWFu", "Invalid byte 44, offset 1."},
      {"data:image/png;base64,TWFu\nTWFu", "Invalid byte 10, offset 4."},
      {" TWFu", "Invalid byte 32, offset 0."},
      {"TWFu ", "Invalid byte 32, offset 4."},
      // URL-safe symbols are not the standard alphabet.
      {"-_-_", "Invalid byte 45, offset 0."},
      {"ab_d", "Invalid byte 95, offset 2."},
      {"TW\xc3\xa9", "Invalid byte 195, offset 2."},
      {std::string("TWFu\0TWFu", 9), "Invalid byte 0, offset 4."},
      // Padding inside the text, or more of it than the length allows.
      {"TQ==TWFu", "Invalid byte 61, offset 2."},
      {"TWE=TWE=", "Invalid byte 61, offset 3."},
      // A stray character is named rather than the padding before it.
      {"TQ==\n", "Invalid byte 10, offset 4."},
      {"TQ== ", "Invalid byte 32, offset 4."},
      {"TQ===", "Invalid padding: 3 \"=\" after 2 symbols."},
      {"TWFu=", "Invalid padding: 1 \"=\" after 4 symbols."},
      {"TWE==", "Invalid padding: 2 \"=\" after 3 symbols."},
      {"TQ=", "Invalid padding: 1 \"=\" after 2 symbols."},
      {"====", "Invalid padding: 4 \"=\" after 0 symbols."},
      {"=", "Invalid padding: 1 \"=\" after 0 symbols."},
      // One symbol holds six bits: never a whole byte.
      {"TWFuT", "Invalid length: the last symbol (offset 4) cannot form a byte."},
      {"T===", "Invalid length: the last symbol (offset 0) cannot form a byte."},
      // Bits past the last byte must be zero.
      {"TR==", "Invalid last symbol 82, offset 1."},
      {"TWF=", "Invalid last symbol 70, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      (void)from_base64(c.input);
      ADD_FAILURE() << "decoded";
    } catch (const Base64Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Every length and byte value, through an independent encoder, both with and without padding.
TEST(FromBase64, RoundTripsRandomBytes) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string text = testing::to_base64(bytes);
    EXPECT_EQ(from_base64(text), bytes) << n;
    while (!text.empty() && text.back() == '=') text.pop_back();
    EXPECT_EQ(from_base64("data:," + text), bytes) << n;
  }
}

}  // namespace
}  // namespace tavrin::visual
