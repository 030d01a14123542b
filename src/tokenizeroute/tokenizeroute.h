#pragma once
// POST /tokenize and POST /decode: what the model's tokenizer makes of a text,
// and the text of a list of token ids, with the errors of /v1/embeddings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/pipelines/pipeline.h"
#include "src/pipelines/reply.h"
#include "src/tok/encoding.h"
#include "src/tok/tokenizer.h"

namespace tavrin::tokenizeroute {

// Most texts in one /tokenize request, as /v1/embeddings takes inputs.
inline constexpr std::size_t kMaxTexts = 2048;

// One text's answer: {"tokens":[{"id","text","special","start","stop"}],"windows":n}.
// The tokens are those of every window in order (a long text's windows each
// with their special tokens), padding left out; start and stop count characters,
// as /token-classification does; "windows" is how many windows the model runs.
std::string tokens_json(const tok::Encoding& encoding, std::size_t windows);

// {"text" | "texts", "add_special_tokens"?} -> one text's answer for "text", an
// array of them for "texts". A text that cannot be encoded is a 422.
pipelines::Reply tokenize(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                          const tok::Tokenizer& tokenizer);

// {"ids":[...], "skip_special_tokens"?} -> {"text":...}. Ids the vocabulary does
// not hold are a 400 naming the first.
pipelines::Reply decode(std::optional<std::string_view> content_type, std::string_view body, bool body_too_large,
                        const tok::Tokenizer& tokenizer);

// The rows: POST /tokenize and POST /decode, over the served model's tokenizer.
std::vector<pipelines::PipelineRoute> routes();

}  // namespace tavrin::tokenizeroute
