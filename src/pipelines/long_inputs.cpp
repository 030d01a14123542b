/*
 * Cuts valid UTF-8 text into token windows, and merges the windows' vectors into one mean weighted
 * by token counts.
 */
#include "src/pipelines/long_inputs.h"

#include <cmath>

#include "src/tok/error.h"
#include "src/tok/unicode.h"

namespace tavrin::pipelines {

std::vector<tok::Encoding> all_windows(std::string_view text, const tok::Tokenizer& tokenizer) {
  if (!tok::unicode::is_valid_utf8(text)) throw tok::TokenizerError("the text is not valid UTF-8");
  // The windows /embeddings runs for the text (tokenize_string_long's).
  return tokenizer.encode_windows(text, tok::OffsetUnit::Bytes);
}

std::vector<float> token_weighted_mean(const Rows& vectors, const std::vector<std::size_t>& tokens, bool unit_length) {
  if (vectors.empty()) return {};
  std::vector<double> sum(vectors.front().size(), 0.0);
  double weight = 0.0;
  for (std::size_t w = 0; w < vectors.size(); ++w) {
    // `tokens` needs an entry for each vector, as the index is not checked.
    const auto n = static_cast<double>(tokens[w]);
    weight += n;
    for (std::size_t i = 0; i < sum.size() && i < vectors[w].size(); ++i) sum[i] += n * vectors[w][i];
  }
  double squares = 0.0;
  if (weight > 0.0) {
    for (double& v : sum) {
      v /= weight;
      squares += v * v;
    }
  }
  // The divisor is 1 to keep the plain mean, and 0 leaves the output all zeros. With {1,0} over 3
  // tokens and {0,1} over 1, the mean {0.75,0.25} scales to about {0.949,0.316}.
  const double length = unit_length ? std::sqrt(squares) : (weight > 0.0 ? 1.0 : 0.0);
  std::vector<float> out(sum.size(), 0.0f);
  if (length > 0.0) {
    for (std::size_t i = 0; i < sum.size(); ++i) out[i] = static_cast<float>(sum[i] / length);
  }
  return out;
}

}  // namespace tavrin::pipelines
