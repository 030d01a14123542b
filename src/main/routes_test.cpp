/*
 * Checks the served routes from the registered rows down to the bytes of the answers, along with
 * the command-line flags, start-up refusals and metadata JSON tied to them. Most router tests
 * build an http::Request by hand and pass it to Router::dispatch, so no socket or model is
 * involved. The echo handlers take the real path through record extraction, engine::complete and
 * to_response, but return a ready reply instead of asking for a model run. Expected statuses,
 * bodies, key orders and messages are written out literally, so a change in what clients see shows
 * up here.
 */
#include "src/main/routes.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "src/engine/engine.h"
#include "src/lib/errors.h"
#include "src/main/metadata.h"
#include "src/main/pipeline_table.h"
#include "src/main/worker.h"

namespace tavrin {
namespace {

// Builds the full set of "METHOD path" and handler name pairs by hand, then compares it with the
// table in both directions: a missing row, an extra row or a renamed handler makes the two sets
// differ.
TEST(RouteTable, FortyFiveExactRegistrations) {
  // path -> {GET handler, POST handler}; every path but "/" also with a trailing slash.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"/embeddings", {"get_inference", "post_inference"}},
      {"/metadata", {"get_metadata", ""}},
      {"/question-answering", {"get_question_answering", "post_question_answering"}},
      {"/sentence-transformers", {"get_sentence_transformers", "post_sentence_transformers"}},
      {"/text-classification", {"get_sequence_classification", "post_sequence_classification"}},
      {"/sequence-classification", {"get_sequence_classification", "post_sequence_classification"}},
      {"/token-classification", {"get_token_classification", "post_token_classification"}},
      {"/cross-encoding", {"get_cross_encoding", "post_cross_encoding"}},
      {"/visual", {"get_visual", "post_visual"}},
      {"/text-visual", {"get_text_visual", "post_text_visual"}},
      {"/healthcheck", {"get_healthcheck", ""}},
      {"/sparse-embeddings", {"get_sparse_embeddings", "post_sparse_embeddings"}},
  };
  std::set<std::pair<std::string, std::string>> wanted;
  // The root is added on its own because the loop below would also give it a twin, "//", which is
  // not registered. It answers GET only.
  wanted.insert({"GET /", "get_inference"});
  for (const auto& [path, names] : expected) {
    for (const auto& p : {path, path + "/"}) {
      wanted.insert({"GET " + p, names.first});
      // An empty second name marks a path that answers GET alone, so /metadata and /healthcheck
      // add two rows each where the others add four.
      if (!names.second.empty()) wanted.insert({"POST " + p, names.second});
    }
  }
  // The API of existing embedding clients: one method per path.
  for (const auto& p : {std::string("/v1/embeddings"), std::string("/v1/embeddings/")}) {
    wanted.insert({"POST " + p, "post_openai_embeddings"});
  }
  for (const auto& p : {std::string("/v1/models"), std::string("/v1/models/")}) {
    wanted.insert({"GET " + p, "get_openai_models"});
  }
  // Routes that read their own JSON body: POST only.
  for (const auto& [path, name] : {std::pair<std::string, std::string>{"/rerank", "post_rerank"},
                                   {"/v1/rerank", "post_cohere_rerank"},
                                   {"/v2/rerank", "post_cohere_rerank"},
                                   {"/tokenize", "post_tokenize"},
                                   {"/decode", "post_decode"},
                                   {"/v1/embed", "post_cohere_embed"},
                                   {"/v2/embed", "post_cohere_embed"},
                                   {"/embed", "post_tei_embed"},
                                   {"/embed_all", "post_tei_embed_all"},
                                   {"/predict", "post_tei_predict"},
                                   {"/tasks/token-classification", "post_task_token_classification"},
                                   {"/tasks/question-answering", "post_task_question_answering"},
                                   {"/embed_sparse", "post_embed_sparse"}}) {
    wanted.insert({"POST " + path, name});
    wanted.insert({"POST " + path + "/", name});
  }
  for (const auto& [path, name] :
       {std::pair<std::string, std::string>{"/info", "get_tei_info"}, {"/health", "get_tei_health"}}) {
    wanted.insert({"GET " + path, name});
    wanted.insert({"GET " + path + "/", name});
  }
  // A set drops duplicates and order, so the size and the two end rows are checked separately
  // below.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& route : route_table()) {
    got.insert({std::string(route.method) + " " + std::string(route.path), std::string(route.handler)});
  }
  // Counted on the rows themselves, so a pair registered twice is caught although the set would
  // hide it. The sum: 45 from the root and the map (1 + 10 * 4 + 2 * 2), 4 for /v1/embeddings and
  // /v1/models, 26 for the thirteen POST-only paths and 4 for /info and /health, 79 in all.
  EXPECT_EQ(route_table().size(), 79u);
  EXPECT_EQ(got, wanted);
  // Registration order is part of what routes_of promises; the first and last rows pin its two
  // ends.
  EXPECT_EQ(route_table().front().path, "/");
  EXPECT_EQ(route_table().back().path, "/healthcheck/");
}

