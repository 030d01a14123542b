// libFuzzer target: any bytes as a JSON request body, read as every request
// record under a JSON and a non-JSON content type. Reading either succeeds or
// fails cleanly; a success yields valid UTF-8 and never comes from a body sent
// with a non-JSON type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/pipelines/json_body.h"
#include "src/pipelines/records.h"
#include "src/pipelines/utf8.h"

namespace {

using namespace tavrin::pipelines;

void check_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) std::abort();
    i += n;
  }
}

template <class Q>
void read_as(std::string_view body) {
  if (auto record = read_json<Q>({std::string_view("application/json"), body, false})) {
    auto bound = bind_fields(*record);
    for (auto* slot : bound.slots) {
      if (*slot) check_utf8(**slot);
    }
  }
  if (read_json<Q>({std::string_view("text/plain"), body, false})) std::abort();
  if (read_json<Q>({std::nullopt, body, false})) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  read_as<EncodeQuery>(body);
  read_as<CrossEncodeQuery>(body);
  read_as<QuestionAnsweringQuery>(body);
  read_as<VisualQuery>(body);
  // The same bytes as a media type: must answer without faults.
  (void)is_json_content_type(body);
  return 0;
}
