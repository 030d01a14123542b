/*
 * Turns the command line into a TavrinConfig whose paths point at model files on disk, and renders
 * that record as JSON or debug text. from_args drives it: parse_command_line fills a CommandLine,
 * the choose_ functions combine that with the pipeline table, and then the model is looked for as
 * a local path, on the Hugging Face Hub, or in a repository or at a URL. Bad values travel as
 * InvalidNumber up to parse_command_line, which prints them and ends start-up with StartupExit.
 * The only state shared between calls is the argument list captured before main, which the short
 * form of from_args reads.
 */
#include "src/lib/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "src/lib/curl_handles.h"
#include "src/lib/errors.h"
#include "src/lib/hub.h"
#include "src/lib/quoted.h"
#include "src/lib/repository.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Text for the help screen only. parse_command_line registers the options with CLI11 on its own,
// so a new option needs a row here and an add_option or add_flag call there.
struct OptionHelp {
  const char* short_name;  // empty when the option has none
  const char* long_name;
  const char* value;  // placeholder; empty for flags
  const char* help;
};

// One row per option, in the order the help lists them; the pipeline flags
// come from the pipeline table and are listed after kFirstOptions.
constexpr OptionHelp kFirstOptions[] = {
    {"-v", "--verbose", "", "Verbose will show the configuration at startup"},
    {"-h", "--host", "<HOST>", "The ip address on which to listen (default 127.0.0.1)"},
    {"-c", "--core", "<CORE>", "The core on which to bind (only available on Linux)"},
    {"-t", "--threads", "<THREADS>", "The number of threads per session (use this instead of core for Mac or Windows)"},
    {"-p", "--port", "<PORT>", "The http port number to use"},
};
// The defaults quoted in these texts are typed by hand and must follow the CommandLine defaults;
// 67108864, for one, is kDefaultMaxAnswerBytes, 64 << 20.
constexpr OptionHelp kLastOptions[] = {
    {"-q", "--quantized", "",
     "Set this to try and use a quantized model version (limited availability due to accuracy reduction)"},
    {"-a", "--always-download", "", "Set this to force the download a model, even if it exists on disk."},
    {"-d", "--only-download", "", "Set this to only download a model and then quit."},
    {"-l", "--log", "<LOG>", "Log level, one of: [error (default), warn, info, debug, trace]"},
    {"-m", "--model", "<MODEL>",
     "Location of the model, as a short path, url, or directory.  This location must contain config.json, "
     "tokenizer.json, and model-[type].onnx"},
    {"", "--max-batch-tokens", "<N>",
     "Run waiting requests of the same route together, up to N padded tokens per run (default 0: off)"},
    {"", "--max-waiting", "<N>", "Requests read and waiting at most; more are answered 503 (default 512)"},
    {"", "--max-answer-bytes", "<N>",
     "Largest answer body in bytes; a larger answer is refused with 413 (default 67108864: 64 MiB)"},
    {"", "--cors-allow-origin", "<ORIGIN>",
     "Let browser pages of this origin (scheme://host[:port]) call the server; repeat it or list several with "
     "commas, or give * for any (default: none, no CORS headers)"},
    {"", "--help", "", "Show this help message and exit"},
};

std::string usage_line(const std::string& program) { return "Usage: " + program + " [OPTIONS]"; }

