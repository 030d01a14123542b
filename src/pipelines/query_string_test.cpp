/*
 * Query strings are read into the request records and compared field by field. The cases cover
 * decoding, repeated keys and the binding of each record's field names to its members.
 */
#include "src/pipelines/query_string.h"

#include <gtest/gtest.h>

namespace tavrin::pipelines {
namespace {

// `text` separates a field that is absent (nullopt) from one given without content (an empty
// string); both "text=" and "text" mean the latter.
struct TextCase {
  const char* query;
  std::optional<std::string> text;
};

TEST(QueryString, ReadsTextWithFormDecoding) {
  const TextCase cases[] = {
      {"", std::nullopt},
      {"text=hello+world", "hello world"},
      {"text=hello%20world", "hello world"},
      {"text=", ""},
      {"text", ""},
      {"other=1&text=a", "a"},
      {"&&text=a&", "a"},
      {"te%78t=a", "a"},  // keys are decoded too
      {"text=a%2Bb%3D%26", "a+b=&"},
      {"text=%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"text=100%", "100%"},  // a lone '%' stays
      {"text=%zz%4", "%zz%4"},
      {"text=%FF", "\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
      {"text=a=b", "a=b"},
      {"x=1&x=2&text=a", "a"},  // repeated unknown keys are ignored
  };
  for (const auto& c : cases) {
    const auto result = read_query<EncodeQuery>(c.query);
    // Must hold before the next line dereferences the result.
    ASSERT_TRUE(result.value) << c.query;
    EXPECT_EQ(result.value->text, c.text) << c.query;
  }
}

TEST(QueryString, RepeatedFieldIsAnError) {
  // Repetition is an error even when the first value is empty, when both values are equal, or when
  // another key stands between them.
  for (const char* query : {"text=a&text=b", "text=&text=b", "text=a&other=1&text=a"}) {
    const auto result = read_query<EncodeQuery>(query);
    EXPECT_FALSE(result.value) << query;
    EXPECT_EQ(result.error.message, "duplicate field `text`") << query;
  }
  const auto qa = read_query<QuestionAnsweringQuery>("question=a&context=b&context=c");
  EXPECT_FALSE(qa.value);
  EXPECT_EQ(qa.error.message, "duplicate field `context`");
}

TEST(QueryString, ReadsEveryRecord) {
  // The keys come in the reverse of the declaration order, so this passes only if fields are
  // matched by name.
  const auto cross = read_query<CrossEncodeQuery>("document=d&text=t");
  ASSERT_TRUE(cross.value);
  EXPECT_EQ(cross.value->text, "t");
  EXPECT_EQ(cross.value->document, "d");

  const auto qa = read_query<QuestionAnsweringQuery>("question=who%3F");
  ASSERT_TRUE(qa.value);
  EXPECT_EQ(qa.value->question, "who?");
  EXPECT_FALSE(qa.value->context);

  // Only the first '=' separates key from value, and ';', ':', '/' and ',' pass through undecoded;
  // the escaped padding becomes "==".
  const auto visual = read_query<VisualQuery>("base64=data:image/png;base64,AA%3D%3D");
  ASSERT_TRUE(visual.value);
  EXPECT_EQ(visual.value->base64, "data:image/png;base64,AA==");
}

}  // namespace
}  // namespace tavrin::pipelines
