#include "src/tok/tokenize.h"

#include <algorithm>
#include <cstdio>

namespace tavrin::tok {

std::shared_ptr<const Tokenizer> get_tokenizer(const std::string& path, std::optional<std::size_t> max_length,
                                               std::optional<std::size_t> stride) {
  try {
    std::unique_ptr<Tokenizer> t = Tokenizer::from_file(path);
    if (!t->truncation()) {
      TruncationParams p;
      p.max_length = max_length.value_or(384);
      p.stride = stride.value_or(0);
      p.strategy = TruncationStrategy::LongestFirst;
      t->set_truncation(p);
    }
    return std::shared_ptr<const Tokenizer>(std::move(t));
  } catch (const std::exception& e) {
    throw TokenizerError(std::string("I couldn't load a tokenizer!: ") + e.what());
  }
}

InputArrays get_dyninputs(const Encoding& encoding, const std::vector<std::string>& input_names) {
  auto widen = [](const std::vector<std::uint32_t>& v) {
    return std::vector<std::int64_t>(v.begin(), v.end());
  };
  InputArrays out;
  out.reserve(input_names.size());
  for (const auto& name : input_names) {
    if (name == "input_ids" || name == "input") {
      out.push_back(widen(encoding.ids));
    } else if (name == "attention_mask") {
      out.push_back(widen(encoding.attention_mask));
    } else if (name == "token_type_ids") {
      out.push_back(widen(encoding.type_ids));
    } else {
      std::fputs(("Unused input '" + name + "'!  This might not work...\n").c_str(), stdout);
    }
  }
  return out;
}

Encoding replacement_encoding() {
  Encoding e;
  e.push(101, 0, "[CLS]", {0, 0}, 0, 1, std::nullopt);
  return e;
}

namespace {

template <typename F>
Encoding encode_or_replace(F&& f) {
  try {
    return f();
  } catch (const std::exception&) {
    // Whatever the reason, the request goes on with the stand-in.
    return replacement_encoding();
  }
}

TokenWindows windows_of(Encoding first, const std::vector<std::string>& input_names) {
  TokenWindows w;
  std::vector<Encoding> rest = std::move(first.overflowing);
  first.overflowing.clear();
  w.encodings.reserve(rest.size() + 1);
  w.encodings.push_back(std::move(first));
  for (auto& e : rest) w.encodings.push_back(std::move(e));
  w.inputs.reserve(w.encodings.size());
  for (const auto& e : w.encodings) w.inputs.push_back(get_dyninputs(e, input_names));
  return w;
}

}  // namespace

TokenizedText tokenize_string(std::string_view text, const Tokenizer& tokenizer,
                              const std::vector<std::string>& input_names) {
  TokenizedText out{encode_or_replace([&] { return tokenizer.encode(text); }), {}};
  out.inputs = get_dyninputs(out.encoding, input_names);
  return out;
}

TokenizedText tokenize_pair(std::string_view first, std::string_view second, const Tokenizer& tokenizer,
                            const std::vector<std::string>& input_names) {
  TokenizedText out{encode_or_replace([&] { return tokenizer.encode_pair(first, second); }), {}};
  out.inputs = get_dyninputs(out.encoding, input_names);
  return out;
}

TokenWindows tokenize_string_long(std::string_view text, const Tokenizer& tokenizer,
                                  const std::vector<std::string>& input_names) {
  bool failed = false;
  Encoding e = encode_or_replace([&] {
    try {
      return tokenizer.encode(text, OffsetUnit::Chars);
    } catch (...) {
      failed = true;
      throw;
    }
  });
  TokenWindows w = windows_of(std::move(e), input_names);
  if (failed) {
    w.texts.assign(1, std::string());  // the stand-in covers no text
  } else {
    w.texts = realign(text, w.encodings);
  }
  return w;
}

TokenWindows tokenize_pair_long(std::string_view first, std::string_view second, const Tokenizer& tokenizer,
                                const std::vector<std::string>& input_names) {
  return windows_of(encode_or_replace([&] { return tokenizer.encode_pair(first, second); }), input_names);
}

std::vector<std::string> realign(std::string_view text, const std::vector<Encoding>& windows) {
  // Byte position of every character boundary, so pieces are cut by characters.
  std::vector<std::size_t> bounds;
  bounds.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) bounds.push_back(i);
  }
  const std::size_t chars = bounds.size();
  bounds.push_back(text.size());

  std::vector<std::string> out;
  out.reserve(windows.size());
  std::size_t start = 0;
  for (const auto& w : windows) {
    std::size_t end = 0;
    if (!w.offsets.empty()) {
      end = w.offsets[0].second;
      for (std::size_t i = w.offsets.size() - 1; i >= 1; --i) {
        if (w.offsets[i].second != 0) {
          end = w.offsets[i].second;
          break;
        }
      }
    }
    end = std::min(end, chars);
    // A window ending before the previous one gets an empty piece.
    if (end < start) end = start;
    out.emplace_back(text.substr(bounds[start], bounds[end] - bounds[start]));
    start = end;
  }
  return out;
}

}  // namespace tavrin::tok
