/*
 * Validates parsed JSON before its values reach the tokenizer components. Errors funnel through
 * fail, which never returns, so the code after a failed check can rely on that check. Readers with
 * a fallback treat an absent key and an explicit null alike, but a value of the wrong type still
 * throws. NestingGuard is separate from the readers: it keeps a per-thread depth count that
 * recursive loaders hold through its lifetime.
 */
#include "src/tok/json_util.h"

#include <limits>

namespace tavrin::tok::json {

// Works on unchecked input: when j is no object, or its "type" is absent or not a string, the
// result is the stage alone.
std::string describe(std::string_view stage, const Json& j) {
  std::string out(stage);
  if (j.is_object()) {
    auto it = j.find("type");
    if (it != j.end() && it->is_string()) {
      out += ' ';
      out += it->get_ref<const std::string&>();
    }
  }
  return out;
}

void fail(std::string_view what, const std::string& message) {
  throw TokenizerError(std::string(what) + ": " + message);
}

// An unknown key fails the load, so a file that asks for unsupported behaviour cannot quietly
// tokenize differently.
void check_keys(const Json& j, std::string_view what, std::initializer_list<std::string_view> known) {
  if (!j.is_object()) fail(what, "expected a JSON object");
  for (const auto& [key, value] : j.items()) {
    bool found = false;
    for (auto k : known) found = found || k == key;
    if (!found) fail(what, "unsupported option '" + key + "'");
  }
}

// The returned reference points into j and must not outlive it.
const Json& require(const Json& j, std::string_view what, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) fail(what, std::string("missing field '") + key + "'");
  return *it;
}

bool get_bool(const Json& j, std::string_view what, const char* key, bool fallback) {
  return get_optional_bool(j, what, key).value_or(fallback);
}

// Keeps "not given" apart from false, which Metaspace needs for add_prefix_space.
std::optional<bool> get_optional_bool(const Json& j, std::string_view what, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) fail(what, std::string("field '") + key + "' must be true or false");
  return it->get<bool>();
}

std::string get_string(const Json& j, std::string_view what, const char* key) {
  const Json& v = require(j, what, key);
  if (!v.is_string()) fail(what, std::string("field '") + key + "' must be a string");
  return v.get<std::string>();
}

std::string get_string(const Json& j, std::string_view what, const char* key, std::string fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_string()) fail(what, std::string("field '") + key + "' must be a string");
  return it->get<std::string>();
}

std::uint64_t get_uint(const Json& j, std::string_view what, const char* key, std::uint64_t fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  // The unsigned test comes first because a value above the int64 range, such as
  // 18446744073709551615, would read as negative in the signed test. A float such as 3.0 is
  // refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    fail(what, std::string("field '") + key + "' must be a non-negative integer");
  }
  return it->get<std::uint64_t>();
}

std::uint64_t get_uint(const Json& j, std::string_view what, const char* key) {
  require(j, what, key);
  return get_uint(j, what, key, 0);
}

std::uint32_t as_id(const Json& v, std::string_view what, const char* key) {
  // The range test precedes the narrowing cast, so 4294967296 is refused and does not wrap to id
  // 0.
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
      v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    fail(what, std::string("field '") + key + "' must hold token ids (0 to 4294967295)");
  }
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

}  // namespace tavrin::tok::json

namespace tavrin::tok::json {

namespace {
// Thread-local, so loads running in parallel do not add to each other's depth.
thread_local int nesting = 0;
constexpr int kMaxNesting = 32;
}  // namespace

// The check comes before the increment: a constructor that throws gets no destructor call, so the
// count stays balanced. With 32 guards alive, the next one throws.
NestingGuard::NestingGuard(std::string_view what) {
  if (nesting >= kMaxNesting) fail(what, "components nest too deeply");
  ++nesting;
}

// Also runs while an exception unwinds, so a failed load leaves the thread's count where it began.
NestingGuard::~NestingGuard() { --nesting; }

}  // namespace tavrin::tok::json