// Works in two passes because the column width is known only once every left-hand text has been
// built. With "    --cors-allow-origin <ORIGIN>" in the table the width is at least 32, so "-v,
// --verbose" (13 characters) gets 19 or more spaces of padding.
std::string help_text(const std::string& program, PipelineFlags flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::size_t width = 0;
  const auto add = [&](std::string left, std::string_view help) {
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::string(help));
  };
  // Looks at the first character of short_name and value, so an absent one must be "" and not a
  // null pointer. The four spaces stand in for "-x, " and keep the long names aligned.
  const auto add_option = [&](const OptionHelp& o) {
    std::string left = *o.short_name ? fmt::format("{}, {}", o.short_name, o.long_name)
                                     : fmt::format("    {}", o.long_name);
    if (*o.value) left += fmt::format(" {}", o.value);
    add(std::move(left), o.help);
  };
  for (const auto& o : kFirstOptions) add_option(o);
  for (const auto& flag : flags) add(fmt::format("    --{}", flag.name), flag.help);
  for (const auto& o : kLastOptions) add_option(o);
  std::string out = usage_line(program) + "\n\nTavrin Inference Server\n\nOptional arguments:\n";
  // The inner {} takes the width as an argument, which pads each left text to the widest one.
  for (const auto& [left, help] : rows) out += fmt::format("  {:<{}}    {}\n", left, width, help);
  return out;
}

// CLI11 lays out help its own way; ours is written by help_text.
class QuietFormatter : public CLI::FormatterBase {
 public:
  // Empty on purpose: the help is printed by parse_command_line when it catches CallForHelp.
  std::string make_help(const CLI::App*, std::string, CLI::AppFormatMode) const override { return {}; }
};

// Carries a finished message for a value that CLI11 accepted as text but that fails our own
// checks, origins included. It does not derive from std::exception, so it must be thrown inside
// the try block of parse_command_line, which has the handler for it.
struct InvalidNumber {
  std::string message;
};

// Reads the whole text as a T or throws InvalidNumber. For a std::uint16_t, "+8080" gives 8080,
// while "70000" is out of range, "80x" leaves a character over, and "-1" fails because from_chars
// takes no minus sign for unsigned types.
template <typename T>
T parse_integer(std::string_view text, const char* option) {
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so one is removed first; the error message
  // still quotes the text as given.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  T value{};
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // from_chars stops quietly at the first character it cannot use, so success also requires that
  // it reached the end of the text.
  if (digits.empty() || ec != std::errc() || end != last || digits.starts_with("+")) {
    throw InvalidNumber{fmt::format("invalid value {} for {}: expected an integer from {} to {}", quote_text(text),
                                    option, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())};
  }
  return value;
}

// Leaves by throwing, which is what makes [[noreturn]] true and lets callers go on without a
// return value. Errors go to stderr, whereas requested help goes to stdout.
[[noreturn]] void command_line_error(const std::string& program, const std::string& message) {
  std::cerr << "error: " << message << "\n\n"
            << usage_line(program) << "\n\nFor more information, try --help." << std::endl;
  throw StartupExit(2);
}

// "/opt/bin/server" gives "server". An empty argument, or a path ending in a slash, has no file
// name and falls back to "tavrin".
std::string program_name(const std::string& argv0) {
  const std::string name = fs::path(argv0).filename().string();
  return name.empty() ? std::string("tavrin") : name;
}

// The URL's path, with dot segments resolved.
std::optional<std::string> url_path(const std::string& url) {
  const curl::Url handle(curl_url());
  // Without extra flags libcurl insists on a scheme and resolves dot segments itself.
  // CURLU_PATH_AS_IS would keep any "..", which from_args would then pass on as part of a cache
  // folder name.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  // The text from curl_url_get belongs to the caller, so it gets an owner before the std::string
  // copy, which may throw.
  const curl::Text path(raw);
  return std::string(path.get());
}

// The error_code form makes a missing or unreadable path count as false instead of throwing.
// hub::classify_location receives this function as a callback.
bool relative_folder_exists(const std::string& name) {
  std::error_code ec;
  return fs::is_directory(name, ec);
}

// A function-local static is built on first use. That matters because capture_arguments may run
// before the namespace-scope objects of other source files have been initialised.
std::vector<std::string>& process_arguments() {
  static std::vector<std::string> args;
  return args;
}

