// libFuzzer target: any bytes as a URL query string, read as every request
// record. Reading either succeeds or names a duplicate field; every decoded
// value is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/pipelines/query_string.h"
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
void read_as(std::string_view query) {
  auto result = read_query<Q>(query);
  if (!result.value) {
    if (result.error.message.empty()) std::abort();
    return;
  }
  auto bound = bind_fields(*result.value);
  for (auto* slot : bound.slots) {
    if (*slot) check_utf8(**slot);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : parse_form(query)) {
    check_utf8(key);
    check_utf8(value);
  }
  read_as<EncodeQuery>(query);
  read_as<CrossEncodeQuery>(query);
  read_as<QuestionAnsweringQuery>(query);
  read_as<VisualQuery>(query);
  return 0;
}
