#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "src/tok/error.h"

// Checked readers for tokenizer.json components: every problem becomes a
// TokenizerError that names the component and the field.
namespace tavrin::tok::json {

using Json = nlohmann::json;

// "normalizer BertNormalizer" and the like, for messages.
std::string describe(std::string_view stage, const Json& j);

[[noreturn]] void fail(std::string_view what, const std::string& message);

// Refuses any key not in `known`, naming it.
void check_keys(const Json& j, std::string_view what, std::initializer_list<std::string_view> known);

const Json& require(const Json& j, std::string_view what, const char* key);
bool get_bool(const Json& j, std::string_view what, const char* key, bool fallback);
std::optional<bool> get_optional_bool(const Json& j, std::string_view what, const char* key);
std::string get_string(const Json& j, std::string_view what, const char* key);
std::string get_string(const Json& j, std::string_view what, const char* key, std::string fallback);
std::uint64_t get_uint(const Json& j, std::string_view what, const char* key, std::uint64_t fallback);
std::uint64_t get_uint(const Json& j, std::string_view what, const char* key);
std::uint32_t as_id(const Json& v, std::string_view what, const char* key);

}  // namespace tavrin::tok::json

namespace tavrin::tok::json {

// Limits how deeply "Sequence" components may nest while loading.
class NestingGuard {
 public:
  explicit NestingGuard(std::string_view what);
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  ~NestingGuard();
};

}  // namespace tavrin::tok::json