// glibc hands every .init_array function the process's arguments; keeping
// them lets from_args() work without main passing them along.
void capture_arguments(int argc, char** argv, char**) {
  auto& args = process_arguments();
  // Copies the strings, so later changes to argv do not reach from_args.
  args.assign(argv, argv + argc);
}
// Nothing in the program refers to this pointer; gnu::used keeps the compiler from dropping it,
// and the section attribute places it among the functions run before main.
[[gnu::section(".init_array"), gnu::used]] void (*capture_arguments_entry)(int, char**, char**) = &capture_arguments;

}  // namespace

// The qualification is needed: a bare check_for_updates() would find this member again and recurse
// without end.
void TavrinConfig::check_for_updates() { tavrin::check_for_updates(); }

// Expects the table name without the leading dashes, such as "sentence-transformers".
bool CommandLine::has(std::string_view pipeline) const {
  return std::find(pipelines.begin(), pipelines.end(), pipeline) != pipelines.end();
}

namespace {

// The origins of --cors-allow-origin, each given once: a browser's Origin is
// scheme://host[:port] exactly, so one with a path or a trailing slash would
// never match and is refused here instead.
std::vector<std::string> read_origins(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& value : given) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string origin = value.substr(start, end - start);
      while (!origin.empty() && origin.front() == ' ') origin.erase(0, 1);
      while (!origin.empty() && origin.back() == ' ') origin.pop_back();
      const std::size_t scheme = origin.find("://");
      const bool valid = origin == "*" || (scheme != std::string::npos && scheme > 0 && origin.size() > scheme + 3 &&
                                           origin.find_first_of("/ \t", scheme + 3) == std::string::npos);
      if (!valid) {
        throw InvalidNumber{"invalid value '" + origin +
                            "' for --cors-allow-origin <ORIGIN>: an origin is scheme://host[:port] (no path), or *"};
      }
      // Keeps the order of first appearance and drops repeats, whether they come from one comma
      // list or from several options.
      if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
      start = end + 1;
    }
  }
  return out;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, PipelineFlags flags) {
  const std::string program = program_name(args.empty() ? std::string() : args.front());
  CommandLine cl;
  // Numbers are taken as text so that parse_integer decides the range and words the error, rather
  // than CLI11.
  std::string core, threads, port, max_batch_tokens, max_waiting, max_answer_bytes;
  std::vector<std::string> cors_allow_origins;
  // std::deque: the flags' storage must not move while CLI11 holds it.
  std::deque<bool> given(flags.size(), false);

  CLI::App app("Tavrin Inference Server", program);
  app.formatter(std::make_shared<QuietFormatter>());
  // CLI11 starts out with "-h,--help" registered. Unless that is removed first, adding "-h,--host"
  // below would clash with it.
  app.set_help_flag();  // "-h" is the host
  app.set_help_flag("--help", "Show this help message and exit");
  app.add_flag("-v,--verbose", cl.verbose);
  app.add_option("-h,--host", cl.host);
  app.add_option("-c,--core", core);
  app.add_option("-t,--threads", threads);
  app.add_option("-p,--port", port);
  // CLI11 writes through a bool&, which std::vector<bool> could not supply. given[i] belongs to
  // flags[i], and the loop at the end of this function relies on that pairing.
  for (std::size_t i = 0; i < flags.size(); ++i) app.add_flag("--" + std::string(flags[i].name), given[i]);
  app.add_flag("-q,--quantized", cl.quantized);
  app.add_flag("-a,--always-download", cl.always_download);
  app.add_flag("-d,--only-download", cl.only_download);
  app.add_option("-l,--log", cl.log);
  app.add_option("-m,--model", cl.model);
  app.add_option("--max-batch-tokens", max_batch_tokens);
  app.add_option("--max-waiting", max_waiting);
  app.add_option("--max-answer-bytes", max_answer_bytes);
  // Each use of the option takes exactly one value, so it does not swallow the arguments after it;
  // take_all keeps the values of repeated uses instead of only one.
  app.add_option("--cors-allow-origin", cors_allow_origins)->allow_extra_args(false)->take_all();

  std::vector<const char*> argv;
  std::deque<std::string> split_names;  // stable addresses for argv
  // Every pointer in argv refers to a string that outlives app.parse: program, args, split_names
  // or empty. The first slot holds the shortened program name, so the loop starts at 1.
  argv.push_back(program.c_str());
  static const std::string empty;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // CLI11 reads "--model=" as "--model" followed by the next argument; an
    // empty value written with "=" is an empty value.
    if (args[i].size() > 3 && args[i].starts_with("--") && args[i].ends_with('=')) {
      // "--port=" becomes the two arguments "--port" and "". The size test asks for at least one
      // character of name between the dashes and the equals sign.
      split_names.push_back(args[i].substr(0, args[i].size() - 1));
      argv.push_back(split_names.back().c_str());
      argv.push_back(empty.c_str());
      continue;
    }
    argv.push_back(args[i].c_str());
  }
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
    // Counting the option as well as testing the text lets an explicitly empty value reach
    // parse_integer and be refused; otherwise the default would be kept silently.
    if (!core.empty() || app.count("--core")) cl.core = parse_integer<std::uint64_t>(core, "--core <CORE>");
    if (!threads.empty() || app.count("--threads"))
      cl.threads = parse_integer<std::int16_t>(threads, "--threads <THREADS>");
    if (!port.empty() || app.count("--port")) cl.port = parse_integer<std::uint16_t>(port, "--port <PORT>");
    if (app.count("--max-batch-tokens"))
      cl.max_batch_tokens = parse_integer<std::uint32_t>(max_batch_tokens, "--max-batch-tokens <N>");
    if (app.count("--max-waiting")) {
      // Parsed as 32 bits although the field is a std::size_t, so the upper limit is 4294967295.
      // Zero is refused here, unlike for --max-batch-tokens, where it means off.
      cl.max_waiting = parse_integer<std::uint32_t>(max_waiting, "--max-waiting <N>");
      if (cl.max_waiting == 0) throw InvalidNumber{"invalid value '0' for --max-waiting <N>: at least 1 is needed"};
    }
    if (app.count("--max-answer-bytes")) {
      cl.max_answer_bytes = parse_integer<std::uint64_t>(max_answer_bytes, "--max-answer-bytes <N>");
      if (cl.max_answer_bytes == 0)
        throw InvalidNumber{"invalid value '0' for --max-answer-bytes <N>: at least 1 is needed"};
    }
    // Has to stay inside the try block, since read_origins reports a bad origin by throwing
    // InvalidNumber.
    cl.cors_allow_origins = read_origins(cors_allow_origins);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must come first, or a request for help
    // would be reported as an error with exit code 2.
    std::cout << help_text(program, flags) << std::flush;
    throw StartupExit(0);
  } catch (const CLI::ParseError& e) {
    command_line_error(program, e.what());
  } catch (const InvalidNumber& e) {
    command_line_error(program, e.message);
  }
  // Walking the table instead of the arguments puts the names in table order, and a flag given
  // twice adds its name once.
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (given[i]) cl.pipelines.emplace_back(flags[i].name);
  }
  return cl;
}

