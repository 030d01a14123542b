#include "src/pipelines/reply.h"

#include <utility>

#include "src/pipelines/json_writer.h"

namespace tavrin::pipelines {

Reply json_reply(std::string body) { return Reply{200, "application/json", std::move(body)}; }

Reply html_reply(std::string_view page) { return Reply{200, "text/html", std::string(page)}; }

Reply error_reply(std::string_view message) {
  std::string body = "{\"error\":";
  append_json_string(body, message);
  body += '}';
  return Reply{500, "application/json", std::move(body)};
}

std::uint64_t took_ms(std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::time_point end) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  if (elapsed <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(elapsed);
  return (ns / 1'000'000'000u) * 1000u + (ns % 1'000'000'000u) / 1'000'000u;
}

}  // namespace tavrin::pipelines
