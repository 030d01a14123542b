/*
 * Checks the cross-origin layer wrapped around the access-key layer and a small application that
 * counts its runs. Requests are built by hand and given to the service's single, refused and batch
 * entry points. The counter tells whether a request got through both layers, while the response
 * headers tell what a browser would be allowed to read.
 */
#include "src/main/cors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/main/auth.h"

namespace tavrin::cors {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

http::Request request(std::string method, Headers headers) {
  http::Request r;
  r.method = std::move(method);
  r.target = r.path = "/v2/embed";
  r.version = "HTTP/1.1";
  r.headers = std::move(headers);
  return r;
}

// Gives the first match and compares names with exact case, so the tests also fix the spelling of
// the headers. A missing header gives nullopt, which differs from an empty value.
std::optional<std::string> header(const http::Response& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The layer outside the access key, as the server puts it.
struct Served {
  // The application below counts through a captured this pointer, so a Served object has to stay
  // where it was built; a copy would still count in the original.
  int ran = 0;
  http::Service service;
  explicit Served(std::vector<std::string> origins)
      : service(with_cors(auth::with_access_key(http::Application([this](const http::Request&) {
                                                  ++ran;
                                                  return http::Response{200, "application/json", "{}"};
                                                }),
                                                "s3cret-key"),
                          {std::move(origins)})) {}
};

// None of the preflights here carries a key, so a 204 or 403 instead of 401 shows that the
// cross-origin layer answers first.
TEST(Cors, PreflightsAreAnsweredWithoutTheKeyAndOnlyForAllowedOrigins) {
  Served served({"https://app.example", "http://localhost:3000"});
  const auto ask = [&](const std::string& origin, Headers more = {}) {
    Headers headers = {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}};
    for (auto& h : more) headers.push_back(std::move(h));
    return served.service.single(request("OPTIONS", std::move(headers)));
  };
  const auto allowed = ask("http://localhost:3000", {{"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(allowed.status, 204u);
  EXPECT_EQ(header(allowed, "Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(header(allowed, "Access-Control-Allow-Headers"), "authorization,content-type");
  EXPECT_EQ(header(allowed, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(header(allowed, "Vary"), "Origin");
  // This call asks for no particular headers, so the default list comes back.
  EXPECT_EQ(header(ask("https://app.example"), "Access-Control-Allow-Headers"), "Authorization, Content-Type");

  // Near misses of the allowed origins: another port and a longer host name that begins with an
  // allowed one. A prefix comparison would let the latter through. "null" is what browsers send
  // for pages without a usable origin.
  for (const char* other : {"https://evil.example", "http://localhost:3001", "https://app.example.evil", "null"}) {
    const auto refused = ask(other);
    EXPECT_EQ(refused.status, 403u) << other;
    EXPECT_EQ(header(refused, "Access-Control-Allow-Origin"), std::nullopt) << other;
  }
  // Neither the allowed nor the refused preflights reached the application.
  EXPECT_EQ(served.ran, 0);
  // An OPTIONS that is no preflight is the application's, and wants the key as any request.
  EXPECT_EQ(served.service.single(request("OPTIONS", {{"Origin", "https://app.example"}})).status, 401u);
}

TEST(Cors, AnswersCarryTheOriginAndTheKeyIsStillAskedFor) {
  Served served({"https://app.example"});
  const auto post = [&](Headers headers) { return served.service.single(request("POST", std::move(headers))); };
  const auto no_key = post({{"Origin", "https://app.example"}});
  EXPECT_EQ(no_key.status, 401u);  // and the page can read why
  // The 401 comes from the inner layer and still gets the header on its way out; without it the
  // browser would hide the answer from the page.
  EXPECT_EQ(header(no_key, "Access-Control-Allow-Origin"), "https://app.example");
  const auto with_key = post({{"Origin", "https://app.example"}, {"Authorization", "Bearer s3cret-key"}});
  EXPECT_EQ(with_key.status, 200u);
  EXPECT_EQ(header(with_key, "Access-Control-Allow-Origin"), "https://app.example");
  const auto other = post({{"Origin", "https://evil.example"}, {"Authorization", "Bearer s3cret-key"}});
  // The request has a valid key and is still computed. A disallowed origin loses only the header
  // that lets the page read the answer.
  EXPECT_EQ(header(other, "Access-Control-Allow-Origin"), std::nullopt);
  EXPECT_EQ(header(post({{"Authorization", "Bearer s3cret-key"}}), "Access-Control-Allow-Origin"), std::nullopt);
  // The three requests with a key ran, including the one from another origin and the one with no
  // origin; the one without a key did not.
  EXPECT_EQ(served.ran, 3);

  Served any({"*"});
  const auto star = any.service.single(
      request("POST", {{"Origin", "https://x.example"}, {"Authorization", "Bearer s3cret-key"}}));
  EXPECT_EQ(header(star, "Access-Control-Allow-Origin"), "*");
  // With "*" the answer is the same for all origins, so caches needn't tell them apart.
  EXPECT_EQ(header(star, "Vary"), std::nullopt);
}

TEST(Cors, TheWorkersRefusalsBeforeAnyWorkCarryTheOriginToo) {
  Served served({"https://app.example"});
  const auto refuse = [&](Headers headers) {
    http::Response busy{503, "application/json", R"({"error":"busy"})", {{"Retry-After", "1"}}};
    // The refused hook edits the given response in place, so the test reads its result from busy
    // afterwards.
    served.service.refused(request("POST", std::move(headers)), busy);
    return busy;
  };
  const auto allowed = refuse({{"Origin", "https://app.example"}});
  EXPECT_EQ(header(allowed, "Access-Control-Allow-Origin"), "https://app.example");
  // The hook adds to the headers already there and must not replace them.
  EXPECT_EQ(header(allowed, "Retry-After"), "1");
  EXPECT_EQ(header(refuse({{"Origin", "https://evil.example"}}), "Access-Control-Allow-Origin"), std::nullopt);
  // A refusal passes through the layers without running the application.
  EXPECT_EQ(served.ran, 0);
}

TEST(Cors, RequestsAnsweredTogetherEachGetTheirOwnHeaders) {
  http::Service inner(http::Application([](const http::Request&) { return http::Response{200, "text/plain", "one"}; }));
  // Replaces the batch path with one that fills every slot with the same response, so any
  // difference between the answers comes from the cross-origin layer.
  inner.batch = [](const std::vector<const http::Request*>& requests) {
    return std::vector<std::optional<http::Response>>(requests.size(), http::Response{200, "text/plain", "many"});
  };
  const auto service = with_cors(std::move(inner), {{"https://app.example"}});
  const auto a = request("POST", {{"Origin", "https://app.example"}});
  const auto b = request("POST", {{"Origin", "https://evil.example"}});
  // One batch mixes an allowed and a disallowed origin: each answer has to be matched with its own
  // request by position, not with the first one.
  const auto answers = service.batch({&a, &b});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(header(*answers[0], "Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(header(*answers[1], "Access-Control-Allow-Origin"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::cors
