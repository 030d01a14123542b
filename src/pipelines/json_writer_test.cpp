/*
 * Compares the writer's text with hand-written tables and, for format_float, with a second layout
 * built on std::to_chars, which the output must match byte for byte. Sizes from rows_json_bytes
 * are held against what append_rows really produces. The random tests use a fixed seed, so a
 * failing value comes back on the next run. The last test leaves JSON numbers aside and covers the
 * error reply and the millisecond timing.
 */
#include "src/pipelines/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "src/pipelines/reply.h"

namespace tavrin::pipelines {
namespace {

// format_double returns the end and writes no terminator, so the string is built from the pointer
// pair.
std::string format(double v) {
  char buffer[kFloatBufferSize];
  return std::string(buffer, format_double(buffer, v));
}

TEST(JsonWriter, DoubleLayout) {
  // Both switches to exponent form are bracketed: 1e-5 stays fixed while 9.99e-6 does not, and
  // 1e15 stays fixed while 1e16 does not.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1.2345e20, "1.2345e20"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1e-300, "-1e-300"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format(value), text) << text;
}

TEST(JsonWriter, FloatsAreWidenedToDouble) {
  // 0.1f needs 17 digits because they must identify the widened double, not just the float.
  // denorm_min has zero exponent bits and so goes through format_double.
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.10000000149011612"},
      {1e-7f, "1.0000000116860974e-7"},
      {1e16f, "1.0000000272564224e16"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028234663852886e38"},
      {std::numeric_limits<float>::denorm_min(), "1.401298464324817e-45"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_float(out, value);
    EXPECT_EQ(out, text);
  }
}

// The same layout built independently from the standard library's shortest
// scientific form.
std::string reference(double v) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific).ptr;
  std::string text(buffer, end);
  std::string sign;
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  // to_chars gives, for 12.34, "1.234e+01": the digits become 1234 and the exponent 1, since stoi
  // accepts the sign and the leading zero.
  const auto e_at = text.find('e');
  std::string digits = text.substr(0, e_at);
  if (digits.size() > 1) digits.erase(1, 1);  // the '.'
  const int exponent = std::stoi(text.substr(e_at + 1));
  const int length = static_cast<int>(digits.size());
  // The value lies below 10^kk, so kk counts the digits before the point. For 12.34, length is 4,
  // kk is 2 and k is -2, which gives "12" + "." + "34".
  const int kk = exponent + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) return sign + digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  if (kk > 0 && kk <= 16)
    return sign + digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  // 0.001234 has exponent -3, so kk is -2 and two zeros follow "0.".
  if (kk > -5 && kk <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  if (length == 1) return sign + digits + "e" + std::to_string(kk - 1);
  return sign + digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
}

TEST(JsonWriter, MatchesShortestRoundTripOnRandomFloats) {
  std::mt19937 random(7);
  int checked = 0;
  for (int i = 0; i < 500000; ++i) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    // All exponent bits set means infinity or NaN, about one pattern in 256.
    if (!std::isfinite(f)) continue;
    char buffer[kFloatBufferSize];
    const std::string got(buffer, format_float(buffer, f));
    ASSERT_EQ(got, reference(static_cast<double>(f))) << std::bit_cast<std::uint32_t>(f);
    // Reading the text back tests the value without relying on reference().
    ASSERT_EQ(std::strtod(got.c_str(), nullptr), static_cast<double>(f)) << got;
    ++checked;
  }
  // Guards against a loop that passes because it skipped nearly everything.
  EXPECT_GT(checked, 400000);
}

