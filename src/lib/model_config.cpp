/*
 * Turns config.json into a ModelConfig and writes such a record back as JSON or debug text.
 * parse_model_config decodes strictly and gives a record or a description of the fault;
 * parse_model_options reads the same kind of text leniently for id2label, and apply_labels puts
 * that map into the record. config_from_file runs them in that order and turns a failure to read
 * or decode into printed text and a StartupExit. The helpers below report bad input by throwing
 * DecodeError or DuplicateKey, which parse_model_config catches, so neither type leaves this code.
 */
#include "src/lib/model_config.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "src/lib/errors.h"
#include "src/lib/quoted.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;

constexpr const char* kOpenFailure =
    "Could not open the config file.  Ensure the file is valid JSON.  If it is empty or "
    "corrupted then delete the file and try again.";
// Printed for every strict decoding failure, including plain syntax errors; the detail on the next
// line tells which it was.
constexpr const char* kUnsupported = "Sorry, it looks like this model isn't supported by Tavrin.";

// The keys checked for repeats at the top level. A new key that parse_model_config decodes has to
// be added here too, or a repeat of it would raise nothing. "id2label" is not listed, so repeating
// it is not an error.
constexpr const char* kKnownKeys[] = {"name",    "architectures",  "model_type", "max_position_embeddings",
                                      "labels",  "named_entities", "image_size", "source",
                                      "pooling", "normalize",      "prompts",    "default_prompt_name"};

struct DecodeError {
  std::string message;
};

// Separate from DecodeError because it is thrown from inside the JSON reader's callback, before
// there is a document to decode.
struct DuplicateKey {
  std::string key;
};

// Treats an explicit null like an absent key: "image_size": null leaves the optional empty, and a
// null "name" is reported as missing. With `required` set the result is never null, so callers
// dereference it directly. The pointer leads into `object` and is good only while that document
// lives.
const Json* member(const Json& object, const char* key, bool required) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) throw DecodeError{fmt::format("missing field `{}`", key)};
    return nullptr;
  }
  return &*it;
}

// Here and in the helpers below, `what` is the path shown in the error text, such as
// architectures[1] or named_entities[0].flag.
std::string text_of(const Json& value, const std::string& what) {
  if (!value.is_string()) throw DecodeError{fmt::format("invalid type for `{}`: expected a string", what)};
  return value.get<std::string>();
}

// The JSON library marks a number as unsigned only when it is written as a non-negative integer
// that fits 64 bits. So 512 passes, while -1, 512.0 and an integer above 2^64 - 1 are refused.
std::uint64_t unsigned_of(const Json& value, const std::string& what) {
  if (!value.is_number_unsigned()) {
    throw DecodeError{
        fmt::format("invalid value for `{}`: expected an unsigned integer, found {}", what, value.dump())};
  }
  return value.get<std::uint64_t>();
}

bool bool_of(const Json& value, const std::string& what) {
  if (!value.is_boolean()) throw DecodeError{fmt::format("invalid type for `{}`: expected a boolean", what)};
  return value.get<bool>();
}

std::vector<std::string> texts_of(const Json& value, const std::string& what) {
  if (!value.is_array()) throw DecodeError{fmt::format("invalid type for `{}`: expected a list of strings", what)};
  std::vector<std::string> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) out.push_back(text_of(value[i], fmt::format("{}[{}]", what, i)));
  return out;
}

