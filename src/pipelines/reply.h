#pragma once
// What a pipeline entry answers: status, content type and body. The HTTP
// layer copies it onto the wire unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::pipelines {

struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
};

// 200, "application/json".
Reply json_reply(std::string body);
// 200, "text/html" (no charset: the page text is sent as is).
Reply html_reply(std::string_view page);
// 500, "application/json", {"error":"<message>"}: a pipeline that cannot answer.
Reply error_reply(std::string_view message);

// Why an answer larger than the server's --max-answer-bytes is refused (413):
// the message names the limit and the option.
std::string answer_too_large(std::size_t limit);

// Whole milliseconds between two readings of the monotonic clock, rounded down.
std::uint64_t took_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

}  // namespace tavrin::pipelines
