/*
 * Builds the replies that pipelines hand back, for success and for failure. Successful bodies get
 * status 200 and a fixed content type. Failures go through ApiError::reply, which lays out the
 * message in the shape chosen by the error's body field; error_reply wraps a bare message in an
 * ApiError and takes the same path. The remaining helpers word the refusal of an oversized answer
 * and turn two clock readings into milliseconds.
 */
#include "src/pipelines/reply.h"

#include <utility>

#include "src/pipelines/error.h"
#include "src/pipelines/json_writer.h"

namespace tavrin::pipelines {

Reply json_reply(std::string body) { return Reply{200, "application/json", std::move(body)}; }

Reply html_reply(std::string_view page) { return Reply{200, "text/html", std::string(page)}; }

Reply error_reply(std::string_view message) { return ApiError(std::string(message)).reply(); }

Reply ApiError::reply() const {
  // Body::Json alone leaves the switch by break and gets the plain error object built below it;
  // the other cases return from inside.
  switch (body) {
    case Body::Text: return Reply{status, "text/plain; charset=utf-8", message};
    case Body::Bare: return Reply{status, "", message};
    case Body::Empty: return Reply{status, "", ""};
    case Body::OpenAI: {
      std::string text = "{\"error\":{\"message\":";
      append_json_string(text, message);
      text += ",\"type\":";
      // The split is at 500: a 499 gives invalid_request_error, a 500 gives server_error.
      text += status >= 500 ? "\"server_error\"" : "\"invalid_request_error\"";
      text += ",\"param\":";
      if (param) {
        append_json_string(text, *param);
      } else {
        text += "null";
      }
      text += ",\"code\":";
      // An empty code becomes inference_failed whatever the status, so this field is a string in
      // each reply.
      append_json_string(text, code.empty() ? std::string_view("inference_failed") : std::string_view(code));
      text += "}}";
      return Reply{status, "application/json", std::move(text)};
    }
    case Body::Tei: {
      // The type names the failure's kind: the request's fault below 500, the model's from 500.
      std::string text = "{\"error\":";
      append_json_string(text, message);
      text += ",\"error_type\":";
      const std::string_view kind = status >= 500 ? "Backend" : "Validation";
      // A code set on the error takes the place of the kind derived from the status.
      append_json_string(text, code.empty() ? kind : std::string_view(code));
      text += '}';
      return Reply{status, "application/json", std::move(text)};
    }
    case Body::Json: break;
  }
  std::string text = "{\"error\":";
  append_json_string(text, message);
  text += '}';
  return Reply{status, "application/json", std::move(text)};
}

std::string answer_too_large(std::size_t limit) {
  return "the answer would be larger than " + std::to_string(limit) +
         " bytes, the server's --max-answer-bytes; send less input, or start the server with a larger "
         "--max-answer-bytes";
}

std::uint64_t took_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  // A negative difference has to stop here, as the unsigned cast below would turn it into a huge
  // count.
  if (elapsed <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(elapsed);
  // Seconds and remainder are converted apart: 2,345,678,901 ns gives 2 * 1000 + 345 = 2345.
  return (ns / 1'000'000'000u) * 1000u + (ns % 1'000'000'000u) / 1'000'000u;
}

}  // namespace tavrin::pipelines