// Random bit patterns almost never hit these: powers of two (a narrower gap
// below), their neighbours, the edges of the fixed layout and the binades
// where the rounding interval's ends are integers.
TEST(JsonWriter, MatchesShortestRoundTripAtEdges) {
  std::vector<float> values = {1e-5f, 9.999999e-6f, 1.0000001e-5f, 1e16f,   9.999999e15f,  1e-4f,         0.5f, 1.5f,
                               10.0f, 123456.0f,    16777215.0f,   3.0e15f, 4.5035996e15f, 7.2057594e16f, 1e17f};
  // From the smallest subnormal, 2^-149, to the largest power of two a float holds. The lower
  // neighbour of 2^-149 is zero, so both signed zeros are tested as well.
  for (int e = -149; e <= 127; ++e) {
    const float p = std::ldexp(1.0f, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0f), std::nextafter(p, 1e38f)});
  }
  for (const float magnitude : values) {
    for (const float f : {magnitude, -magnitude}) {
      char buffer[kFloatBufferSize];
      const std::string got(buffer, format_float(buffer, f));
      EXPECT_EQ(got, reference(static_cast<double>(f))) << std::bit_cast<std::uint32_t>(f);
    }
  }
}

TEST(JsonWriter, RowBytesAreCountedExactlyWithoutWriting) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  Rows noisy(50, std::vector<float>(33));
  for (auto& row : noisy) {
    for (auto& v : row) v = std::bit_cast<float>(bits(random));  // NaN and infinity included
  }
  const float inf = std::numeric_limits<float>::infinity();
  // Empty outer and inner lists matter because the comma count is size minus one only when there
  // are elements: {{}, {0.0f}} is "[[],[0.0]]", 10 bytes.
  for (const Rows& rows :
       {Rows{}, Rows{{}}, Rows{{}, {0.0f}}, Rows{{0.0f, -0.0f, 0.5f}}, Rows{{1e-7f, inf}, {3.0f}}, noisy}) {
    std::string out;
    append_rows(out, rows);
    // Counting stops only when strictly past the bound, so a bound equal to the full size still
    // yields the exact total.
    EXPECT_EQ(rows_json_bytes(rows, out.size()), out.size()) << out.substr(0, 80);
    std::size_t values = 0;
    for (const auto& row : rows) values += row.size();
    EXPECT_GE(out.size(), values * kMinFloatBytes);
  }
  // Counting stops soon after the bound: past it, but well short of the whole.
  std::string whole;
  append_rows(whole, noisy);
  // The bound is tested after each whole row. One row of 33 values already exceeds 100 bytes, so
  // the count ends after the first of fifty.
  const std::size_t stopped = rows_json_bytes(noisy, 100);
  EXPECT_GT(stopped, 100u);
  EXPECT_LT(stopped, whole.size() / 4);
}

TEST(JsonWriter, Strings) {
  // The control-character case passes its length explicitly, as the leading NUL would otherwise
  // end the view. A truncated sequence yields one U+FFFD.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is three faults
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, json);
  }
}

TEST(JsonWriter, RecordsHaveSortedKeys) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The initializer's order differs from the expected key order, which to_json fixes itself.
  // Negative infinity turns into a plain null, without its sign.
  EXPECT_EQ(to_json(EncodeResponse{"hi \"x\"", {{1.0f, nan}, {-inf, 0.5f}}, {1, 2}, 3}),
            R"({"outputs":[[1.0,null],[null,0.5]],"shape":[1,2],"text":"hi \"x\"","took":3})");
  EXPECT_EQ(to_json(EncodeResponse{"", {}, {0, 0}, 0}), R"({"outputs":[],"shape":[0,0],"text":"","took":0})");
}

TEST(Reply, ErrorAnswerAndTiming) {
  const Reply reply = error_reply("run failed: \"x\"");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, R"({"error":"run failed: \"x\""})");

  using namespace std::chrono;
  // Fixed time points keep the clock out of the test. Fractions of a millisecond are dropped, not
  // rounded, and an end before the start gives 0 instead of wrapping.
  const steady_clock::time_point t0{};
  EXPECT_EQ(took_ms(t0, t0 + microseconds(999)), 0u);
  EXPECT_EQ(took_ms(t0, t0 + nanoseconds(2'999'999'999)), 2999u);
  EXPECT_EQ(took_ms(t0 + seconds(1), t0), 0u);
}

}  // namespace
}  // namespace tavrin::pipelines
