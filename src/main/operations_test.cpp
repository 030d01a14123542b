/*
 * Tests the access key and the metrics port, from parsing their values to their effect on whole
 * requests. Services are built around small lambdas that count or record what reaches them, which
 * shows whether a refused request ran anything. The metrics test depends on the order of its
 * steps, because activating the registry changes the state of the whole process.
 */
#include "src/main/operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/lib/errors.h"
#include "src/main/auth.h"
#include "src/main/logging.h"
#include "src/pipelines/metrics.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// `path` is copied into `r.path` before it is moved into `r.target`; the other order would leave
// `r.path` with a moved-from string. Nothing splits off a query, so "/embeddings?text=a" stays
// whole in both.
http::Request request(std::string path, std::optional<std::string> authorization = std::nullopt) {
  http::Request r;
  r.method = "GET";
  r.path = path;
  r.target = std::move(path);
  r.version = "HTTP/1.1";
  if (authorization) r.headers.emplace_back("Authorization", *authorization);
  return r;
}

// The scheme matches in any letter case and blanks or tabs around the token are dropped, but at
// least one must separate the two: "Bearerabc" has no token. A scheme followed by blanks alone
// counts as no token, not as an empty one.
TEST(AccessKey, BearerToken) {
  const struct {
    std::string_view value;
    std::optional<std::string_view> token;
  } cases[] = {
      {"Bearer abc", "abc"},    {"bearer abc", "abc"},       {"BEARER \t abc  ", "abc"},  {"Basic abc", std::nullopt},
      {"Bearer", std::nullopt}, {"Bearer   ", std::nullopt}, {"Bearerabc", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::bearer_token(c.value), c.token) << c.value;
}

TEST(AccessKey, SameKeyOnlyForTheExactKey) {
  const std::string key = "s3cret-key";
  EXPECT_TRUE(auth::same_key("s3cret-key", key));
  // The near misses differ in the last letter, in the case of the first, by one character missing,
  // by one added, and by being empty.
  for (const std::string_view other : {"s3cret-kez", "S3cret-key", "s3cret-ke", "s3cret-key-", ""}) {
    EXPECT_FALSE(auth::same_key(other, key)) << other;
  }
  // A supplied value that is the key followed by NUL bytes differs in length only.
  EXPECT_FALSE(auth::same_key(std::string_view("s3cret-key\0\0", 12), key));
}

// Unset means no key is wanted, while set but blank is an error, so a deployment whose key
// variable came out empty fails at start-up instead of serving without a key.
TEST(AccessKey, EmptyVariableIsRefused) {
  EXPECT_EQ(auth::key_from(nullptr), std::nullopt);
  EXPECT_EQ(auth::key_from("k"), "k");
  EXPECT_THROW(auth::key_from(""), StartupError);
  EXPECT_THROW(auth::key_from("  "), StartupError);
}

TEST(AccessKey, RefusedRequestsRunNothingAndTheHealthCheckStaysOpen) {
  int ran = 0;
  const auto app = auth::with_access_key(http::Application([&](const http::Request&) {
                                           ++ran;
                                           return http::Response{200, "text/plain", "ok"};
                                         }),
                                         "s3cret-key")
                       .single;
  const struct {
    std::string path;
    std::optional<std::string> authorization;
    unsigned status;
  } cases[] = {
      {"/embeddings", std::nullopt, 401},
      {"/embeddings", "Bearer wrong-key!", 401},  // same length
      {"/embeddings", "Bearer s3cret", 401},      // a prefix
      {"/embeddings", "Bearer s3cret-key-and-more", 401},
      {"/embeddings", "Basic s3cret-key", 401},
      {"/metadata", "Bearer", 401},
      {"/no/such/route", std::nullopt, 401},  // unknown routes say nothing either
      {"/embeddings", "Bearer s3cret-key", 200},
      {"/embeddings", "bearer  s3cret-key", 200},
      {"/healthcheck", std::nullopt, 200},
      {"/healthcheck/", "Bearer wrong", 200},
      {"/health", std::nullopt, 200},  // the Hub's embedding-server probe, as empty
      {"/health/", std::nullopt, 200},
      {"/healthz", std::nullopt, 401},
      {"/health//", std::nullopt, 401},
      {"/info", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    // `ran` adds up over the cases, so each is judged by its own increase: 1 for an answer of 200,
    // 0 for a refusal.
    const int before = ran;
    const auto res = app(request(c.path, c.authorization));
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.authorization.value_or("-");
    EXPECT_EQ(ran - before, c.status == 200 ? 1 : 0) << c.path;
    if (res.status == 401) {
      EXPECT_EQ(res.content_type, "application/json");
      EXPECT_TRUE(nlohmann::json::parse(res.body).at("error").is_string()) << res.body;
      // Several of the refused values contain "s3cret" themselves, so this also fails if the error
      // repeats what the client sent.
      EXPECT_THAT(res.body, Not(HasSubstr("s3cret")));
      // An ASSERT, because the next line indexes the first header.
      ASSERT_EQ(res.headers.size(), 1u);
      EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"WWW-Authenticate", "Bearer"}));
    }
  }
}

