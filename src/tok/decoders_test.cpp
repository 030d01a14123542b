/*
 * Runs decoders built from JSON text on small token lists and compares the resulting lists, then
 * checks that invalid options are refused while the decoder is being built.
 */
#include "src/tok/decoders.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/tok/error.h"

namespace tavrin::tok {
namespace {

using Json = nlohmann::json;

// Returns the list rather than the joined text, so that wrong token boundaries and leftover empty
// tokens are noticed too.
std::vector<std::string> chain(const char* decoder, std::vector<std::string> tokens) {
  make_decoder(Json::parse(decoder))->decode_chain(tokens);
  return tokens;
}

TEST(Decoders, EachRewritesTokensAsTheReferenceDoes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* decoder;
    V in;
    V want;
  };
  // The Sequence case depends on its order. The replacement gives " Hello" and " ", the four bytes
  // become one emoji, Fuse joins everything and Strip removes the single leading blank. Stripping
  // before Fuse would also remove the blank between the word and the emoji.
  const std::vector<Case> cases = {
      {R"({"type":"BPEDecoder","suffix":"</w>"})", {"hel", "lo</w>", "wor", "ld</w>"}, {"hel", "lo ", "wor", "ld"}},
      {R"({"type":"ByteFallback"})",
       {"<0x61>", "<0xE2>", "<0x82>", "<0xAC>", "b", "<0xFF>", "<0x+F>", "<0xZZ>"},
       // <0xFF> and <0x+F> (read as 0x0F) make an invalid run: one U+FFFD per byte.
       {"a\xE2\x82\xAC", "b", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "<0xZZ>"}},
      {R"({"type":"Fuse"})", {"a", "b", "c"}, {"abc"}},
      {R"({"type":"Strip","content":" ","start":1,"stop":1})", {"  a  ", " ", "b"}, {" a ", "", "b"}},
      {R"({"type":"Replace","pattern":{"String":"▁"},"content":" "})", {"▁a▁b"}, {" a b"}},
      {R"({"type":"Replace","pattern":{"Regex":"a+"},"content":"-"})", {"baaab"}, {"b-b"}},
      {R"({"type":"CTC"})",
       {"<pad>", "h", "h", "e", "<pad>", "l", "l", "<pad>", "l", "o", "|", "w"},
       {"h", "e", "l", "l", "o", " ", "w"}},
      {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always"})",
       {"▁Hey", "▁friend!"},
       {"Hey", " friend!"}},
      {R"({"type":"Metaspace","replacement":"▁","add_prefix_space":false})", {"▁Hey"}, {" Hey"}},
      {R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},
          {"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]})",
       {"▁Hello", "▁", "<0xF0>", "<0x9F>", "<0x98>", "<0x80>"},
       {"Hello 😀"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chain(c.decoder, c.in), c.want) << c.decoder;
}

TEST(Decoders, RefuseBadOptions) {
  // In turn: two characters where one is required, a negative count, two options that contradict
  // each other, an unknown scheme, an object in place of a list, and an unknown key.
  for (const char* bad :
       {R"({"type":"Strip","content":"ab","start":1,"stop":1})",
        R"({"type":"Strip","content":" ","start":-1,"stop":1})",
        R"({"type":"Metaspace","replacement":"▁","add_prefix_space":false,"prepend_scheme":"always"})",
        R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"sometimes"})",
        R"({"type":"Sequence","decoders":{}})", R"({"type":"Fuse","extra":1})"}) {
    // The strings are valid JSON, so the error has to come from make_decoder; a parse error would
    // be of another type and fail the test.
    EXPECT_THROW(make_decoder(Json::parse(bad)), TokenizerError) << bad;
  }
}

}  // namespace
}  // namespace tavrin::tok