namespace {

// The first non-default row whose flag was given wins; the default row is only remembered on the
// way. So giving the default pipeline's own flag together with another one selects the other. The
// result refers into the caller's table, which must outlive it.
const PipelineFlag& chosen_flag(const CommandLine& cl, PipelineFlags flags) {
  const PipelineFlag* fallback = nullptr;
  for (const auto& flag : flags) {
    if (flag.is_default) {
      if (fallback == nullptr) fallback = &flag;
    } else if (cl.has(flag.name)) {
      return flag;
    }
  }
  // Reached only when no other pipeline flag was given, so a table lacking a default row still
  // works for command lines that name a pipeline.
  if (fallback == nullptr) throw StartupError("the pipeline table has no default row");
  return *fallback;
}

}  // namespace

std::string choose_pipeline(const CommandLine& cl, PipelineFlags flags) {
  return std::string(chosen_flag(cl, flags).name);
}

// --quantized beats every pipeline flag. After that, the first given flag whose row names a type
// other than "optimized" decides, even if chosen_flag picked an earlier row, so pipeline and file
// type can come from different rows.
std::string choose_model_type(const CommandLine& cl, PipelineFlags flags) {
  if (cl.quantized) return "quantized";
  // A flag that asks for its own file type asks for it whichever pipeline wins.
  for (const auto& flag : flags) {
    if (flag.model_type != "optimized" && cl.has(flag.name)) return std::string(flag.model_type);
  }
  return "optimized";
}

