#pragma once
// The one way a request fails: a status and a message, answered in one place.
// Thrown by any stage (reading, preparing, running, answering) or returned in
// a variant where a caller wants to look at it.

#include <string>
#include <utility>

#include "src/pipelines/reply.h"

namespace tavrin::pipelines {

class ApiError {
 public:
  // How the message reaches the client.
  enum class Body {
    Json,   // {"error":"<message>"}, application/json
    Text,   // the message itself, text/plain; charset=utf-8
    Bare,   // the message itself, no Content-Type header
    Empty,  // no body at all (the message is only for logs and tests)
  };

  ApiError(std::string text, unsigned code = 500, Body form = Body::Json)
      : message(std::move(text)), status(code), body(form) {}

  Reply reply() const;

  std::string message;
  unsigned status;
  Body body;
};

// The model's fault: a 500 naming what went wrong.
using InferenceError = ApiError;

}  // namespace tavrin::pipelines