TEST(AccessKey, ARefusedRequestInABatchIsAnsweredAloneAndTheOthersGoOn) {
  http::Service inner(http::Application([](const http::Request&) { return http::Response{200, "", "one"}; }));
  std::vector<std::string> seen;
  // Records the paths that reach the batch function and answers with a body different from the
  // single handler's "one", so the test can tell which of the two ran.
  inner.batch = [&](const std::vector<const http::Request*>& requests) {
    std::vector<std::optional<http::Response>> answers;
    for (const auto* r : requests) {
      seen.push_back(r->path);
      answers.emplace_back(http::Response{200, "", "batched"});
    }
    return answers;
  };
  const auto service = auth::with_access_key(std::move(inner), "s3cret-key");
  const auto a = request("/a", "Bearer s3cret-key");
  const auto b = request("/b");
  const auto c = request("/c", "Bearer s3cret-key");
  // Only the middle request lacks a key, so the inner batch gets two requests, and its second
  // answer must come back in slot 2, not slot 1.
  const auto answers = service.batch({&a, &b, &c});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]->body, "batched");
  EXPECT_EQ(answers[1]->status, 401u);
  EXPECT_EQ(answers[2]->body, "batched");
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/c"}));
}

TEST(AccessKey, RequestLogNeverShowsTheKey) {
  // The user agent must appear in the line, which shows that headers are read for the log while
  // the authorization value stays out.
  auto r = request("/embeddings?text=a", "Bearer s3cret-key");
  r.headers.emplace_back("User-Agent", "OpenAI/Python 1.0");
  const std::string line = logging::request_line(r, http::Response{401, "", "{}"}, 0.001);
  EXPECT_THAT(line, HasSubstr("\"OpenAI/Python 1.0\""));
  EXPECT_THAT(line, Not(HasSubstr("s3cret")));
  EXPECT_THAT(line, Not(HasSubstr("Bearer")));
}

TEST(MetricsPort, OnlyAPortNumberOtherThanTheServingPort) {
  EXPECT_EQ(operations::metrics_port_from(nullptr, 5050), std::nullopt);
  EXPECT_EQ(operations::metrics_port_from("9100", 5050), 9100);
  EXPECT_EQ(operations::metrics_port_from("65535", 5050), 65535);
  // "99999999999" overflows the parsed integer, "65536" fits it but is no port, and "5050" is
  // valid except that it equals the serving port.
  for (const char* bad : {"", "abc", "0", "65536", "-1", "91a", " 9100", "9100 ", "+9100", "99999999999", "5050"}) {
    EXPECT_THROW(operations::metrics_port_from(bad, 5050), StartupError) << bad;
  }
}

// Activation is process-wide and one-way, so before and after are one test.
TEST(Metrics, RequestsAreCountedByRouteOnceActivated) {
  // Built before activation on purpose: the same object answers 404 now and the page later.
  const auto metrics_page = operations::metrics_application();
  int ran = 0;
  const auto app = operations::with_metrics(http::Application([&](const http::Request& r) {
                     ++ran;
                     // The body is as long as the path, which makes the byte total below
                     // predictable.
                     return http::Response{r.path == "/embeddings" ? 200u : 404u, "", std::string(r.path.size(), 'x')};
                   })).single;
  EXPECT_EQ(app(request("/embeddings")).status, 200u);
  EXPECT_EQ(metrics_page(request("/metrics")).status, 404u);

  metrics::activate(
      std::make_unique<metrics::Registry>(std::vector<std::string>{"/embeddings", "/healthcheck"}, "m", "embeddings"));
  for (const char* path : {"/embeddings", "/embeddings", "/nope", "/../../etc"}) app(request(path));
  // One request before activation and four after it; the handler runs whether or not metrics are
  // on.
  EXPECT_EQ(ran, 5);

  const auto scrape = metrics_page(request("/metrics"));
  EXPECT_EQ(scrape.status, 200u);
  EXPECT_EQ(scrape.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // Two, not three: the request sent before activation was not counted.
  EXPECT_THAT(scrape.body, HasSubstr("tavrin_requests_total{route=\"/embeddings\",status=\"200\"} 2\n"));
  EXPECT_THAT(scrape.body, HasSubstr("tavrin_requests_total{route=\"other\",status=\"404\"} 2\n"));
  // The four counted bodies have 11, 11, 5 and 10 bytes, 37 in all; counting the earlier request
  // too would give 48.
  EXPECT_THAT(scrape.body, HasSubstr("tavrin_response_bytes_total 37\n"));
  // Unknown paths share the label "other", so clients cannot add labels or text to the page by the
  // paths they ask for.
  EXPECT_THAT(scrape.body, Not(HasSubstr("etc")));

  auto post = request("/metrics");
  post.method = "POST";
  EXPECT_EQ(metrics_page(post).status, 404u);
  EXPECT_EQ(metrics_page(request("/")).status, 404u);
}

}  // namespace
}  // namespace tavrin
