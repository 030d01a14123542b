#include "src/pipelines/packing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::pipelines {
namespace {

// The expected bytes are sentence-transformers' quantize_embeddings on this
// vector (ranges [-1, 1] for int8/uint8), printed by numpy.
const std::vector<float> kVector = {0.5f, -0.2f, 0.0f,  1.0f, -1.0f, 0.3f, -0.7f, 0.01f,
                                    0.9f, 0.1f,  -0.1f, 0.2f, 0.0f,  0.0f, 0.0f,  1e-9f};

TEST(Packing, EqualsQuantizeEmbeddings) {
  EXPECT_EQ(to_int8(kVector),
            (std::vector<std::int32_t>{63, -27, -1, 126, -128, 37, -90, 0, 114, 12, -14, 25, -1, -1, -1, -1}));
  EXPECT_EQ(to_uint8(kVector),
            (std::vector<std::int32_t>{191, 101, 127, 254, 0, 165, 38, 128, 242, 140, 114, 153, 127, 127, 127, 127}));
  EXPECT_EQ(to_ubinary(kVector), (std::vector<std::int32_t>{149, 209}));
  EXPECT_EQ(to_binary(kVector), (std::vector<std::int32_t>{21, 81}));
}

TEST(Packing, EdgesOfTheRangeAndOfTheBytes) {
  // Values past [-1, 1] (a model that does not normalise) stay in the byte's range.
  EXPECT_EQ(to_int8({3.0f, -3.0f}), (std::vector<std::int32_t>{126, -128}));
  EXPECT_EQ(to_uint8({3.0f, -3.0f}), (std::vector<std::int32_t>{254, 0}));
  // A length that is not a multiple of eight pads its last byte with zero bits; zero is not positive.
  EXPECT_EQ(to_ubinary({1, -1, 1}), (std::vector<std::int32_t>{160}));
  EXPECT_EQ(to_ubinary({1, 1, 1, 1, 1, 1, 1, 1, 0}), (std::vector<std::int32_t>{255, 0}));
  EXPECT_EQ(to_binary({1, 1, 1, 1, 1, 1, 1, 1, 0}), (std::vector<std::int32_t>{127, -128}));
}

TEST(Packing, NamesAndJson) {
  for (const char* name : {"float", "int8", "uint8", "binary", "ubinary", "base64"}) {
    const auto type = embedding_type(name);
    ASSERT_TRUE(type) << name;
    EXPECT_EQ(type_name(*type), name);
  }
  EXPECT_FALSE(embedding_type("FLOAT"));
  EXPECT_FALSE(embedding_type("int4"));

  std::string out;
  append_as(out, {1.0f, -0.5f}, EmbeddingType::Float);
  append_as(out, {1.0f, -0.5f}, EmbeddingType::Binary);
  append_as(out, {1.0f, -0.5f}, EmbeddingType::Base64);  // bytes 00 00 80 3f 00 00 00 bf
  EXPECT_EQ(out, R"([1.0,-0.5][0]"AACAPwAAAL8=")");
}

}  // namespace
}  // namespace tavrin::pipelines
