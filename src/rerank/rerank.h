#pragma once
// Reranking a list: one cross-encoder score per (query, text) pair, sorted.
// POST /rerank in our own shape, and POST /v1/rerank and /v2/rerank in the
// shape the cohere-ai client sends, with the errors of /v1/embeddings.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/pipelines/error.h"
#include "src/pipelines/first_window.h"
#include "src/pipelines/guarded_session.h"
#include "src/pipelines/job.h"
#include "src/pipelines/pipeline.h"
#include "src/pipelines/reply.h"
#include "src/tok/encoding.h"
#include "src/tok/tokenizer.h"

namespace tavrin::rerank {

// Errors answer in the OpenAI shape (ApiError::Body::OpenAI), as the cohere-ai client reads them.
using pipelines::ApiError;

// Most texts per request and most tokens over all pairs' windows: as /v1/embeddings.
inline constexpr std::size_t kMaxTexts = pipelines::kMaxRequestTexts;
inline constexpr std::size_t kMaxRequestTokens = pipelines::kMaxRequestTokens;
// Most padded tokens (rows × longest row) in one batched run.
inline constexpr std::size_t kMaxRunTokens = pipelines::kMaxRunTokens;

enum class Shape {
  Tavrin,  // POST /rerank: {"query","texts","top_n","return_text","truncate"} -> [{"index","score","text"}]
  Cohere,  // POST /v1/rerank, /v2/rerank: {"model","query","documents",...} -> {"id","results","meta"}
};

struct RerankRequest {
  std::string query;
  std::vector<std::string> texts;
  std::optional<std::size_t> top_n;               // keep this many best
  bool return_texts = false;                      // "return_text" / "return_documents"
  bool truncate = true;                           // false: a pair longer than one window is 413
  bool raw_scores = false;                        // /rerank's "raw_scores": the logit, not its logistic
  std::optional<std::size_t> max_tokens_per_doc;  // each text cut to this many tokens first
  // "long_documents": "best_window": every window of a (query, text) pair is
  // scored and the best one wins, instead of the first window alone.
  bool best_window = false;
  // /rerank's "truncation_direction": which end of a long pair is cut ("Left"
  // drops the start and keeps the end); none: where the tokenizer cuts.
  std::optional<tok::Direction> direction;
};

// Where in its text the winning window lies: characters [start, end).
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Reads a body of either shape. Content type, JSON and member errors are 400, a
// body over the 1,000,000-byte limit or more than kMaxTexts texts 413. Unknown
// members are ignored.
std::variant<RerankRequest, ApiError> parse_request(Shape shape, std::optional<std::string_view> content_type,
                                                    std::string_view body, bool body_too_large);

// The query as a pair's window needs it: the tokens one window can take (tok::pair_room;
// its first ones, or its last where truncation cuts on the left, or where `direction`
// says Left) and the count of all. Throws tok::TokenizerError for a query that cannot
// be encoded.
struct Query {
  tok::Encoding head;
  std::size_t tokens = 0;
};
Query encode_query(std::string_view query, const tok::Tokenizer& tokenizer,
                   std::optional<tok::Direction> direction = std::nullopt);

// The first window of (query, text) as /cross-encoding cuts the pair, text cut to
// `max_text_tokens` tokens first when given. Only that window is built, and the text
// is read no further than it decides. Without `truncate`, a pair longer than one
// window is a 413 ApiError naming both lengths; `name` is how errors call the text
// ("texts[3]"). With `direction` other than the tokenizer's, both sides are cut from
// that end instead (Left keeps the text's last tokens; the query must come from
// encode_query with the same direction). Throws tok::TokenizerError for a text that
// cannot be encoded.
std::variant<tok::Encoding, ApiError> pair_window(const Query& query, std::string_view text,
                                                  const tok::Tokenizer& tokenizer, bool truncate,
                                                  std::optional<std::size_t> max_text_tokens, const std::string& name,
                                                  std::optional<tok::Direction> direction = std::nullopt);

// Indices of `scores` from best to worst (ties by index), at most `top_n`.
std::vector<std::size_t> ranking(const std::vector<float>& scores, std::optional<std::size_t> top_n);

// [{"index":i,"score":s,"text":...}] in ranking order; with `spans`, each result
// also says which window of its text won: "window":{"end":e,"start":s}.
std::string rerank_json(const std::vector<std::size_t>& order, const std::vector<float>& scores,
                        const std::vector<std::string>* texts, const std::vector<Span>* spans = nullptr);
// {"id":...,"results":[{"index":i,"relevance_score":s,"document":{"text":...}}],
//  "meta":{"billed_units":{"search_units":1}}}
std::string cohere_json(std::string_view id, const std::vector<std::size_t>& order, const std::vector<float>& scores,
                        const std::vector<std::string>* texts, const std::vector<Span>* spans = nullptr);

// Every window of (query, text) as /cross-encoding builds them, and the character
// span of the text that each holds. Throws tok::TooManyWindows past
// tok::kMaxPairWindows windows, tok::TokenizerError for text that is not UTF-8.
struct PairWindows {
  std::vector<tok::Encoding> windows;
  std::vector<Span> spans;
};
PairWindows all_pair_windows(std::string_view query, std::string_view text, const tok::Tokenizer& tokenizer);

// The route read into its job: parse and tokenize (every 4xx answered here,
// and a request without texts answered at once). The scores are the logistic
// of each window's one output value; windows share padded runs of at most
// pipelines::kMaxRunTokens (shortest first), and every window runs alone on a
// model whose scores padding changes. A model with more than
// one output value per pair is a 500.
pipelines::Prepared prepare(Shape shape, std::optional<std::string_view> content_type, std::string_view body,
                            bool body_too_large, const std::vector<std::string>& input_names,
                            const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

// The same, run by the engine straight to its reply in the shape's JSON.
pipelines::Reply rerank(Shape shape, std::optional<std::string_view> content_type, std::string_view body,
                        bool body_too_large, const std::vector<std::string>& input_names,
                        const tok::Tokenizer& tokenizer, pipelines::GuardedSession& session);

// The rows: POST /rerank in our shape, /v1/rerank and /v2/rerank in cohere's.
std::vector<pipelines::PipelineRoute> routes();

}  // namespace tavrin::rerank
