#pragma once
// The one way a request fails: a status, a message and the shape its answer
// takes, answered in one place (reply()). Thrown by any stage (reading,
// preparing, running, answering) or returned in a variant where a caller
// wants to look at it.

#include <optional>
#include <string>
#include <utility>

#include "src/pipelines/reply.h"

namespace tavrin::pipelines {

class ApiError {
 public:
  // How the message reaches the client.
  enum class Body {
    Json,    // {"error":"<message>"}, application/json
    Text,    // the message itself, text/plain; charset=utf-8
    Bare,    // the message itself, no Content-Type header
    Empty,   // no body at all (the message is only for logs and tests)
    OpenAI,  // {"error":{"message","type","param","code"}}, as the OpenAI and Cohere clients read it
    Tei,     // {"error","error_type"}, as the Hub's embedding-server clients read it; the type is `code`
  };

  ApiError(std::string text, unsigned http_status = 500, Body form = Body::Json)
      : message(std::move(text)), status(http_status), body(form) {}
  // The OpenAI shape: the request member at fault, if one is, and a code word.
  ApiError(unsigned http_status, std::string text, std::optional<std::string> member, std::string word)
      : message(std::move(text)),
        status(http_status),
        body(Body::OpenAI),
        param(std::move(member)),
        code(std::move(word)) {}

  // The OpenAI shape's type is "invalid_request_error" below 500 and
  // "server_error" from 500; its code, when none was given, "inference_failed".
  Reply reply() const;

  std::string message;
  unsigned status;
  Body body;
  std::optional<std::string> param;  // OpenAI shape only
  std::string code;                  // OpenAI shape only
};

// The model's fault: a 500 naming what went wrong.
using InferenceError = ApiError;

}  // namespace tavrin::pipelines
