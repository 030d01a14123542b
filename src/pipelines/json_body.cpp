/*
 * Reads request bodies in two ways. Flat records go through a SAX reader that writes strings
 * straight into the caller's slots without building a document, and any fault ends the parse.
 * Routes that need the whole object get a parsed document or an ApiError saying what was wrong.
 * Both share the size limit and the media type check.
 */
#include "src/pipelines/json_body.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

namespace tavrin::pipelines {

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts visible ASCII other than the listed separators. The unsigned cast makes bytes from 0x80
// up compare as large values, so they fail the upper bound instead of turning negative.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20u && u < 0x7Fu && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

// The casts matter because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// SAX consumer that fills the slots as it goes and stops at the first fault.
class FieldReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Names and slots are parallel, slots[i] receiving the value of names[i]. Both are held as
  // views, so they must outlive the reader.
  FieldReader(std::span<const std::string_view> names, std::span<std::optional<std::string>*> slots)
      : names_(names), slots_(slots), seen_(names.size(), false) {}

  // An object may leave fields out, but an array must hold one element per field. With three
  // names, an array of two parses without a fault and is turned down here.
  bool complete() const { return root_ == Root::Object || (root_ == Root::Array && elements_ == names_.size()); }

  bool null() override { return scalar(nullptr); }
  // Booleans and numbers pass no value on: what matters is whether they land on a known field,
  // where they fail, or under an unknown key, where they are skipped.
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t) override { return scalar(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Root::Object); }
  bool start_array(std::size_t) override { return open(Root::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Keys deeper than the root object belong to an ignored member, so they must not change current_
  // or count as duplicates.
  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    current_ = kUnknown;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (key == names_[i]) {
        // Tracked apart from the slots, since a field given as null leaves its slot empty and a
        // second one would go unnoticed.
        if (seen_[i]) return false;  // duplicate field
        seen_[i] = true;
        current_ = i;
        break;
      }
    }
    return true;
  }

  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Root { None, Object, Array };
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  // The field a depth-1 value goes to, or kUnknown for an ignored object member.
  std::size_t target() {
    if (root_ == Root::Object) return current_;
    // Uses up a position, so target() must be called exactly once per array element.
    return elements_++;
  }

  // value: a string, nullptr for JSON null, nullopt for any other scalar.
  template <class V>
  bool scalar(V value) {
    if (depth_ == 0) return false;  // the body must be an object or an array
    if (depth_ > 1) return true;    // inside an ignored member
    const std::size_t field = target();
    if (root_ == Root::Object && field == kUnknown) return true;
    if (field >= names_.size()) return false;  // array too long
    if constexpr (std::is_same_v<V, string_t*>) {
      *slots_[field] = std::move(*value);
      return true;
    } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
      // Null leaves the field empty, the same as a key that is absent from an object.
      slots_[field]->reset();
      return true;
    } else {
      return false;
    }
  }

  bool open(Root kind) {
    if (depth_ == 0) {
      root_ = kind;
    } else if (depth_ == 1) {
      const std::size_t field = target();
      // An unknown object member may hold a container. For {"x":[{"y":1}]} depth_ climbs to 3 and
      // falls back to 0, and everything below depth 1 is skipped.
      if (root_ == Root::Array || field != kUnknown) return false;  // fields are strings or null
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::span<const std::string_view> names_;
  std::span<std::optional<std::string>*> slots_;
  std::vector<bool> seen_;
  Root root_ = Root::None;
  // Number of containers open now; 1 means directly inside the root.
  std::size_t depth_ = 0;
  // Set by key() and used for the value that follows it; a root array goes by elements_ instead.
  std::size_t current_ = kUnknown;
  std::size_t elements_ = 0;
};

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // For "application/ld+json; charset=utf-8" the essence is "application/ld+json", the subtype
  // "ld+json", and the part after its last plus sign, "json", matches.
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (iequals(subtype, "json")) return true;
  const std::size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

bool read_json_fields(std::string_view body, std::span<const std::string_view> names,
                      std::span<std::optional<std::string>*> slots) {
  // Slots are filled during the parse, so after a false result some may already hold values;
  // callers must discard them.
  FieldReader reader(names, slots);
  // The final true is strict mode: anything but whitespace after the JSON value fails the parse.
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                                            true);
  return ok && reader.complete();
}

std::variant<nlohmann::json, ApiError> read_json_object(std::optional<std::string_view> content_type,
                                                        std::string_view body, bool too_large, bool explain) {
  if (too_large || body.size() > kMaxJsonBodyBytes) {
    return ApiError(413, "the request body is larger than " + std::to_string(kMaxJsonBodyBytes) + " bytes",
                    std::nullopt, "request_too_large");
  }
  // A missing content type is accepted here, whereas read_json refuses it.
  if (content_type && !is_json_content_type(*content_type)) {
    return ApiError(400,
                    "the request body must be JSON sent as Content-Type: application/json, not '" +
                        std::string(*content_type) + "'",
                    std::nullopt, "invalid_content_type");
  }
  nlohmann::json j;
  if (explain) {
    try {
      j = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {  // parse_error, or out_of_range for a number beyond a double
      // nlohmann's messages start with "[json.exception.parse_error.101] "; callers need only the rest.
      std::string_view what = e.what();
      if (const auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
        what.remove_prefix(end + 2);
      }
      return ApiError(400, "the request body is not valid JSON: " + std::string(what), std::nullopt, "invalid_json");
    }
  } else {
    // With exceptions off, a failed parse gives a discarded value, which has to be checked before
    // `j` is used.
    j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return ApiError(400, "the request body is not valid JSON", std::nullopt, "invalid_json");
  }
  // Valid JSON of another kind gets its own message: a body of [1] is answered with "the request
  // body is a JSON array; expected an object".
  if (!j.is_object()) {
    return ApiError(400, std::string("the request body is a JSON ") + j.type_name() + "; expected an object",
                    std::nullopt, "invalid_json");
  }
  return j;
}

}  // namespace tavrin::pipelines
