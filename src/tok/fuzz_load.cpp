// libFuzzer target: any bytes as tokenizer.json. Loading must either succeed or
// throw TokenizerError; a loaded tokenizer must encode and decode without faults.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/tok/error.h"
#include "src/tok/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<tavrin::tok::Tokenizer> t;
  try {
    t = tavrin::tok::Tokenizer::from_string(text);
  } catch (const tavrin::tok::TokenizerError&) {
    return 0;
  }
  try {
    auto e = t->encode("Hello, wörld! 日本 [CLS] unaffable 123", tavrin::tok::OffsetUnit::Chars);
    (void)t->decode(e.ids, false);
    (void)t->encode_pair("a b", "c d e");
  } catch (const tavrin::tok::TokenizerError&) {
  }
  return 0;
}