// Goes through chosen_flag like choose_pipeline, so the model used by default belongs to the
// pipeline being served.
std::string default_model(const CommandLine& cl, PipelineFlags flags) {
  return std::string(chosen_flag(cl, flags).default_model);
}

std::string normalise_log_level(const std::string& given) {
  std::string level = given;
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only whole names match: "WARN" becomes "warn", but "warning" prints the message and yields
  // "error".
  for (const char* known : {"error", "warn", "info", "debug", "trace"}) {
    if (level == known) return level;
  }
  std::cout << "Unknown log level '" << quote_text(given) << "', defaulting to log level error" << std::endl;
  return "error";
}

// A name that is not in the table gives "default" rather than an error.
std::string conversion_pipeline(const std::string& pipeline, PipelineFlags flags) {
  for (const auto& flag : flags) {
    if (flag.name == pipeline) return std::string(flag.conversion);
  }
  return "default";
}

TavrinConfig from_args(const std::vector<std::string>& args, PipelineFlags flags) {
  const CommandLine cl = parse_command_line(args, flags);

  TavrinConfig config;
  config.pipeline = choose_pipeline(cl, flags);
  config.model_type = choose_model_type(cl, flags);
  config.log_level = normalise_log_level(cl.log);
  // An empty --model counts as none given, so the default of the chosen row applies.
  config.model_location = cl.model.empty() ? default_model(cl, flags) : cl.model;
  config.host_ip = cl.host;
  config.core_num = cl.core;
  config.port_num = cl.port;
  config.n_threads = cl.threads;
  config.is_verbose = cl.verbose;
  for (const auto& flag : flags) {
    // Notes every pipeline flag that was given, not just the winning one, so several of these
    // fields can be true while config.pipeline names one pipeline. Rows with a null field are not
    // recorded.
    if (flag.field != nullptr) config.*flag.field = cl.has(flag.name);
  }
  config.is_quantized = cl.quantized;
  config.max_batch_tokens = cl.max_batch_tokens;
  config.max_waiting = cl.max_waiting;
  config.max_answer_bytes = cl.max_answer_bytes;
  config.cors_allow_origins = cl.cors_allow_origins;

  const std::string& location = config.model_location;
  const std::string model_file = "model-" + config.model_type + ".onnx";
  std::error_code ec;
  // The disk is asked first, so a folder in the working directory wins over a model of the same
  // name elsewhere. A failing check counts as not existing, because the error goes to ec.
  if (fs::exists(location, ec)) {
    std::cout << "Loading locally from " << quote_text(location) << std::endl;
    // A relative folder means the working directory, not the model cache.
    const std::string folder = fs::absolute(location, ec).lexically_normal().string();
    config.config_name = get_filename_path(folder, "config.json");
    config.tokenizer_name = get_filename_path(folder, "tokenizer.json");
    config.model_name = get_filename_path(folder, model_file);
    config.model_config = config_from_file(config.config_name);
    if (cl.only_download) {
      if (cl.verbose) std::cout << "Model exists...exiting" << std::endl;
      throw StartupExit(0);
    }
    return config;
  }

  // Without TAVRIN_REPOSITORY, names and the Hub's addresses come from the Hugging Face Hub.
  if (!repository_overridden()) {
    const hub::Settings settings = hub::settings_from_environment();
    // LocalPath ends start-up, since the path was already found missing above; Hub is served from
    // here; any other kind falls through to the repository code below.
    const hub::Classified where = hub::classify_location(location, settings.endpoint, &relative_folder_exists);
    if (where.kind == hub::LocationKind::LocalPath) {
      throw StartupError(fmt::format("the model folder {} does not exist{}", quote_text(location), where.hint));
    }
    if (where.kind == hub::LocationKind::Hub) {
      const hub::Prepared model = hub::prepare({where.hub, config.pipeline, config.model_type, cl.always_download},
                                               settings);
      config.config_name = (model.folder / "config.json").string();
      config.tokenizer_name = (model.folder / "tokenizer.json").string();
      config.model_name = (model.folder / model_file).string();
      config.model_config = config_from_file(config.config_name);
      // Only a hint: config.pipeline stays as chosen, and nothing is printed once the user has
      // named any pipeline flag.
      if (cl.pipelines.empty() && !model.suggested_flag.empty()) {
        std::cout << "Its architectures suggest " << model.suggested_flag << ": start with --model "
                  << quote_text(location) << " " << model.suggested_flag << " to serve it so" << std::endl;
      }
      if (cl.only_download) {
        if (cl.verbose) std::cout << "Model downloaded...exiting" << std::endl;
        throw StartupExit(0);
      }
      return config;
    }
  }

  const auto [is_short_name, repository] = get_repository_url(location);
  // The location is known not to exist on disk. Without this test "/srv/m" would be taken for a
  // model name and requested as "models//srv/m".
  if (is_short_name && fs::path(location).is_absolute()) {
    throw StartupError(fmt::format("the model folder {} does not exist", quote_text(location)));
  }
  std::string base;
  std::string folder;
  if (is_short_name) {
    // The repository address must end in a slash, because "models/" is appended to it directly.
    base = repository + "models/" + location;
    folder = prepare_model_cache(location);
  } else {
    const auto path = url_path(location);
    if (!path) throw StartupError(fmt::format("the model location {} is not a valid URL", quote_text(location)));
    base = location;
    folder = prepare_model_cache("." + *path);
  }
  const std::string config_url = base + "/config.json";
  config.config_name = get_filename_path(folder, "config.json");
  config.tokenizer_name = get_filename_path(folder, "tokenizer.json");
  config.model_name = get_filename_path(folder, model_file);

  get_repository_url(location);
  // The presence of config.json stands for the whole model. A URL without it ends start-up with
  // code 1, while a short name can still be converted by the repository.
  if (!curl_check(config_url)) {
    if (!is_short_name) {
      std::cout << "Couldn't find a model at " << quote_text(config_url)
                << ", please check the model name and try again!" << std::endl;
      throw StartupExit(1);
    }
    std::cout << "You're the first person to use this model!  VOSTREL will convert it for you, please be patient..."
              << std::endl;
    // Must finish before the downloads below, which fetch what the conversion produces. The answer
    // goes to config_temp.json because a file named config.json would make the loop below skip the
    // real one.
    curl_download(repository + "convert?model=" + location + "&pipeline=" + conversion_pipeline(config.pipeline, flags),
                  get_filename_path(folder, "config_temp.json"), cl.always_download, false, false);
  }

  // path refers to the strings inside config, so those must not be reassigned while the table is
  // in use. config.json has to stay first, as the loop ties its opening message to that row.
  const struct {
    std::string url;
    const std::string& path;
    const char* label;
  } files[] = {
      {config_url, config.config_name, "-config:     "},
      {base + "/tokenizer.json", config.tokenizer_name, "-tokenizer:  "},
      {base + "/" + model_file, config.model_name, "-model:      "},
  };
  for (const auto& file : files) {
    // Each file is judged on its own: if only the model file is missing from the cache, only that
    // one is fetched.
    if (!cl.always_download && fs::exists(file.path, ec)) continue;
    if (&file == &files[0]) std::cout << "Downloading the model, please be patient..." << '\n';
    std::cout << file.label << std::flush;
    curl_download(file.url, file.path, cl.always_download, false, true);
  }

  // Read only now, as config.json may have arrived in the loop just above.
  config.model_config = config_from_file(config.config_name);
  if (cl.only_download) {
    if (cl.verbose) std::cout << "Model downloaded...exiting" << std::endl;
    throw StartupExit(0);
  }
  return config;
}

