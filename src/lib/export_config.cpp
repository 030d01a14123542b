/*
 * Completes the config.json of an exported model with what the server needs. tavrin_config settles
 * the name, the source and the sizes, sentence_vector_keys gathers pooling, normalisation and
 * prompts from the sentence-transformers files, and suggested_flag picks a pipeline option. They
 * read the configs through member, which treats a missing key and a null one alike, so each
 * fallback covers both. Input that cannot be used raises ExportError with the reason.
 */
#include "src/lib/export_config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavrin {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kHubBase = "https://huggingface.co/";
constexpr std::array kSentenceTransformersFiles = {"config_sentence_transformers.json", "modules.json",
                                                   "sentence_bert_config.json"};

// The error_code form does not throw, so a path that cannot be examined counts as no file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, before another call can change it.
  if (!in) throw ExportError(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ExportError(fmt::format("cannot read {}", path.string()));
  return text;
}

// The pointer leads into the object and holds only until that object changes. Anything but an
// object gives null, so the null result of optional_json can be passed in directly.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Sets `key` from the first of `candidates` (a nested config's key, or a
// top-level alias) that holds a value, unless the config has one itself.
void lift(Json& config, const char* key, std::initializer_list<std::pair<const char*, const char*>> candidates) {
  if (member(config, key) != nullptr) return;
  // A null inner name means that outer is itself the top-level key. With {"n_positions": 1024} and
  // no text_config, max_position_embeddings becomes 1024; a value in text_config would win because
  // it is listed first.
  for (const auto& [outer, inner] : candidates) {
    const Json* found = member(config, outer);
    if (found != nullptr && inner != nullptr) found = member(*found, inner);
    if (found != nullptr) {
      Json value = *found;  // copied first: adding the key may move the members
      config[key] = std::move(value);
      return;
    }
  }
}

bool has_sentence_transformers_files(const fs::path& folder) {
  for (const char* name : kSentenceTransformersFiles) {
    if (is_file(folder / name)) return true;
  }
  return false;
}