// Every entity needs all six fields; other keys in the object are ignored. The first fault ends
// the decoding, so no partial list is returned.
std::vector<NamedEntity> entities_of(const Json& value) {
  if (!value.is_array()) throw DecodeError{"invalid type for `named_entities`: expected a list of objects"};
  std::vector<NamedEntity> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& item = value[i];
    const std::string where = fmt::format("named_entities[{}]", i);
    if (!item.is_object()) throw DecodeError{fmt::format("invalid type for `{}`: expected an object", where)};
    // Unlike member(), this does not treat null as missing: a null field is found and then refused
    // by text_of or bool_of as the wrong type.
    const auto field = [&](const char* key) -> const Json& {
      const auto it = item.find(key);
      if (it == item.end()) throw DecodeError{fmt::format("missing field `{}` in `{}`", key, where)};
      return *it;
    };
    NamedEntity e;
    e.flag = text_of(field("flag"), where + ".flag");
    e.label = text_of(field("label"), where + ".label");
    e.entity = bool_of(field("entity"), where + ".entity");
    e.begin = bool_of(field("begin"), where + ".begin");
    e.inside = bool_of(field("inside"), where + ".inside");
    e.end = bool_of(field("end"), where + ".end");
    out.push_back(std::move(e));
  }
  return out;
}

// The map sorts prompts by name, so their order in the file is lost. Repeated names inside this
// object are not reported, since the duplicate check covers only top-level keys.
std::map<std::string, std::string> prompts_of(const Json& value) {
  if (!value.is_object()) throw DecodeError{"invalid type for `prompts`: expected an object of strings"};
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : value.items()) out.emplace(name, text_of(text, fmt::format("prompts.{}", name)));
  return out;
}

// The match is exact and case-sensitive: "mean" is accepted, "Mean" is refused with a message that
// lists the known names.
std::string pooling_of(const Json& value) {
  std::string name = text_of(value, "pooling");
  for (const char* known : kPoolingModes) {
    if (name == known) return name;
  }
  std::string list;
  for (const char* known : kPoolingModes) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", known);
  throw DecodeError{fmt::format("unknown pooling \"{}\"; known: {}", name, list)};
}

// The JSON reader's message without its "[json.exception...] " prefix.
std::string reader_message(const std::exception& e) {
  // A view into the exception's own text, copied into a string on return while the exception still
  // exists. "[json.exception.parse_error.101] parse error ..." becomes "parse error ...": the
  // search finds the bracket, and the 2 skips it and the blank. Text without that prefix is
  // returned whole.
  std::string_view what = e.what();
  if (const auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string_view::npos) {
    what.remove_prefix(pos + 2);
  }
  return std::string(what);
}

// Whole file as text, or the operating system's error.
std::variant<std::string, std::error_code> read_file(const std::string& path) {
  // The unique_ptr closes the file on every way out. errno is read straight after the failed open,
  // before another call can change it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::error_code(errno, std::generic_category());
  std::string text;
  char buffer[1 << 14];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // A short read means either the end or an error, and ferror tells them apart. A file of
    // exactly 16384 bytes fills the buffer once, and the next read returns 0 and ends the loop. A
    // folder, which Linux lets fopen open for reading, is caught here as a read error.
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return std::error_code(errno ? errno : EIO, std::generic_category());
      break;
    }
  }
  return text;
}

// Never returns, and config_from_file depends on that: it goes on to take the good alternative of
// the variant without an else. std::endl flushes the text before the exception starts to unwind.
[[noreturn]] void fail(const char* message, const std::string& detail) {
  std::cout << message << '\n' << detail << std::endl;
  throw StartupExit(1);
}

std::string os_error(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

std::string debug_texts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(texts[i]);
  }
  return out + "]";
}

}  // namespace