// If nothing was captured the list is empty, which parse_command_line accepts: the program is then
// called "tavrin" and every option keeps its default.
TavrinConfig from_args(PipelineFlags flags) { return from_args(process_arguments(), flags); }

void to_json(nlohmann::ordered_json& j, const TavrinConfig& c) {
  // Starts from an empty object, dropping whatever j held. ordered_json keeps insertion order, so
  // the order of the assignments below is the order of the output.
  j = nlohmann::ordered_json::object();
  j["pipeline"] = c.pipeline;
  j["model_location"] = c.model_location;
  j["model_type"] = c.model_type;
  j["model_name"] = c.model_name;
  j["tokenizer_name"] = c.tokenizer_name;
  j["config_name"] = c.config_name;
  j["host_ip"] = c.host_ip;
  j["core_num"] = c.core_num;
  j["port_num"] = c.port_num;
  j["n_threads"] = c.n_threads;
  j["is_verbose"] = c.is_verbose;
  j["is_embeddings"] = c.is_embeddings;
  j["is_sentence_transformers"] = c.is_sentence_transformers;
  j["is_sequence_classification"] = c.is_sequence_classification;
  j["is_token_classification"] = c.is_token_classification;
  j["is_question_answering"] = c.is_question_answering;
  j["is_visual"] = c.is_visual;
  j["is_quantized"] = c.is_quantized;
  j["log_level"] = c.log_level;
  // Indexing creates the member, which the ModelConfig overload then fills in place.
  to_json(j["model_config"], c.model_config);
}

