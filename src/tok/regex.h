#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::tok {

// A compiled Oniguruma pattern (Ruby syntax, UTF-8). Immutable after construction;
// searching from several threads at once is safe.
class Regex {
 public:
  // Throws TokenizerError naming the pattern when it does not compile.
  explicit Regex(const std::string& pattern);
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;
  ~Regex();

  // All non-overlapping matches, left to right, as byte ranges. An empty match
  // right where the previous match ended is skipped.
  void find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

  // Escapes every metacharacter so the pattern matches text literally.
  static std::string escape(std::string_view text);

 private:
  struct Deleter {
    void operator()(void* re) const;
  };
  std::unique_ptr<void, Deleter> re_;
};

}  // namespace tavrin::tok
