/*
 * Checks that an error turns itself into the right status, content type and body for the form it
 * carries, by comparing reply() with a written-out Reply for each row of a table.
 */
#include "src/pipelines/error.h"

#include <gtest/gtest.h>

namespace tavrin::pipelines {
namespace {

TEST(ApiError, AnswersInTheFormItCarries) {
  // The first row leaves status and form to the constructor's defaults, 500 and Json. Messages
  // with quotes in them check that the text is escaped inside the JSON body.
  const struct {
    ApiError error;
    Reply want;
  } cases[] = {
      {ApiError("bad \"x\""), {500, "application/json", R"({"error":"bad \"x\""})"}},
      {ApiError("no", 400, ApiError::Body::Json), {400, "application/json", R"({"error":"no"})"}},
      {ApiError("too long", 413, ApiError::Body::Text), {413, "text/plain; charset=utf-8", "too long"}},
      {ApiError("too long", 413, ApiError::Body::Bare), {413, "", "too long"}},
      {ApiError("unreadable", 409, ApiError::Body::Empty), {409, "", ""}},
      {ApiError(400, "no \"input\"", "input", "invalid_value"),
       {400, "application/json",
        R"({"error":{"message":"no \"input\"","type":"invalid_request_error","param":"input","code":"invalid_value"}})"}},
      {ApiError("run failed", 500, ApiError::Body::OpenAI),
       {500, "application/json",
        R"({"error":{"message":"run failed","type":"server_error","param":null,"code":"inference_failed"}})"}},
  };
  for (const auto& c : cases) {
    const Reply got = c.error.reply();
    // Non-fatal checks, so one wrong part hides neither the other two nor the later rows.
    EXPECT_EQ(got.status, c.want.status) << c.error.message;
    EXPECT_EQ(got.content_type, c.want.content_type) << c.error.message;
    EXPECT_EQ(got.body, c.want.body) << c.error.message;
  }
}

}  // namespace
}  // namespace tavrin::pipelines
