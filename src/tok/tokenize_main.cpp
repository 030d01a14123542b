// tavrin-tokenize: the tokenizer library's debugging tool. Reads JSON lines
// {"text": T} or {"text": T, "pair": P} and writes one JSON line per input line;
// with --count only the token count of each window, for timing from outside.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "src/tok/tokenize.h"

namespace {

using nlohmann::json;
using namespace tavrin::tok;

// ordered_json writes the keys in the order they are set here, where plain json would sort them.
nlohmann::ordered_json window_json(const Encoding& e) {
  nlohmann::ordered_json w;
  w["ids"] = e.ids;
  w["type_ids"] = e.type_ids;
  w["attention_mask"] = e.attention_mask;
  nlohmann::ordered_json offsets = nlohmann::ordered_json::array();
  for (const auto& [s, t] : e.offsets) offsets.push_back({s, t});
  w["offsets"] = std::move(offsets);
  return w;
}

template <typename J>
std::string dump(const J& j) {
  // Invalid UTF-8 is replaced instead of making dump throw, and -1 keeps the output on one line.
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Returns one line without its newline. Bad input gives an "error" object, even with --count, so
// output lines still match input lines.
std::string answer(const std::string& line, const Tokenizer& tokenizer, bool count) {
  json in = json::parse(line, nullptr, false);
  if (in.is_discarded()) return dump(json{{"error", "the line is not valid JSON"}});
  // contains must come before in["text"], since operator[] on a non-const object inserts a missing
  // key.
  if (!in.is_object() || !in.contains("text") || !in["text"].is_string()) {
    return dump(json{{"error", "expected an object with a string \"text\""}});
  }
  for (const auto& [key, value] : in.items()) {
    if (key != "text" && key != "pair") return dump(json{{"error", "unexpected key \"" + key + "\""}});
  }
  const std::string text = in["text"].get<std::string>();
  // Ids, masks and offsets only: the model's inputs are not needed here.
  const std::vector<std::string> no_inputs;
  TokenWindows w;
  json out = json::object();
  if (in.contains("pair")) {
    if (!in["pair"].is_string()) return dump(json{{"error", "\"pair\" must be a string"}});
    try {
      w = tokenize_pair_long(text, in["pair"].get<std::string>(), tokenizer, no_inputs);
    } catch (const TooManyWindows& e) {
      return dump(json{{"error", e.what()}});
    }
  } else {
    w = tokenize_string_long(text, tokenizer, no_inputs);
  }
  if (count) {
    std::string s;
    for (const auto& e : w.encodings) {
      if (!s.empty()) s += ' ';
      // Special tokens are counted too: a pair whose windows hold 7 and 6 tokens gives "7 6".
      s += std::to_string(e.size());
    }
    return s;
  }
  nlohmann::ordered_json windows = nlohmann::ordered_json::array();
  for (const auto& e : w.encodings) windows.push_back(window_json(e));
  // Keys in a fixed order: windows, texts (single texts only), decoded.
  std::string s = "{\"windows\":" + dump(windows);
  if (!in.contains("pair")) s += ",\"texts\":" + dump(json(w.texts));
  // Decodes the first window only, so text from later windows is not in "decoded".
  s += ",\"decoded\":" + dump(json(tokenizer.decode(w.encodings.front().ids, false))) + "}";
  return s;
}

// Returns the exit status for bad arguments, so callers can return it directly; --help ignores it
// and exits with 0.
int usage() {
  std::fputs(
      "usage: tavrin-tokenize TOKENIZER_JSON [--max-length N] [--count]\n"
      "  reads JSON lines {\"text\": T} or {\"text\": T, \"pair\": P} and writes, per line, its windows\n"
      "  as JSON, or with --count only the token count of each window, separated by blanks\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::optional<std::size_t> max_length;
  bool count = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Without a value after it, the option falls through to the last branch and prints the usage.
    if (arg == "--max-length" && i + 1 < argc) {
      try {
        std::size_t used = 0;
        const std::string value = argv[++i];
        const unsigned long long n = std::stoull(value, &used);
        // stoull stops at the first non-digit and accepts a minus sign, so "12x" and "-1" need
        // these checks. Empty or too large values throw instead.
        if (used != value.size() || value[0] == '-') return usage();
        max_length = static_cast<std::size_t>(n);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (arg == "--count") {
      count = true;
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else if (path.empty() && !arg.starts_with("-")) {
      path = arg;
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();

  std::shared_ptr<const Tokenizer> tokenizer;
  try {
    // --max-length has an effect only when the file declares no truncation.
    tokenizer = get_tokenizer(path, max_length, std::nullopt);
  } catch (const TokenizerError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // Must come before the first use of cin or cout. Afterwards stdio and cout buffer separately, so
  // mixing them on stdout could reorder lines.
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << answer(line, *tokenizer, count) << '\n';
  }
  std::cout.flush();
  return 0;
}