// Splits each label at its first dash: "B-PER" gives flag "B", label "PER" and begin set. The flag
// letters are looked for anywhere in the prefix and in upper case only, so "b-PER" is still an
// entity but sets none of the position fields.
std::vector<NamedEntity> NamedEntity::parse(const std::vector<std::string>& labels) {
  std::vector<NamedEntity> out;
  out.reserve(labels.size());
  for (const std::string& text : labels) {
    const auto dash = text.find('-');
    // A label without a dash becomes a fixed "O" / "Outside" record and its own text is dropped,
    // so "O" and "Unknown" give equal records. A record is still added, because entities and
    // labels are matched by index.
    if (dash == std::string::npos) {
      out.push_back({"O", "Outside", false, false, false, false});
      continue;
    }
    std::string flag = text.substr(0, dash);
    const auto next = text.find('-', dash + 1);
    // The label stops at a second dash. In "B-PER-X" the dashes are at 1 and 5, so the length is 5
    // - 1 - 1 = 3 and the label is "PER".
    std::string label = text.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
    const auto has = [&](char c) { return flag.find(c) != std::string::npos; };
    // These are worked out before the record is built, because `has` looks at `flag` by reference
    // and the initialiser below moves that string away.
    const bool begin = has('B') || has('U');
    const bool inside = has('I');
    const bool end = has('L') || has('E');
    NamedEntity e{std::move(flag), std::move(label), true, begin, inside, end};
    out.push_back(std::move(e));
  }
  return out;
}

// Exceptions serve only as an inner shortcut: a fault from the JSON reader, a helper or the repeat
// check comes back as text in the variant's second alternative. When a file has several faults,
// the first one met is reported, and the order of the steps below decides which that is.
std::variant<ModelConfig, std::string> parse_model_config(std::string_view text) {
  try {
    std::set<std::string, std::less<>> seen;
    // Repeats must be caught while parsing, because the finished document keeps one value per key.
    // Depth 1 limits the check to keys of the outermost object, so a "name" inside a nested object
    // does not clash with the top-level one.
    const Json::parser_callback_t on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::key && depth == 1) {
        const auto& key = parsed.get_ref<const std::string&>();
        for (const char* known : kKnownKeys) {
          // insert reports false in `second` when the key is already in the set, so the second
          // sighting throws and parsing stops there.
          if (key == known && !seen.insert(key).second) throw DuplicateKey{key};
        }
      }
      return true;
    };
    // Empty text and anything after the first JSON value are syntax errors here, and end in the
    // Json::exception handler below.
    const Json doc = Json::parse(text, on_event);
    if (!doc.is_object()) throw DecodeError{"invalid type: expected a JSON object"};

    ModelConfig config;
    config.name = text_of(*member(doc, "name", true), "name");
    config.architectures = texts_of(*member(doc, "architectures", true), "architectures");
    config.model_type = text_of(*member(doc, "model_type", true), "model_type");
    config.max_position_embeddings = unsigned_of(*member(doc, "max_position_embeddings", true),
                                                 "max_position_embeddings");
    if (const Json* v = member(doc, "labels", false)) config.labels = texts_of(*v, "labels");
    if (const Json* v = member(doc, "named_entities", false)) config.named_entities = entities_of(*v);
    if (const Json* v = member(doc, "image_size", false)) config.image_size = unsigned_of(*v, "image_size");
    config.source = text_of(*member(doc, "source", true), "source");
    if (const Json* v = member(doc, "pooling", false)) config.pooling = pooling_of(*v);
    if (const Json* v = member(doc, "normalize", false)) config.normalize = bool_of(*v, "normalize");
    if (const Json* v = member(doc, "prompts", false)) config.prompts = prompts_of(*v);
    // Must come after prompts has been decoded, since the name is checked against that map. A
    // default name without any prompts is refused as well.
    if (const Json* v = member(doc, "default_prompt_name", false)) {
      std::string name = text_of(*v, "default_prompt_name");
      if (!config.prompts || !config.prompts->contains(name)) {
        throw DecodeError{fmt::format("`default_prompt_name` \"{}\" is not one of `prompts`", name)};
      }
      config.default_prompt_name = std::move(name);
    }
    return config;
  } catch (const Json::exception& e) {
    return reader_message(e);
  } catch (const DecodeError& e) {
    return e.message;
  } catch (const DuplicateKey& e) {
    return fmt::format("duplicate field `{}`", e.key);
  }
}

