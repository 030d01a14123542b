// tavrin-tok-linear-cost TOKENIZER_JSON MAX_LENGTH TEXT_FILE [ROUNDS]: times the
// server's window path (tokenize_string_long) on the whole file as one text and
// prints "<best seconds> <windows> <tokens>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "src/tok/tokenize.h"

// Loads the text and builds the tokenizer once, ahead of the timed loop, so neither cost enters
// the figure. A wrong argument count exits with 2, an exception with 1.
int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: tavrin-tok-linear-cost TOKENIZER_JSON MAX_LENGTH TEXT_FILE [ROUNDS]\n", stderr);
    return 2;
  }
  try {
    const std::size_t max_length = std::stoul(argv[2]);
    const int rounds = argc == 5 ? std::stoi(argv[4]) : 1;
    // Binary mode keeps line endings as stored, so the tokenizer sees the file's exact bytes on
    // every platform.
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + argv[3]);
    std::ostringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    auto tokenizer = tavrin::tok::get_tokenizer(argv[1], max_length, std::nullopt);
    const std::vector<std::string> inputs = {"input_ids", "attention_mask"};
    double best = 1e30;
    std::size_t windows = 0;
    std::size_t tokens = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto start = std::chrono::steady_clock::now();
      const tavrin::tok::TokenWindows w = tavrin::tok::tokenize_string_long(text, *tokenizer, inputs);
      // The clock is read before the counting below and before w is destroyed, so neither is
      // timed.
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      // Keeping the minimum drops rounds slowed by other load: 0.9, 0.7 and 0.8 print as 0.700000.
      best = std::min(best, took.count());
      windows = w.encodings.size();
      // Restarting from zero makes the printed total cover the last round, not the sum of all
      // rounds.
      tokens = 0;
      for (const auto& e : w.encodings) tokens += e.size();
    }
    std::printf("%.6f %zu %zu\n", best, windows, tokens);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
