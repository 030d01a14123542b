/*
 * Checks the embeddings and models endpoints from request parsing to finished replies. Parsing,
 * error replies, base64 encoding and shortening are called directly and need no model. The
 * remaining embedding tests send JSON bodies through embeddings() to a small loaded model and
 * compare the vectors with those sentencetransformers::infer_long gives on the same session, so
 * that path serves as the reference. Token counts in usage and in error messages are checked
 * against separately tokenized text or counts worked out by hand.
 */
#include "src/openai/openai_api.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/pipelines/long_inputs.h"
#include "src/pipelines/test_models.h"
#include "src/sentencetransformers/sentencetransformers.h"
#include "src/tok/tokenize.h"

namespace tavrin::openai {
namespace {

using nlohmann::json;
using pipelines::testing::load_model;
using pipelines::testing::LoadedModel;

// Returns null when parsing succeeded. The pointer refers into the variant, so callers keep the
// parse result in a named local; passing a temporary would leave the pointer dangling.
const ApiError* error_of(const std::variant<EmbeddingsRequest, ApiError>& parsed) {
  return std::get_if<ApiError>(&parsed);
}

TEST(ParseRequest, RefusalsNameTheMemberAtFault) {
  struct Case {
    std::optional<std::string_view> content_type;
    std::string body;
    unsigned status;
    // Stays nullopt when the fault lies in the body or content type as a whole rather than in one
    // member.
    std::optional<std::string> param;
    std::string code;
  };
  std::string many = "{\"input\":[";
  // The loop runs to i == kMaxInputs inclusive, which makes kMaxInputs + 1 strings, one more than
  // is accepted.
  for (std::size_t i = 0; i <= kMaxInputs; ++i) many += i == 0 ? "\"a\"" : ",\"a\"";
  many += "]}";
  // Balanced brackets 200,000 levels deep: a parser that recursed once per level could run out of
  // stack here, and the test expects an ordinary invalid_json instead.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Each body carries a single fault, so the expected code doesn't depend on the order of the
  // checks. Rows about other members use the valid input "a" for that reason. A null input counts
  // as missing, a JSON array at the top level counts as invalid_json although it parses, and
  // arrays of token ids are refused by type. The largest dimensions value is 2^64 - 1, which still
  // fits an unsigned 64-bit integer but not a signed one.
  const Case cases[] = {
      {"text/plain", R"({"input":"a"})", 400, std::nullopt, "invalid_content_type"},
      {"application/x-www-form-urlencoded", "input=a", 400, std::nullopt, "invalid_content_type"},
      {"application/json", "input=a", 400, std::nullopt, "invalid_json"},
      {"application/json", "", 400, std::nullopt, "invalid_json"},
      {"application/json", R"(["a"])", 400, std::nullopt, "invalid_json"},
      {"application/json", deep, 400, std::nullopt, "invalid_json"},
      {"application/json", "{}", 400, "input", "missing_required_parameter"},
      {"application/json", R"({"input":null})", 400, "input", "missing_required_parameter"},
      {"application/json", R"({"input":5})", 400, "input", "invalid_type"},
      {"application/json", R"({"input":{"text":"a"}})", 400, "input", "invalid_type"},
      {"application/json", R"({"input":[]})", 400, "input", "invalid_value"},
      {"application/json", R"({"input":[101,2023,102]})", 400, "input", "invalid_type"},
      {"application/json", R"({"input":[[101,102]]})", 400, "input", "invalid_type"},
      {"application/json", R"({"input":["a",null]})", 400, "input", "invalid_type"},
      {"application/json", R"({"input":""})", 400, "input", "invalid_value"},
      {"application/json", R"({"input":["a",""]})", 400, "input", "invalid_value"},
      {"application/json", R"({"input":"a","model":3})", 400, "model", "invalid_type"},
      {"application/json", R"({"input":"a","encoding_format":"hex"})", 400, "encoding_format", "invalid_value"},
      {"application/json", R"({"input":"a","encoding_format":1})", 400, "encoding_format", "invalid_value"},
      {"application/json", R"({"input":"a","dimensions":0})", 400, "dimensions", "invalid_value"},
      {"application/json", R"({"input":"a","dimensions":-3})", 400, "dimensions", "invalid_value"},
      {"application/json", R"({"input":"a","dimensions":2.5})", 400, "dimensions", "invalid_value"},
      {"application/json", R"({"input":"a","dimensions":"8"})", 400, "dimensions", "invalid_value"},
      {"application/json", R"({"input":"a","dimensions":18446744073709551615})", 400, "dimensions", "invalid_value"},
      {"application/json", R"({"input":"a","truncate":"yes"})", 400, "truncate", "invalid_type"},
      {"application/json", many, 413, "input", "too_many_inputs"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_embeddings_request(c.content_type, c.body, false);
    const ApiError* error = error_of(parsed);
    // Stops the test here because the lines below dereference the pointer. The body is cut to 80
    // characters since two of the cases are far too long to print.
    ASSERT_NE(error, nullptr) << c.body.substr(0, 80);
    EXPECT_EQ(error->status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(error->param, c.param) << c.body.substr(0, 80);
    EXPECT_EQ(error->code, c.code) << c.body.substr(0, 80);
    EXPECT_FALSE(error->message.empty());
  }
  // The final argument marks the body as too large. The same empty body gives 400 invalid_json in
  // the table above, so this shows that the flag takes precedence over the content.
  const auto too_large = parse_embeddings_request("application/json", "", true);
  const ApiError* large = error_of(too_large);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->status, 413u);
  EXPECT_EQ(large->code, "request_too_large");
}

TEST(ParseRequest, AcceptsWhatClientsSendAndIgnoresUnknownMembers) {
  // Parameters after the media type are accepted, and members the API doesn't know, even nested
  // ones, cause no error. The checks below also fix the defaults for omitted members: float
  // output, full width and no truncation.
  auto plain = parse_embeddings_request("application/json; charset=utf-8",
                                        R"({"input":"hello","model":"anything","user":"u-1","extra":{"x":[1]}})",
                                        false);
  ASSERT_TRUE(std::holds_alternative<EmbeddingsRequest>(plain));
  const auto& a = std::get<EmbeddingsRequest>(plain);
  EXPECT_EQ(a.inputs, std::vector<std::string>{"hello"});
  EXPECT_FALSE(a.base64);
  EXPECT_FALSE(a.dimensions);
  EXPECT_FALSE(a.truncate);

  // An absent content type is taken as JSON, and a null model counts as not given, whereas the
  // number 3 as model is an error in the table above.
  auto full = parse_embeddings_request(
      std::nullopt, R"({"input":["a","b"],"encoding_format":"base64","dimensions":8,"truncate":true,"model":null})",
      false);
  ASSERT_TRUE(std::holds_alternative<EmbeddingsRequest>(full));
  const auto& b = std::get<EmbeddingsRequest>(full);
  EXPECT_EQ(b.inputs, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(b.base64);
  EXPECT_EQ(b.dimensions, std::optional<std::size_t>{8});
  EXPECT_TRUE(b.truncate);
}

TEST(ErrorReply, HasTheShapeClientsRead) {
  // Comparing parsed JSON leaves member order and spacing free, while the quotes in the message
  // still prove that it is escaped properly.
  const auto bad = json::parse(ApiError(400, "no \"input\"", "input", "invalid_value").reply().body);
  EXPECT_EQ(bad, json::parse(R"({"error":{"message":"no \"input\"","type":"invalid_request_error",
                                   "param":"input","code":"invalid_value"}})"));
  const auto reply = ApiError(500, "run failed", std::nullopt, "inference_failed").reply();
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.content_type, "application/json");
  // The error type follows from the status: 400 gave invalid_request_error above and 500 gives
  // server_error. A missing param must still appear as null.
  const auto failed = json::parse(reply.body);
  EXPECT_EQ(failed["error"]["type"], "server_error");
  EXPECT_TRUE(failed["error"]["param"].is_null());
}

TEST(Base64Floats, LittleEndianFloat32WithPadding) {
  // 1.0f is 0x3F800000, stored as the bytes 00 00 80 3F. The first three become "AACA" and the
  // last becomes "Pw" plus two padding signs. Eight bytes need one padding sign, and twelve divide
  // evenly into groups of three and need none.
  EXPECT_EQ(base64_floats({1.0f}), "AACAPw==");
  EXPECT_EQ(base64_floats({1.0f, -2.5f}), "AACAPwAAIMA=");
  EXPECT_EQ(base64_floats({1.0f, -2.5f, 0.1f}), "AACAPwAAIMDNzMw9");
  EXPECT_EQ(base64_floats({}), "");
}

TEST(Shorten, KeepsLeadingValuesAtUnitLength) {
  const std::vector<float> v = {0.6f, 0.0f, 0.8f};
  // The kept values are rescaled by their own length: {0.6} has length 0.6 and becomes {1.0}, and
  // {0.6, 0.0} becomes {1.0, 0.0}. Asking for the full width skips the rescaling, which could
  // otherwise change the last bits.
  EXPECT_EQ(shorten(v, 1), std::vector<float>{1.0f});
  const auto two = shorten(v, 2);
  EXPECT_EQ(two, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(shorten(v, 3), v);  // untouched, bit for bit
}

// Base64 back to floats, as the client does.
std::vector<float> decode_floats(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  // Holds the bits read so far, newest lowest. At most 12 of them are still waiting for output at
  // any time, so older bits may fall off the top of the 32-bit value without harm.
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    // Each character adds 6 bits and each byte takes 8, so count runs 6, 12 to 4, 10 to 2, 8 to 0:
    // four characters give three bytes.
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFFu));
    }
  }
  std::vector<float> out(bytes.size() / 4);
  // Copies the bytes in the host's order, which matches the little-endian encoding on a
  // little-endian machine.
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// A loaded bert-tiny with the given window size in tokens, special tokens included. Requests and
// reference vectors go through the same tokenizer and session, so differences come from the
// endpoint and not from the model.
struct Api {
  LoadedModel m;
  explicit Api(std::size_t window) : m(load_model("bert-tiny", window)) {}
  pipelines::Reply post(const json& body) {
    return embeddings("application/json", body.dump(), false, "tavrin-test/bert-tiny", m.input_names, *m.tokenizer,
                      *m.session);
  }
  // The reference vector. infer_long gives one vector per window, so for a text longer than the
  // window this is the vector of the first window only.
  std::vector<float> sentence_vector(const std::string& text) {
    auto out = sentencetransformers::infer_long(text, m.input_names, *m.tokenizer, *m.session);
    return std::get<sentencetransformers::SentenceVectors>(out).outputs.front();
  }
};