// Builds a request as if already parsed from the wire. The target is split at its first '?':
// "/embeddings?text=a+b" gives the path "/embeddings" and the still encoded query "text=a+b", so
// decoding is left to the code under test.
http::Request request(std::string method, std::string target, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  const auto q = r.target.find('?');
  // Without a '?', q is npos and substr takes the whole target as the path; the query then keeps
  // its default value.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.version = "HTTP/1.1";
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A router with the real extraction and echoing handlers.
pipelines::Prepared echo_text(const pipelines::EncodeQuery& q, const AppState&) {
  // An absent text becomes null, so a test can tell it from an empty string, which would echo as
  // two quotes. The text is not escaped, so inputs must hold no quotes or backslashes.
  return {pipelines::json_reply(q.text ? "\"" + *q.text + "\"" : "null"), nullptr};
}

// Puts text before document whatever their order in the query: "document=d&text=t" must come back
// as "t|d", which shows that fields are matched by name. A missing field shows as "-".
pipelines::Prepared echo_pair(const pipelines::CrossEncodeQuery& q, const AppState&) {
  return {pipelines::json_reply(q.text.value_or("-") + "|" + q.document.value_or("-")), nullptr};
}

// Turns a pipeline's prepare step into a router handler: it copies the HTTP request's parts into a
// RouteRequest, runs the step, lets engine::complete finish it and converts the reply.
Router::Handler handler_of(pipelines::Prepare prepare) {
  return [prepare = std::move(prepare)](const http::Request& r) {
    // One default-built state serves the handlers made here. That is enough because the echo
    // functions ignore their state argument.
    static const AppState state;
    const auto content_type = r.header("Content-Type");
    pipelines::RouteRequest request{r.query, std::nullopt, r.body, r.body_too_large};
    // Without the header the content type stays nullopt rather than becoming an empty string; the
    // case that posts JSON with no Content-Type and expects 409 goes through here.
    if (content_type) request.content_type = *content_type;
    return to_response(engine::complete(prepare(request, state)));
  };
}

// Registers only bare paths, with no trailing-slash twins, so "/embeddings/" is a 404 on this
// router although the real table answers it. The /broken handler throws, to exercise the catch in
// dispatch.
Router echo_router() {
  Router router;
  router.add("GET", "/embeddings", handler_of(pipelines::from_query<pipelines::EncodeQuery>(&echo_text)));
  router.add("POST", "/embeddings", handler_of(pipelines::from_json<pipelines::EncodeQuery>(&echo_text)));
  router.add("GET", "/cross-encoding", handler_of(pipelines::from_query<pipelines::CrossEncodeQuery>(&echo_pair)));
  router.add("GET", "/broken", [](const http::Request&) -> http::Response { throw std::runtime_error("boom"); });
  return router;
}

TEST(Router, ReadsRecordsAndAnswersReadFailures) {
  const Router router = echo_router();
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  struct Case {
    http::Request request;
    unsigned status;
    std::string content_type;
    std::string body;
  };
  // The two sources fail differently: a bad query is a 400 with a plain-text reason, while an
  // unreadable body, a wrong field type or a content type other than JSON is a 409 with nothing in
  // it. A JSON array fills the record by position, so ["x"] sets text just as {"text":"x"} does.
  // Each method reads its own source only: GET ignores a body and POST ignores the query.
  const Case cases[] = {
      {request("GET", "/embeddings?text=a+b"), 200, "application/json", "\"a b\""},
      {request("GET", "/embeddings", R"({"text":"ignored"})", json), 200, "application/json", "null"},
      {request("GET", "/embeddings?text=a&text=b"), 400, "text/plain; charset=utf-8",
       "Query deserialize error: duplicate field `text`"},
      {request("GET", "/cross-encoding?document=d&text=t"), 200, "application/json", "t|d"},
      {request("POST", "/embeddings?text=ignored", R"({"text":"x"})", json), 200, "application/json", "\"x\""},
      {request("POST", "/embeddings", R"(["x"])", json), 200, "application/json", "\"x\""},
      {request("POST", "/embeddings", "{}", json), 200, "application/json", "null"},
      {request("POST", "/embeddings", R"({"text":1})", json), 409, "", ""},
      {request("POST", "/embeddings", R"({"text":"x"})", {{"Content-Type", "text/plain"}}), 409, "", ""},
      {request("POST", "/embeddings", R"({"text":"x"})"), 409, "", ""},
      {request("POST", "/embeddings", "{", json), 409, "", ""},
      {request("GET", "/embeddings/"), 404, "", ""},
      {request("GET", "/embeddings//"), 404, "", ""},
      // HEAD runs GET's handler; the HTTP layer sends its head alone.
      {request("HEAD", "/embeddings?text=a"), 200, "application/json", "\"a\""},
      {request("HEAD", "/nowhere"), 404, "", ""},
      {request("PUT", "/embeddings"), 404, "", ""},
      {request("GET", "/EMBEDDINGS"), 404, "", ""},
  };
  for (const auto& c : cases) {
    const auto response = router.dispatch(c.request);
    EXPECT_EQ(response.status, c.status) << c.request.method << " " << c.request.target;
    EXPECT_EQ(response.content_type, c.content_type) << c.request.target;
    EXPECT_EQ(response.body, c.body) << c.request.target;
  }

  // The flag is set by hand because request() has no parameter for it; handler_of passes it on,
  // and the answer must be the same 409 as for other bodies that cannot be read.
  auto too_large = request("POST", "/embeddings", "", json);
  too_large.body_too_large = true;
  EXPECT_EQ(router.dispatch(too_large).status, 409u);

  // The exception must not leave dispatch: its what() text becomes the error field of a JSON 500.
  const auto broken = router.dispatch(request("GET", "/broken"));
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(broken.content_type, "application/json");
  EXPECT_EQ(broken.body, R"({"error":"boom"})");
}

TEST(Router, AnswersOverTheLimitAre413InTheRoutesShape) {
  const auto state = std::make_shared<AppState>();
  // Set before make_router is called, so the limit is in place when the rows are bound to this
  // state.
  state->tavrin_config.max_answer_bytes = 100;
  // Has two layers because Route::bind takes the state and returns the handler. The innermost
  // function answers 200 with a body of exactly the given number of bytes.
  const auto sized = [](std::size_t bytes) {
    return [bytes](std::shared_ptr<const AppState>) -> Router::Handler {
      return [bytes](const http::Request&) { return http::Response{200, "application/json", std::string(bytes, '1')}; };
    };
  };
  using Body = pipelines::ApiError::Body;
  // The sizes sit on either side of the limit of 100: 101 bytes must be refused and exactly 100
  // must pass. The rows differ in their error shape, and their pipeline pointer is null because
  // they are built by hand.
  const std::vector<Route> rows = {{"GET", "/ours", "get_ours", sized(101), nullptr, Body::Json},
                                   {"GET", "/clients", "get_clients", sized(101), nullptr, Body::OpenAI},
                                   {"GET", "/tei", "get_tei", sized(101), nullptr, Body::Tei},
                                   {"GET", "/fits", "get_fits", sized(100), nullptr, Body::Json}};
  const Router router = make_router(state, {}, rows);

  const auto ours = router.dispatch(request("GET", "/ours"));
  EXPECT_EQ(ours.status, 413u);
  // This text is kept and compared with the other two shapes below, so the wording must be the
  // same in each and only the JSON around it may differ.
  const auto message = nlohmann::json::parse(ours.body).at("error").get<std::string>();
  EXPECT_NE(message.find("larger than 100 bytes"), std::string::npos) << message;
  EXPECT_NE(message.find("--max-answer-bytes"), std::string::npos) << message;
  // The router keeps the body for HEAD, which is why the error can still be parsed here.
  const auto clients = nlohmann::json::parse(router.dispatch(request("HEAD", "/clients")).body);
  EXPECT_EQ(clients["error"]["code"], "answer_too_large");
  EXPECT_EQ(clients["error"]["message"], message);
  const auto tei = nlohmann::json::parse(router.dispatch(request("GET", "/tei")).body);
  EXPECT_EQ(tei, nlohmann::json({{"error", message}, {"error_type", "Validation"}}));
  EXPECT_EQ(router.dispatch(request("GET", "/fits")).status, 200u);
  // Failures are left as they are, whatever their size.
  const http::Response failure{500, "application/json", std::string(200, 'x')};
  // Calls the check directly: a 500 with 200 bytes exceeds the limit of 100 and still comes back
  // unchanged.
  EXPECT_EQ(within_answer_limit(failure, Body::Json, 100).body, failure.body);
}

// The table is the only list: a row added to it is a flag, a help line, a
// pipeline the command line can choose, and routes that answer.
TEST(PipelineTable, ANewRowIsAFlagAHelpLineAndRoutes) {
  // Works on a copy, so the added row does not reach the shared table that route_table() and the
  // other tests use.
  std::vector<pipelines::Pipeline> table = pipeline_table();
  pipelines::Pipeline echo;
  echo.flag = {"echo-pipeline", "Enable the echo", nullptr, "optimized", "owner/echo", "default"};
  echo.routes.push_back(pipelines::both<pipelines::EncodeQuery>("/echo", "get_echo", "post_echo", &echo_text, true));
  // The row goes in before flags and routes are derived. The table must then stay alive and
  // unchanged while the routes are in use, since they point at its descriptors.
  table.push_back(std::move(echo));
  std::vector<PipelineFlag> flags;
  for (const auto& row : table) flags.push_back(row.flag);

  const CommandLine cl = parse_command_line({"tavrin", "--echo-pipeline"}, flags);
  EXPECT_EQ(choose_pipeline(cl, flags), "echo-pipeline");
  EXPECT_EQ(default_model(cl, flags), "owner/echo");
  // With no pipeline flag given, the choice falls back to embeddings even though the new row is
  // present.
  EXPECT_EQ(choose_pipeline(parse_command_line({"tavrin"}, flags), flags), "embeddings");

  testing::internal::CaptureStdout();
  // Asking for help ends in StartupExit after the text is printed; it is caught here so that the
  // captured output can still be read and stdout restored.
  try {
    parse_command_line({"tavrin", "--help"}, flags);
  } catch (const StartupExit&) {
  }
  const std::string help = testing::internal::GetCapturedStdout();
  EXPECT_NE(help.find("    --echo-pipeline "), std::string::npos) << help;
  EXPECT_NE(help.find("Enable the echo\n"), std::string::npos) << help;

  const auto rows = routes_of(table);
  // The new row brings a GET and a POST, each with its trailing-slash twin: 2 * 2 = 4 more rows.
  EXPECT_EQ(rows.size(), route_table().size() + 4);
  std::set<std::string> echo_rows;
  for (const auto& row : rows) {
    if (row.path.starts_with("/echo")) echo_rows.insert(row.method + " " + row.path + " " + row.handler);
  }
  EXPECT_EQ(echo_rows, (std::set<std::string>{"GET /echo get_echo", "GET /echo/ get_echo", "POST /echo post_echo",
                                              "POST /echo/ post_echo"}));
  const Router router = make_router(std::make_shared<const AppState>(), {}, rows);
  // Uses the twin path together with a query, so one request covers the slash registration, the
  // extraction and the binding made by routes_of. The empty state suffices because echo_text
  // replies without a model.
  const auto answer = router.dispatch(request("GET", "/echo/?text=hi"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "\"hi\"");
}

// Order matters as well as presence: start_logits must come first and end_logits second, while
// further outputs are accepted. A pipeline whose row has no model check gets the empty string,
// even with no outputs at all.
TEST(Worker, QuestionAnsweringOutputCheck) {
  EXPECT_EQ(check_pipeline_outputs("question-answering", "m.onnx", {"start_logits", "end_logits"}), "");
  EXPECT_EQ(check_pipeline_outputs("question-answering", "m.onnx", {"start_logits", "end_logits", "x"}), "");
  EXPECT_EQ(check_pipeline_outputs("embeddings", "m.onnx", {}), "");
  EXPECT_EQ(check_pipeline_outputs("question-answering", "/m/model.onnx", {"end_logits", "start_logits"}),
            "Sorry, the model '/m/model.onnx' does not support question-answering\n"
            "...Expected start_logits and end_logits as the outputs, but this model's outputs are "
            "[\"end_logits\", \"start_logits\"]\n");
  // Shorter lists must be refused with a message too: one output is printed without a separator,
  // and none as empty brackets.
  EXPECT_NE(check_pipeline_outputs("question-answering", "m", {"start_logits"}).find("are [\"start_logits\"]\n"),
            std::string::npos);
  EXPECT_NE(check_pipeline_outputs("question-answering", "m", {}).find("are []\n"), std::string::npos);
}

TEST(Metadata, CompactInDeclarationOrder) {
  ServerMetadata m;
  m.onnx_producer_name = "producer";
  m.onnx_description = "caf\xC3\xA9";
  m.input_names = {"input_ids", "attention_mask"};
  m.output_names = {"last_hidden_state"};
  m.tavrin_config.pipeline = "embeddings";
  m.model_config.name = "tiny";
  const std::string body = to_json(m);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // that the body begins with this text.
  EXPECT_EQ(body.rfind(R"({"onnx_producer_name":"producer","onnx_graph_name":"","onnx_domain":"",)"
                       R"("onnx_description":"café","tokenizer_name":"","model_name":"",)"
                       R"("input_names":["input_ids","attention_mask"],"output_names":["last_hidden_state"],)"
                       R"("tavrin_config":{"pipeline":"embeddings",)",
                       0),
            0u)
      << body;
  EXPECT_NE(body.find(R"(,"model_config":{"name":"tiny",)"), std::string::npos);
  // Proves the compact form only because no value in this record contains a space; a test value
  // with one would fail here.
  EXPECT_EQ(body.find(' '), std::string::npos);

  // ordered_json keeps the keys as they were written; the plain json type would sort them and hide
  // a change of order.
  const auto parsed = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys.back(), "batching");
  // 18 is the length of the expected ending, counting the comma, the quotes and the closing brace.
  EXPECT_EQ(body.substr(body.size() - 18), R"(,"batching":false})");
  std::vector<std::string> config_keys;
  for (const auto& [key, value] : parsed["tavrin_config"].items()) config_keys.push_back(key);
  // The whole list is compared in order, so adding, removing or moving a key in the
  // configuration's JSON means changing it here as well.
  EXPECT_EQ(config_keys, (std::vector<std::string>{"pipeline",
                                                   "model_location",
                                                   "model_type",
                                                   "model_name",
                                                   "tokenizer_name",
                                                   "config_name",
                                                   "host_ip",
                                                   "core_num",
                                                   "port_num",
                                                   "n_threads",
                                                   "is_verbose",
                                                   "is_embeddings",
                                                   "is_sentence_transformers",
                                                   "is_sequence_classification",
                                                   "is_token_classification",
                                                   "is_question_answering",
                                                   "is_visual",
                                                   "is_quantized",
                                                   "log_level",
                                                   "model_config"}));
}

}  // namespace
}  // namespace tavrin
