#pragma once
// Models from the Hugging Face Hub: which locations name one, the files a
// pipeline needs from a revision's file list, and a folder in Tavrin's own cache
// that the server loads as it stands (links into the Hugging Face cache plus the
// config.json that tavrin-import would write).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::hub {

inline constexpr const char* kDefaultEndpoint = "https://huggingface.co";

// Read from HF_ENDPOINT, HF_TOKEN (else HF_TOKEN_PATH, else HF_HOME/token),
// HF_HUB_CACHE (else HF_HOME/hub, else ~/.cache/huggingface/hub) and HF_HUB_OFFLINE.
struct Settings {
  std::string endpoint = kDefaultEndpoint;  // without a trailing slash
  std::optional<std::string> token;         // never printed
  std::filesystem::path cache;
  bool offline = false;
};
Settings settings_from_environment();

struct Location {
  std::string repo;               // "owner/name"
  std::string revision = "main";  // a branch, tag or commit
  bool operator==(const Location&) const = default;
};

enum class LocationKind {
  Hub,        // owner/name[@revision], or the Hub's address of a model
  LocalPath,  // looks like a folder: reported missing, never looked up
  OtherUrl,   // any other web address: the plain URL download
};

struct Classified {
  LocationKind kind = LocationKind::LocalPath;
  Location hub;      // for Hub
  std::string hint;  // for LocalPath: why a Hub-like name was taken as a folder
};

// `folder_exists` tells whether a relative folder is there (the first part of
// "models/dmeo" makes it a folder path).
Classified classify_location(const std::string& location, const std::string& endpoint,
                             bool (*folder_exists)(const std::string&));

// Whether "owner/name" is a repository name the Hub allows.
bool is_repo_id(const std::string& repo);

// The int8 variants' instruction-set names, best first, for this CPU
// (TAVRIN_CPU_FEATURES stands in for it, as elsewhere).
std::vector<std::string> int8_preference();

struct PlanRequest {
  std::string repo;
  std::string pipeline;    // "embeddings", "visual", ...
  std::string model_type;  // "optimized", "quantized" or "visual"
  std::vector<std::string> int8_preference;
};

// The repository files a start needs, as repository paths.
struct Plan {
  std::string model;                      // the ONNX file served
  std::optional<std::string> text_tower;  // the text encoder of a two-tower export
  std::vector<std::string> modules;       // sentence-transformers files, when listed
  std::string note;                       // a line to print about the choice; may be empty
};

// Chooses from a revision's file list. Throws StartupError naming what is
// missing: config.json, tokenizer.json, or an ONNX file that fits.
Plan plan_files(const std::vector<std::string>& files, const PlanRequest& request);

struct Request {
  Location location;
  std::string pipeline;
  std::string model_type;
  bool always_download = false;
};

struct Prepared {
  std::filesystem::path folder;  // config.json, tokenizer.json, model-{type}.onnx ...
  std::string commit;
  std::string suggested_flag;  // what the model's architectures point to; may be empty
};

// Makes the model's folder ready: from Tavrin's cache when it was built for this
// commit before, else from the Hugging Face cache, downloading what is missing.
// Throws StartupError with one line for every failure, leaving nothing half done
// (an interrupted transfer keeps its .incomplete file, to be resumed).
Prepared prepare(const Request& request, const Settings& settings);

}  // namespace tavrin::hub