// Never reports an error. With exceptions off, unreadable text yields a discarded value, which is
// not an object, so it ends in the same empty map as a file without id2label.
ModelOptions parse_model_options(std::string_view text) {
  ModelOptions options;
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return options;
  const auto it = doc.find("id2label");
  if (it == doc.end() || !it->is_object()) return options;
  for (const auto& [key, value] : it->items()) {
    // One value that is not a string voids the whole map, including entries already collected, so
    // a partly read label list is never used.
    if (!value.is_string()) return {};
    options.id2label.emplace(key, value.get<std::string>());
  }
  return options;
}

// Works in two passes: all keys are checked and converted first, and the record is changed only
// once every one has passed. That is what keeps `config` untouched when the result is false.
bool apply_labels(ModelConfig& config, const ModelOptions& options) {
  if (options.id2label.empty()) return true;
  // Holds pointers to the strings in `options` rather than copies; they stay good because the map
  // does not change during the call.
  std::vector<std::pair<std::uint64_t, const std::string*>> indexed;
  std::uint64_t largest = 0;
  for (const auto& [key, value] : options.id2label) {
    std::uint64_t index = 0;
    const char* first = key.data();
    const char* last = key.data() + key.size();
    const auto [end, ec] = std::from_chars(first, last, index);
    // from_chars stops at the first character that is not a digit, so "1x" is caught by end !=
    // last, and " 1" or "+1" fail at once. "65535" is the last index allowed. The limit also
    // bounds the list allocated below.
    if (key.empty() || ec != std::errc() || end != last || index > kMaxLabelIndex) return false;
    largest = std::max(largest, index);
    indexed.emplace_back(index, &value);
  }
  // The size comes from the largest index, not from the number of entries: keys "0" and "2" give
  // three slots, with "Unknown" at 1. Leading zeros are accepted, so "01" and "1" share a slot,
  // and "1" wins because it sorts later in the map.
  std::vector<std::string> labels(static_cast<std::size_t>(largest) + 1, "Unknown");
  for (const auto& [index, value] : indexed) labels[static_cast<std::size_t>(index)] = *value;
  // The entities are derived before the labels are moved away. Both fields are replaced together,
  // which keeps one entity per label.
  config.named_entities = NamedEntity::parse(labels);
  config.labels = std::move(labels);
  return true;
}

ModelConfig config_from_file(const std::string& path) {
  auto first = read_file(path);
  if (auto* ec = std::get_if<std::error_code>(&first)) fail(kOpenFailure, os_error(*ec));
  auto parsed = parse_model_config(std::get<std::string>(first));
  if (auto* message = std::get_if<std::string>(&parsed)) fail(kUnsupported, *message);
  ModelConfig config = std::move(std::get<ModelConfig>(parsed));

  // The labels come from a separate reading of the file, as a second view of it.
  auto second = read_file(path);
  if (auto* ec = std::get_if<std::error_code>(&second)) fail(kOpenFailure, os_error(*ec));
  // The result is not checked: with an unusable id2label the record keeps whatever labels and
  // entities the file itself gave, and start-up goes on.
  apply_labels(config, parse_model_options(std::get<std::string>(second)));
  return config;
}

// The JSON library finds this overload by argument type, which is how push_back below can take a
// NamedEntity. Fields appear in the order assigned, since ordered_json keeps insertion order.
void to_json(nlohmann::ordered_json& j, const NamedEntity& e) {
  j = nlohmann::ordered_json::object();
  j["flag"] = e.flag;
  j["label"] = e.label;
  j["entity"] = e.entity;
  j["begin"] = e.begin;
  j["inside"] = e.inside;
  j["end"] = e.end;
}

