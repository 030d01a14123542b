/*
 * Checks a model export and lays it out in a target folder by linking, copying or writing its
 * files. run_import first settles the work as a list of Planned entries: it finds the files,
 * derives and test-parses the config, picks the pipeline and compares each entry with what the
 * target holds. Only when nothing conflicts does it go through the list in order, linking directly
 * or building a TempFile that publish gives its final name. Refusals are thrown as ImportError,
 * and import_model turns file system exceptions into the same type.
 */
#include "src/import/import.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "src/lib/model_config.h"

namespace tavrin::importer {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Export file names by the server's name, most specific first. The server's own
// names come first so a folder already in its layout imports unchanged.
constexpr std::array kOptimized = {"model-optimized.onnx", "model_optimized.onnx", "model.onnx"};
constexpr std::array kQuantized = {"model-quantized.onnx", "model_quantized.onnx", "model_int8.onnx",
                                   "model_uint8.onnx", "model_quint8.onnx"};
constexpr std::array kVisual = {"model-visual.onnx", "vision_model.onnx"};
constexpr std::array kVisualText = {"model-visual-text.onnx", "text_model.onnx"};

// One file of the target. Either text is set and from stays empty, or from names a file in the
// export; matches and the final loop of run_import branch on text alone.
struct Planned {
  std::string name;                 // file name in the target
  fs::path from;                    // file to link or copy, or
  std::optional<std::string> text;  // text to write
};

// Follows symbolic links and answers false, without throwing, for a missing path.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// First candidate present, in the folder itself before its onnx/ folder.
template <std::size_t N>
std::optional<fs::path> find_model(const fs::path& folder, const std::array<const char*, N>& names) {
  // Names outrank folders: with model.onnx in the folder and model_optimized.onnx in onnx/, the
  // second is taken, because its name comes earlier in kOptimized.
  for (const char* name : names) {
    for (const fs::path& dir : {folder, folder / "onnx"}) {
      if (is_file(dir / name)) return dir / name;
    }
  }
  return std::nullopt;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImportError(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ImportError(fmt::format("cannot read {}", path.string()));
  return text;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // True at once for a hard link from an earlier import, so large models are not read again. An
  // error here just leads on to the comparison by size and content.
  if (fs::equivalent(a, b, ec)) return true;
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) throw ImportError(fmt::format("cannot compare {} with {}", a.string(), b.string()));
  std::vector<char> ba(1 << 16);
  std::vector<char> bb(1 << 16);
  // Ends on the short read that sets eof on both streams. Two files of exactly 131072 bytes take
  // two full reads and a third that gets 0 bytes; two empty files match after the first read.
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

bool matches(const fs::path& existing, const Planned& plan) {
  if (plan.text) return read_text(existing) == *plan.text;
  return same_bytes(existing, plan.from);
}

// A file in the target folder that is removed unless it was published.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    // The error code overload, since a destructor must not throw. After publish this removes just
    // the extra name of a hard link, or finds nothing after a rename.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copy's destructor would remove the file while the other object still needs it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path temp_name(const fs::path& final_path) {
  // In the target's own folder, so that linking or renaming stays within one file system. In
  // process 4242, config.json becomes .config.json.import-4242; the process id keeps two imports
  // running at once apart.
  return final_path.parent_path() /
         fmt::format(".{}.import-{}", final_path.filename().string(), static_cast<long>(::getpid()));
}

// Gives a complete temporary file its final name without replacing anything
// that appeared there meanwhile.
void publish(const TempFile& temp, const fs::path& final_path) {
  std::error_code ec;
  // Creating a hard link fails when the name exists, whereas a rename would silently replace the
  // file; that is why the link is tried first.
  fs::create_hard_link(temp.path(), final_path, ec);
  if (!ec) return;
  if (ec == std::errc::file_exists) {
    throw ImportError(fmt::format("{} appeared during the import; left as it is", final_path.string()));
  }
  // File systems without hard links: rename, after checking once more.
  if (fs::exists(final_path)) {
    throw ImportError(fmt::format("{} appeared during the import; left as it is", final_path.string()));
  }
  fs::rename(temp.path(), final_path);
}

void write_file(const Planned& plan, const fs::path& final_path) {
  const TempFile temp(temp_name(final_path));
  {
    std::ofstream out(temp.path(), std::ios::binary | std::ios::trunc);
    out << *plan.text;
    // Closing flushes, so a full disk shows up in the test below and not after the file was
    // published.
    out.close();
    if (!out) throw ImportError(fmt::format("cannot write {}", temp.path().string()));
  }
  publish(temp, final_path);
}

FileAction::Kind link_or_copy(const Planned& plan, const fs::path& final_path, bool copy) {
  if (!copy) {
    std::error_code ec;
    // Needs no temporary name: the link shows the complete file at once. Failures other than an
    // existing name, such as a target on another file system, fall through to the copy.
    fs::create_hard_link(plan.from, final_path, ec);
    if (!ec) return FileAction::Kind::Linked;
    if (ec == std::errc::file_exists) {
      throw ImportError(fmt::format("{} appeared during the import; left as it is", final_path.string()));
    }
  }
  const TempFile temp(temp_name(final_path));
  // Overwrites the temporary name only, which a killed import with the same process id may have
  // left.
  fs::copy_file(plan.from, temp.path(), fs::copy_options::overwrite_existing);
  publish(temp, final_path);
  return FileAction::Kind::Copied;
}

ImportResult run_import(const ImportOptions& options, const std::function<void(const FileAction&)>& report) {
  std::error_code ec;
  const fs::path source = fs::canonical(options.source, ec);
  if (ec || !fs::is_directory(source)) {
    throw ImportError(fmt::format("{} is not a folder", options.source.string()));
  }
  // The target may not exist yet: weakly_canonical resolves the part that does and appends the
  // rest.
  const fs::path target = fs::weakly_canonical(fs::absolute(options.target));
  if (fs::exists(target) && !fs::is_directory(target)) {
    throw ImportError(fmt::format("{} exists and is not a folder", target.string()));
  }
  if (!is_file(source / "tokenizer.json")) {
    throw ImportError(fmt::format("{} has no tokenizer.json; export the tokenizer with the model", source.string()));
  }
  if (!is_file(source / "config.json")) throw ImportError(fmt::format("{} has no config.json", source.string()));

  auto optimized = find_model(source, kOptimized);
  auto quantized = find_model(source, kQuantized);
  auto visual = find_model(source, kVisual);
  auto visual_text = find_model(source, kVisualText);
  if (!optimized && !quantized && !visual && !visual_text) {
    throw ImportError(fmt::format(
        "{} has no model file (looked for model.onnx, model_optimized.onnx, model_quantized.onnx, model_int8.onnx, "
        "model_uint8.onnx, model_quint8.onnx, vision_model.onnx and text_model.onnx, there and in onnx/)",
        source.string()));
  }

  Json original;
  try {
    original = Json::parse(read_text(source / "config.json"));
  } catch (const nlohmann::json::exception& e) {
    throw ImportError(fmt::format("{}/config.json is not valid JSON: {}", source.string(), e.what()));
  }
  Json config = tavrin_config(std::move(original), source, options.name, options.source_url);
  const Json sentence_keys = sentence_vector_keys(source);
  // Replaces a key in its place or appends it at the end, as ordered_json does; an empty object
  // adds nothing.
  for (const auto& [key, value] : sentence_keys.items()) config[key] = value;
  std::string config_text;
  try {
    // dump throws on a string that is not valid UTF-8.
    config_text = config.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    throw ImportError(fmt::format("{}/config.json cannot be written back: {}", source.string(), e.what()));
  }
  // Parses the very text that will be written, so a config that does not parse is refused before
  // the target is touched.
  if (auto checked = parse_model_config(config_text); std::holds_alternative<std::string>(checked)) {
    throw ImportError(
        fmt::format("{}/config.json cannot be served: {}", source.string(), std::get<std::string>(checked)));
  }

  ImportResult result;
  result.pipeline_flag = suggested_flag(config, source);
  // One model with both towers serves the images as well.
  if (result.pipeline_flag == "--visual" && !visual) visual = optimized;
  const bool needs_visual = result.pipeline_flag == "--visual";
  const bool has_main = needs_visual ? visual.has_value() : optimized.has_value();
  // A quantized file alone is enough, whatever the pipeline; the result is then marked quantized
  // and --quantized joins the arguments.
  if (!has_main && !quantized) {
    throw ImportError(fmt::format("{} has no model file that the {} pipeline runs", source.string(),
                                  result.pipeline_flag.empty() ? "embeddings" : result.pipeline_flag.substr(2)));
  }
  result.quantized = !has_main;

  std::vector<Planned> plans;
  plans.push_back({"tokenizer.json", source / "tokenizer.json", std::nullopt});
  // Plans a file if it was found, and beside it a weights file named after it: onnx/model.onnx
  // brings along onnx/model.onnx_data under the name model.onnx_data.
  const auto add_model = [&](const char* name, const std::optional<fs::path>& from) {
    if (!from) return;
    plans.push_back({name, *from, std::nullopt});
    // Weights stored outside the graph are found by their original name.
    if (fs::path data = fs::path(from->string() + "_data"); is_file(data)) {
      plans.push_back({data.filename().string(), data, std::nullopt});
    }
  };
  // Skips the file that was taken over as visual above, so it is not laid out twice under two
  // names.
  if (!needs_visual || optimized != visual) add_model("model-optimized.onnx", optimized);
  add_model("model-quantized.onnx", quantized);
  add_model("model-visual.onnx", visual);
  add_model("model-visual-text.onnx", visual_text);
  // Last, so an interrupted import leaves no folder that looks complete.
  plans.push_back({"config.json", {}, config_text});

  // Every check before the first change.
  std::vector<std::string> conflicts;
  std::vector<bool> unchanged(plans.size(), false);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const fs::path to = target / plans[i].name;
    // Does not follow links, so a symbolic link in the target is a conflict even when it leads to
    // the right bytes.
    const auto status = fs::symlink_status(to, ec);
    if (ec || !fs::exists(status)) continue;
    if (fs::is_regular_file(status) && matches(to, plans[i])) {
      unchanged[i] = true;
    } else {
      // Collected, not thrown, so that the message names all conflicting files at once.
      conflicts.push_back(plans[i].name);
    }
  }
  if (!conflicts.empty()) {
    std::string names;
    for (const auto& c : conflicts) names += (names.empty() ? "" : ", ") + c;
    throw ImportError(fmt::format("{} already holds a different {}; nothing was changed", target.string(), names));
  }

