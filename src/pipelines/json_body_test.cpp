/*
 * Pins down which media types and JSON bodies become a record and which yield no value. The body
 * tests go through read_json(), so the size limit, the content type check and the field binding
 * run along with the parser, while the media type table calls its check directly. Table-driven
 * tests stream the input into the failure message, which identifies the row.
 */
#include "src/pipelines/json_body.h"

#include <gtest/gtest.h>

namespace tavrin::pipelines {
namespace {

TEST(JsonBody, ContentTypes) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"text/json", true},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"application/jsonx", false},
      {"json", false},
      {"", false},
      {"/json", false},
  };
  for (const auto& [type, ok] : cases) EXPECT_EQ(is_json_content_type(type), ok) << type;
}

// Fixes a valid content type and a clear too_large flag, so a refusal in the tests using it comes
// from the body.
std::optional<EncodeQuery> encode(std::string_view body) {
  return read_json<EncodeQuery>({"application/json", body, false});
}

TEST(JsonBody, ObjectAndArrayForms) {
  const std::pair<const char*, std::optional<std::string>> good[] = {
      {R"({"text":"hello"})", "hello"},
      {R"({"text":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"other":[1,{"text":2}],"x":true})", std::nullopt},  // unknown keys: any value
      {R"( {"other":1,"text":"a\u00e9\n"} )", "a\xC3\xA9\n"},
      {R"(["hello"])", "hello"},
      {R"([null])", std::nullopt},
      {R"({"text":""})", ""},
  };
  for (const auto& [body, text] : good) {
    const auto query = encode(body);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(query) << body;
    EXPECT_EQ(query->text, text) << body;
  }
}

TEST(JsonBody, EveryFaultIsRefused) {
  // A null followed by a string for the same key is still a duplicate. The \xFF row is an ordinary
  // literal because a raw string would keep the backslash as text.
  const char* bad[] = {
      R"({"text":1})",
      R"({"text":true})",
      R"({"text":["a"]})",
      R"({"text":{"a":1}})",
      R"({"text":"a","text":"b"})",
      R"({"text":null,"text":"b"})",
      R"([])",
      R"(["a","b"])",
      R"([1])",
      R"([["a"]])",
      R"("hello")",
      R"(null)",
      R"(42)",
      "",
      R"({"text":"a"} x)",
      R"({"text":"a")",
      "{\"text\":\"\xFF\"}",
      R"({"text":"\ud800"})",
  };
  for (const char* body : bad) EXPECT_FALSE(encode(body)) << body;
}

TEST(JsonBody, CrossEncodeArrayNeedsBothFields) {
  const auto pair = read_json<CrossEncodeQuery>({"application/json", R"(["a","b"])", false});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->text, "a");
  EXPECT_EQ(pair->document, "b");
  EXPECT_FALSE(read_json<CrossEncodeQuery>({"application/json", R"(["a"])", false}));
  EXPECT_FALSE(read_json<CrossEncodeQuery>({"application/json", R"(["a","b","c"])", false}));
}

TEST(JsonBody, ContentTypeAndSizeAreChecked) {
  const std::string body = R"({"text":"a"})";
  EXPECT_FALSE(read_json<EncodeQuery>({std::nullopt, body, false}));
  EXPECT_FALSE(read_json<EncodeQuery>({"text/plain", body, false}));
  EXPECT_FALSE(read_json<EncodeQuery>({"application/json", body, true}));

  std::string big = R"({"text":")" + std::string(kMaxJsonBodyBytes, 'a') + R"("})";
  EXPECT_FALSE(read_json<EncodeQuery>({"application/json", big, false}));
  // The wrapper takes 11 bytes, 9 before the letters and 2 after, so this body is exactly
  // 1,000,000 bytes; that still passes, as read_json() refuses only larger ones.
  big = R"({"text":")" + std::string(kMaxJsonBodyBytes - 11, 'a') + R"("})";
  ASSERT_EQ(big.size(), kMaxJsonBodyBytes);
  EXPECT_TRUE(read_json<EncodeQuery>({"application/json", big, false}));
}

}  // namespace
}  // namespace tavrin::pipelines