void to_json(nlohmann::ordered_json& j, const ModelConfig& c) {
  j = nlohmann::ordered_json::object();
  j["name"] = c.name;
  j["architectures"] = c.architectures;
  j["model_type"] = c.model_type;
  j["max_position_embeddings"] = c.max_position_embeddings;
  j["labels"] = c.labels ? nlohmann::ordered_json(*c.labels) : nlohmann::ordered_json(nullptr);
  if (c.named_entities) {
    // `list` refers to a value stored inside `j`. ordered_json keeps its members in a vector, so
    // adding another key to `j` while the reference is in use could leave it dangling; the loop
    // only fills the array.
    auto& list = j["named_entities"] = nlohmann::ordered_json::array();
    for (const auto& e : *c.named_entities) list.push_back(e);
  } else {
    j["named_entities"] = nullptr;
  }
  j["image_size"] = c.image_size ? nlohmann::ordered_json(*c.image_size) : nlohmann::ordered_json(nullptr);
  j["source"] = c.source;
  // Unlike the optionals above, these four write no key at all when absent, rather than null.
  if (c.pooling) j["pooling"] = *c.pooling;
  if (c.normalize) j["normalize"] = *c.normalize;
  if (c.prompts) j["prompts"] = *c.prompts;
  if (c.default_prompt_name) j["default_prompt_name"] = *c.default_prompt_name;
}

std::string to_json(const ModelConfig& config) {
  nlohmann::ordered_json j;
  to_json(j, config);
  // Replace rather than throw on invalid UTF-8 in a text: a label must never
  // turn a metadata answer into a failure.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The opening line is not indented, because a nested record follows its field name on the same
// line. At level 0 the fields get 4 blanks, list entries 8 and the closing brace none; at level 1
// these are 8, 12 and 4.
std::string to_debug(const ModelConfig& c, int level) {
  const std::string in(static_cast<std::size_t>(4 * (level + 1)), ' ');
  const std::string in2(static_cast<std::size_t>(4 * (level + 2)), ' ');
  const std::string out_indent(static_cast<std::size_t>(4 * level), ' ');
  std::string s = "ModelConfig {\n";
  s += fmt::format("{}name: {},\n", in, quote_text(c.name));
  s += fmt::format("{}architectures: {},\n", in, debug_texts(c.architectures));
  s += fmt::format("{}model_type: {},\n", in, quote_text(c.model_type));
  s += fmt::format("{}max_position_embeddings: {},\n", in, c.max_position_embeddings);
  s += fmt::format("{}labels: {},\n", in, c.labels ? fmt::format("Some({})", debug_texts(*c.labels)) : "None");
  if (c.named_entities) {
    s += fmt::format("{}named_entities: Some([\n", in);
    for (const auto& e : *c.named_entities) {
      // Doubled braces are fmt's way of writing a literal brace. The booleans print as true or
      // false.
      s += fmt::format("{}NamedEntity {{ flag: {}, label: {}, entity: {}, begin: {}, inside: {}, end: {} }},\n", in2,
                       quote_text(e.flag), quote_text(e.label), e.entity, e.begin, e.inside, e.end);
    }
    s += fmt::format("{}]),\n", in);
  } else {
    s += fmt::format("{}named_entities: None,\n", in);
  }
  s += fmt::format("{}image_size: {},\n", in, c.image_size ? fmt::format("Some({})", *c.image_size) : "None");
  s += fmt::format("{}source: {},\n", in, quote_text(c.source));
  if (c.pooling) s += fmt::format("{}pooling: {},\n", in, quote_text(*c.pooling));
  if (c.normalize) s += fmt::format("{}normalize: {},\n", in, *c.normalize);
  if (c.prompts) {
    s += fmt::format("{}prompts: {{\n", in);
    for (const auto& [name, text] : *c.prompts)
      s += fmt::format("{}{}: {},\n", in2, quote_text(name), quote_text(text));
    s += fmt::format("{}}},\n", in);
  }
  if (c.default_prompt_name) s += fmt::format("{}default_prompt_name: {},\n", in, quote_text(*c.default_prompt_name));
  // Ends without a line break or comma, so the caller can add what its own layout needs.
  s += out_indent + "}";
  return s;
}

}  // namespace tavrin