TEST(Embeddings, BatchAndEncodingsGiveTheSentenceTransformersVectors) {
  Api api(126);
  const std::vector<std::string> texts = {"The quick brown fox.", "hi", "Zürich café"};
  const auto reply = api.post({{"input", texts}, {"model", "whatever"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  const auto j = json::parse(reply.body);
  EXPECT_EQ(j["object"], "list");
  // The reply names the served model, not the "whatever" the request asked for.
  EXPECT_EQ(j["model"], "tavrin-test/bert-tiny");
  std::size_t tokens = 0;
  // Each text is tokenized by itself, so usage must be the sum of the texts' own lengths, without
  // any padding a shared batch might add.
  for (const auto& t : texts) tokens += tok::tokenize_string(t, *api.m.tokenizer, api.m.input_names).encoding.size();
  EXPECT_EQ(j["usage"], (json{{"prompt_tokens", tokens}, {"total_tokens", tokens}}));
  ASSERT_EQ(j["data"].size(), texts.size());

  const auto b64 = json::parse(api.post({{"input", texts}, {"encoding_format", "base64"}}).body);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& item = j["data"][i];
    EXPECT_EQ(item["object"], "embedding");
    EXPECT_EQ(item["index"], i);
    const auto floats = item["embedding"].get<std::vector<float>>();
    const auto want = api.sentence_vector(texts[i]);
    ASSERT_EQ(floats.size(), 32u);
    for (std::size_t k = 0; k < floats.size(); ++k) EXPECT_NEAR(floats[k], want[k], 1e-6f) << texts[i];
    // Compared exactly, unlike the reference above: the JSON numbers and the base64 bytes must
    // both read back as the same float32 values.
    EXPECT_EQ(decode_floats(b64["data"][i]["embedding"].get<std::string>()), floats) << texts[i];
    // One text alone is the same vector as in the batch.
    const auto alone = json::parse(api.post({{"input", texts[i]}}).body);
    EXPECT_EQ(alone["data"][0]["embedding"].get<std::vector<float>>(), floats);
  }

  const auto short8 = json::parse(api.post({{"input", "hi"}, {"dimensions", 8}}).body);
  const auto v8 = short8["data"][0]["embedding"].get<std::vector<float>>();
  EXPECT_EQ(v8, shorten(api.sentence_vector("hi"), 8));
  // One more than the model's 32 values. Parsing can't catch this because it doesn't know the
  // model's width, so the refusal comes from embeddings() and states that width.
  const auto too_wide = api.post({{"input", "hi"}, {"dimensions", 33}});
  EXPECT_EQ(too_wide.status, 400u);
  EXPECT_NE(too_wide.body.find("32 values"), std::string::npos) << too_wide.body;
}

TEST(Embeddings, LongInputIsRefusedUnlessTruncated) {
  Api api(10);  // windows of 10 tokens
  // Eleven words and 2 special tokens make 13, three over the window. The first input fits, so the
  // error has to point at index 1, counted from zero.
  const std::string text = "one two three four five six seven eight nine ten eleven";
  const auto refused = api.post({{"input", {"fine", text}}});
  EXPECT_EQ(refused.status, 413u);
  const auto error = json::parse(refused.body)["error"];
  EXPECT_EQ(error["code"], "context_length_exceeded");
  EXPECT_EQ(error["param"], "input");
  EXPECT_NE(error["message"].get<std::string>().find("input[1] has 13 tokens"), std::string::npos) << error;
  EXPECT_NE(error["message"].get<std::string>().find("at most 10"), std::string::npos) << error;

  const auto cut = json::parse(api.post({{"input", {"fine", text}}, {"truncate", true}}).body);
  // "fine" takes 3 tokens with its special tokens, and the long text counts as the 10 that were
  // kept, not its original 13.
  EXPECT_EQ(cut["usage"]["prompt_tokens"], 3 + 10);
  const auto floats = cut["data"][1]["embedding"].get<std::vector<float>>();
  const auto want = api.sentence_vector(text);  // the first window's vector
  for (std::size_t k = 0; k < floats.size(); ++k) EXPECT_NEAR(floats[k], want[k], 1e-6f);
}

// "long_inputs": "mean": the token-weighted mean of every window's vector, each window run
// alone (/sentence-transformers gives them), at unit length; short inputs are unchanged.
TEST(Embeddings, LongInputsMeanIsTheTokenWeightedMeanOfItsWindows) {
  Api api(10);
  const std::string text = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
  const auto reply = api.post({{"input", {"fine", text}}, {"long_inputs", "mean"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto j = json::parse(reply.body);
  const auto windows = pipelines::all_windows(text, *api.m.tokenizer);
  // With a single window the mean would equal that window's vector and the test would prove
  // nothing.
  ASSERT_GT(windows.size(), 1u);
  auto per_window = sentencetransformers::infer_long(text, api.m.input_names, *api.m.tokenizer, *api.m.session);
  const auto& vectors = std::get<sentencetransformers::SentenceVectors>(per_window).outputs;
  ASSERT_EQ(vectors.size(), windows.size());
  std::vector<double> want(vectors.front().size(), 0.0);
  double total = 0.0;
  std::size_t tokens = 3;  // "fine"
  for (std::size_t w = 0; w < windows.size(); ++w) {
    double n = 0.0;
    // The weight of a window is the sum of its attention mask, so padding counts for nothing and
    // special tokens count. If each of the 14 words is one token, the windows hold 8 and 6 words,
    // the weights are 10 and 8, and usage is 3 + 18 = 21.
    for (auto m : windows[w].attention_mask) n += m;
    total += n;
    tokens += static_cast<std::size_t>(n);
    for (std::size_t k = 0; k < want.size(); ++k) want[k] += n * vectors[w][k];
  }
  double length = 0.0;
  for (double& v : want) {
    v /= total;
    // Collects the squared length; the root is taken in the comparison below.
    length += v * v;
  }
  const auto got = j["data"][1]["embedding"].get<std::vector<float>>();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k] / std::sqrt(length), 1e-6);
  EXPECT_EQ(j["usage"]["prompt_tokens"], tokens);
  EXPECT_EQ(j["data"][0]["embedding"].get<std::vector<float>>(),
            json::parse(api.post({{"input", "fine"}}).body)["data"][0]["embedding"].get<std::vector<float>>());

  // The first body has an unknown mode. The second combines two valid options that contradict each
  // other, and the error names long_inputs rather than truncate.
  for (const json& body : {json{{"input", text}, {"long_inputs", "all"}},
                           json{{"input", text}, {"long_inputs", "mean"}, {"truncate", true}}}) {
    const auto refused = api.post(body);
    EXPECT_EQ(refused.status, 400u) << body;
    EXPECT_EQ(json::parse(refused.body)["error"]["param"], "long_inputs") << body;
  }
  std::string huge;
  for (int i = 0; i < 9000; ++i) huge += "word ";  // 9,000 tokens: 1,125 windows of 8
  // Averaging doesn't lift the limit on length altogether: past it, the request gets the same code
  // as a long input sent without this option.
  const auto too_many = api.post({{"input", huge}, {"long_inputs", "mean"}});
  EXPECT_EQ(too_many.status, 413u);
  EXPECT_EQ(json::parse(too_many.body)["error"]["code"], "context_length_exceeded");
}

TEST(Embeddings, TooManyTokensIsRefusedBeforeAnyRun) {
  Api api(510);
  std::string text = "a";
  for (int i = 0; i < 148; ++i) text += " a";  // 149 words + 2 special tokens
  // Each text has 151 tokens and fits the window of 510, so only the total can be at fault. It
  // passes 300,000 once there are at least 1,987 texts, which kMaxInputs must allow for this test
  // to hold.
  const std::vector<std::string> texts(kMaxInputs, text);
  const auto reply = api.post({{"input", texts}});
  EXPECT_EQ(reply.status, 413u);
  const auto error = json::parse(reply.body)["error"];
  EXPECT_EQ(error["code"], "too_many_tokens");
  EXPECT_NE(error["message"].get<std::string>().find("300000"), std::string::npos) << error;
  // Succeeds only if the refusal left the session unlocked. The lock is released at once so that
  // the session isn't destroyed while it is held.
  ASSERT_TRUE(api.m.session->mutex.try_lock());
  api.m.session->mutex.unlock();
}

TEST(Embeddings, FailedRunIsAServerErrorAndTheNextRequestIsServed) {
  auto m = load_model("sequence-classification", 126);
  // Takes raw text instead of a json value so that a malformed body can be sent too.
  const auto post = [&](std::string_view body) {
    return embeddings("application/json", body, false, "x", m.input_names, *m.tokenizer, *m.session);
  };
  const auto failed = post(R"({"input":"hello"})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(json::parse(failed.body)["error"]["type"], "server_error");
  // A failed run must not keep the session's lock or the second request could never get its
  // answer. The malformed body after it still gets its own 400, so the earlier failures don't
  // colour later replies.
  EXPECT_EQ(post(R"({"input":"hello"})").status, 500u);
  EXPECT_EQ(post("nope").status, 400u);
}

TEST(Models, ListsTheOneModel) {
  // The creation time is passed in by the caller and must come back unchanged, which keeps the
  // expected reply fixed.
  const auto reply = models("tavrin-test/bert-tiny", 1700000000);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(json::parse(reply.body), json::parse(R"({"object":"list","data":[{"id":"tavrin-test/bert-tiny",
      "object":"model","created":1700000000,"owned_by":"tavrin"}]})"));
}

}  // namespace
}  // namespace tavrin::openai
