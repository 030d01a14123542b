/*
 * Chooses a model implementation for a tokenizer.json object and supplies the default span
 * tokenization. make_model takes the type from the file or infers it, then hands the whole object
 * to that model's from_json, which does the remaining parsing.
 */
#include "src/tok/model.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <unordered_map>

#include "src/tok/bpe.h"
#include "src/tok/json_util.h"
#include "src/tok/scratch.h"
#include "src/tok/unigram.h"
#include "src/tok/wordpiece.h"

namespace tavrin::tok {

namespace {

using Json = nlohmann::json;
using Builder = ModelPtr (*)(const Json&);

// One line per model type.
const std::unordered_map<std::string_view, Builder>& builders() {
  // The string_view keys point at literals, so they stay valid as long as the table.
  static const std::unordered_map<std::string_view, Builder> table = {
      {"WordPiece", &WordPieceModel::from_json},
      {"WordLevel", &WordLevelModel::from_json},
      {"BPE", &BpeModel::from_json},
      {"Unigram", &UnigramModel::from_json},
  };
  return table;
}

// Files written before models carried a "type" are recognised by their keys.
std::string infer_type(const Json& j) {
  // Tested first because BPE files can also carry continuing_subword_prefix and would otherwise
  // pass for WordPiece.
  if (j.contains("merges")) return "BPE";
  auto vocab = j.find("vocab");
  if (vocab != j.end() && vocab->is_array()) return "Unigram";
  if (j.contains("continuing_subword_prefix") || j.contains("max_input_chars_per_word")) return "WordPiece";
  return "WordLevel";
}

}  // namespace

void Model::tokenize_spans(std::string_view piece, std::vector<TokenSpan>& out) const {
  // The scratch vector is reused across calls on a thread, so it must be cleared before tokenize
  // appends to it.
  thread_local std::vector<Token> tokens;
  tokens.clear();
  tokenize(piece, tokens);
  for (const Token& t : tokens) out.push_back({t.id, t.offsets});
  trim_scratch(tokens);
}

ModelPtr make_model(const Json& j) {
  if (!j.is_object()) json::fail("model", "expected a JSON object");
  // Inference applies only when the key is absent; a "type" that is null or not a string throws.
  const std::string type = j.contains("type") ? json::get_string(j, "model", "type") : infer_type(j);
  auto it = builders().find(type);
  if (it == builders().end()) json::fail("model", "unsupported model type '" + type + "'");
  return it->second(j);
}

}  // namespace tavrin::tok