  // The first change on disk. Entries found unchanged above are still reported below, but not
  // touched.
  fs::create_directories(target);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const Planned& plan = plans[i];
    FileAction action{FileAction::Kind::Unchanged, plan.from, target / plan.name};
    if (!unchanged[i]) {
      if (plan.text) {
        write_file(plan, action.to);
        action.kind = FileAction::Kind::Written;
      } else {
        action.kind = link_or_copy(plan, action.to, options.copy);
      }
    }
    // Called once the file is in place; an empty function, the default, is skipped.
    if (report) report(action);
    result.actions.push_back(std::move(action));
  }

  result.serve_arguments = {"--model", target.string()};
  if (!result.pipeline_flag.empty()) result.serve_arguments.push_back(result.pipeline_flag);
  if (result.quantized) result.serve_arguments.emplace_back("--quantized");
  return result;
}

}  // namespace

// ImportError passes through as it is; exceptions from the throwing std::filesystem calls in
// run_import are rewrapped, so both reach the caller as one type.
ImportResult import_model(const ImportOptions& options, const std::function<void(const FileAction&)>& report) {
  try {
    return run_import(options, report);
  } catch (const fs::filesystem_error& e) {
    // Permissions, a full disk, a folder that vanished: the file system's own words.
    throw ImportError(e.what());
  }
}

std::string describe(const FileAction& action) {
  const std::string name = action.to.filename().string();
  switch (action.kind) {
    case FileAction::Kind::Written: return name + ": written";
    case FileAction::Kind::Linked: return fmt::format("{}: linked from {}", name, action.from.string());
    case FileAction::Kind::Copied: return fmt::format("{}: copied from {}", name, action.from.string());
    case FileAction::Kind::Unchanged: break;
  }
  return name + ": unchanged";
}

}  // namespace tavrin::importer