std::string to_json(const TavrinConfig& config) {
  nlohmann::ordered_json j;
  to_json(j, config);
  // An indent of -1 gives a single line. The replace handler turns invalid UTF-8 into U+FFFD where
  // the default would throw; paths from the command line can hold any bytes.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Lists the fields by hand, as to_json does, so a field added to the record's printed forms needs
// a line in both.
std::string to_debug(const TavrinConfig& c) {
  std::string s = "TavrinConfig {\n";
  const auto text = [&](const char* name, const std::string& value) {
    s += fmt::format("    {}: {},\n", name, quote_text(value));
  };
  // For unquoted values; fmt writes a bool as true or false, not as 1 or 0.
  const auto plain = [&](const char* name, const auto& value) { s += fmt::format("    {}: {},\n", name, value); };
  text("pipeline", c.pipeline);
  text("model_location", c.model_location);
  text("model_type", c.model_type);
  text("model_name", c.model_name);
  text("tokenizer_name", c.tokenizer_name);
  text("config_name", c.config_name);
  text("host_ip", c.host_ip);
  plain("core_num", c.core_num);
  plain("port_num", c.port_num);
  plain("n_threads", c.n_threads);
  plain("is_verbose", c.is_verbose);
  plain("is_embeddings", c.is_embeddings);
  plain("is_sentence_transformers", c.is_sentence_transformers);
  plain("is_sequence_classification", c.is_sequence_classification);
  plain("is_token_classification", c.is_token_classification);
  plain("is_question_answering", c.is_question_answering);
  plain("is_visual", c.is_visual);
  plain("is_quantized", c.is_quantized);
  text("log_level", c.log_level);
  s += "    model_config: " + to_debug(c.model_config, 1) + ",\n}";
  return s;
}

}  // namespace tavrin