// A value of another type reads as empty, so callers fall back just as they do for a missing key.
std::string text_member(const Json& config, const char* key) {
  const Json* value = member(config, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A JSON file of the export, or null when it is not there.
Json optional_json(const fs::path& path) {
  // A missing file is normal and gives null, but one that is there and cannot be parsed is an
  // error, so a damaged export is not taken for one without the file.
  if (!is_file(path)) return nullptr;
  try {
    return Json::parse(read_text(path));
  } catch (const nlohmann::json::exception& e) {
    throw ExportError(fmt::format("{} is not valid JSON: {}", path.string(), e.what()));
  }
}

// By class name, whichever package path holds it: "sentence_transformers.models.Normalize" and
// the later "sentence_transformers.sentence_transformer.modules.normalize.Normalize" alike.
bool module_type_is(const Json& module, std::string_view kind) {
  const Json* type = member(module, "type");
  if (type == nullptr || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  // The dot keeps "MyPooling" from passing as "Pooling". The equality test comes first, so when
  // the index is computed the text is longer than kind and the index cannot fall below zero.
  return text == kind || (text.ends_with(kind) && text[text.size() - kind.size() - 1] == '.');
}

// sentence-transformers' pooling flags, by the names "pooling" takes.
constexpr std::array<std::pair<const char*, const char*>, 6> kPoolingFlags = {{
    {"pooling_mode_cls_token", "cls"},
    {"pooling_mode_mean_tokens", "mean"},
    {"pooling_mode_max_tokens", "max"},
    {"pooling_mode_mean_sqrt_len_tokens", "mean_sqrt_len_tokens"},
    {"pooling_mode_weightedmean_tokens", "weightedmean"},
    {"pooling_mode_lasttoken", "lasttoken"},
}};

// Gives exactly one mode or throws, since the server pools with one.
std::string pooling_mode(const Json& pooling, const fs::path& path) {
  std::vector<std::string> modes;
  // Later sentence-transformers versions name the mode (or a list of modes) instead of the flags.
  if (const Json* mode = member(pooling, "pooling_mode"); mode != nullptr) {
    // A single mode is wrapped in an array so that one loop serves both forms. A name outside the
    // table is refused here and not left for the server to meet.
    for (const Json& item : mode->is_array() ? *mode : Json::array({*mode})) {
      const auto known = [&](const auto& flag) { return item.is_string() && item.get<std::string>() == flag.second; };
      if (std::none_of(kPoolingFlags.begin(), kPoolingFlags.end(), known)) {
        throw ExportError(fmt::format("{} names an unknown pooling mode {}", path.string(), item.dump()));
      }
      modes.push_back(item.get<std::string>());
    }
  } else {
    for (const auto& [flag, name] : kPoolingFlags) {
      const Json* value = member(pooling, flag);
      // A flag that is missing, false or not a boolean counts as off.
      if (value != nullptr && value->is_boolean() && value->get<bool>()) modes.emplace_back(name);
    }
  }
  if (const Json* include = member(pooling, "include_prompt");
      include && include->is_boolean() && !include->get<bool>()) {
    throw ExportError(
        fmt::format("{} pools without the prompt's tokens (\"include_prompt\": false); the server "
                    "pools every token, so its vectors would differ",
                    path.string()));
  }
  if (modes.size() == 1) return modes.front();
  if (modes.empty()) throw ExportError(fmt::format("{} turns on no pooling mode", path.string()));
  std::string list;
  for (const auto& m : modes) list += (list.empty() ? "" : ", ") + m;
  throw ExportError(fmt::format("{} joins several pooling modes ({}); the server pools with one", path.string(), list));
}

}  // namespace

// The default folder stands when modules.json is missing or lists no Pooling module with a text
// path. If several do, the last one wins.
std::string pooling_folder(const Json& modules) {
  std::string folder = "1_Pooling";
  if (modules.is_array()) {
    for (const Json& module : modules) {
      const Json* path = member(module, "path");
      if (module_type_is(module, "Pooling") && path != nullptr && path->is_string()) {
        folder = path->get<std::string>();
      }
    }
  }
  return folder;
}

// Leaves out each key whose file is missing, so an empty object means that the folder says nothing
// about sentence vectors.
Json sentence_vector_keys(const fs::path& folder) {
  Json keys = Json::object();
  const Json modules = optional_json(folder / "modules.json");
  const fs::path pooling_dir = folder / pooling_folder(modules);
  if (modules.is_array()) {
    bool normalize = false;
    for (const Json& module : modules) {
      if (module_type_is(module, "Normalize")) normalize = true;
    }
    // Written as false when modules.json lists no Normalize module; without the list the key stays
    // out, as nothing is known.
    keys["normalize"] = normalize;
  }
  const fs::path pooling_file = pooling_dir / "config.json";
  if (const Json pooling = optional_json(pooling_file); pooling.is_object()) {
    keys["pooling"] = pooling_mode(pooling, pooling_file);
  }
  const fs::path st_file = folder / "config_sentence_transformers.json";
  const Json st = optional_json(st_file);
  // An empty prompts object is dropped, and a default prompt name is kept only together with the
  // prompts it refers to.
  if (const Json* prompts = member(st, "prompts"); prompts != nullptr && prompts->is_object() && !prompts->empty()) {
    for (const auto& [name, text] : prompts->items()) {
      if (!text.is_string()) throw ExportError(fmt::format("{}: prompt \"{}\" is not a text", st_file.string(), name));
    }
    keys["prompts"] = *prompts;
    if (const Json* name = member(st, "default_prompt_name"); name != nullptr && name->is_string()) {
      keys["default_prompt_name"] = *name;
    }
  }
  // The order the server prints them in.
  Json ordered = Json::object();
  for (const char* key : {"pooling", "normalize", "prompts", "default_prompt_name"}) {
    if (keys.contains(key)) ordered[key] = keys[key];
  }
  return ordered;
}

// Accepts one slash with a plain name on each side, as in "org/model". It judges the text alone:
// "/model", "./model" and "a/b/c" fail, but a relative path of two plain parts passes.
bool looks_like_repository(const std::string& name) {
  const auto slash = name.find('/');
  if (slash == std::string::npos || name.find('/', slash + 1) != std::string::npos) return false;
  const auto part_ok = [](std::string_view part) {
    if (part.empty() || part.front() == '.' || part.front() == '-') return false;
    for (const char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
      if (!ok) return false;
    }
    return true;
  };
  const std::string_view view(name);
  return part_ok(view.substr(0, slash)) && part_ok(view.substr(slash + 1));
}

// Takes the config by value, so the caller's copy stays as it was. The lifted keys let the server
// read the sizes at the top level even when the model nests them.
Json tavrin_config(Json config, const fs::path& folder, const std::optional<std::string>& name,
                   const std::optional<std::string>& source_url) {
  if (!config.is_object()) throw ExportError("config.json does not hold a JSON object");
  // An existing text "name" or "source" is the author's; only options replace it.
  std::string chosen = name ? *name : text_member(config, "name");
  // An empty name counts as none, even from the option: next come _name_or_path and then the
  // folder's own name.
  if (chosen.empty()) chosen = text_member(config, "_name_or_path");
  if (chosen.empty()) chosen = folder.filename().string();
  config["name"] = chosen;

  std::string where = source_url ? *source_url : text_member(config, "source");
  // Depends on the name chosen above, so the name must be settled first. "org/model" becomes its
  // page on the hub, and a name without that shape gives the folder's path.
  if (where.empty()) where = looks_like_repository(chosen) ? std::string(kHubBase) + chosen : folder.string();
  config["source"] = where;

  lift(config, "max_position_embeddings", {{"text_config", "max_position_embeddings"}, {"n_positions", nullptr}});
  lift(config, "image_size", {{"vision_config", "image_size"}});
  return config;
}

// The first match wins, from the most telling sign to the weakest: architectures, then model_type,
// then the sentence-transformers files or names. An empty result means that no option can be
// suggested.
std::string suggested_flag(const Json& config, const fs::path& folder) {
  if (const Json* architectures = member(config, "architectures"); architectures && architectures->is_array()) {
    for (const Json& item : *architectures) {
      if (!item.is_string()) continue;
      const std::string a = item.get<std::string>();
      // Suffixes are tested because the class name begins with the model family, as in
      // BertForSequenceClassification.
      if (a.ends_with("ForSequenceClassification")) return "--sequence-classification";
      if (a.ends_with("ForTokenClassification")) return "--token-classification";
      if (a.ends_with("ForQuestionAnswering")) return "--question-answering";
      if (a.starts_with("CLIP")) return "--visual";
    }
  }
  if (text_member(config, "model_type") == "clip") return "--visual";
  if (has_sentence_transformers_files(folder) ||
      text_member(config, "name").find("sentence-transformers") != std::string::npos ||
      text_member(config, "_name_or_path").find("sentence-transformers") != std::string::npos) {
    return "--sentence-transformers";
  }
  return {};
}

}  // namespace tavrin
