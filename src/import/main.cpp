// tavrin-import SOURCE TARGET: a model export into a folder the server serves.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "src/import/import.h"

namespace {

// The server beside this program when it is there, as `make build` puts it.
std::string server_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto server = self.parent_path() / "tavrin";
    if (std::filesystem::exists(server, ec)) return server.string();
  }
  return "tavrin";
}

// Quotes an argument for a POSIX shell when it needs it.
std::string shell_word(const std::string& word) {
  if (!word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@") ==
          std::string::npos) {
    return word;
  }
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int run(int argc, char** argv) {
  CLI::App app{"Writes a Tavrin model folder from an ONNX export (config.json, tokenizer.json, model files)",
               "tavrin-import"};
  tavrin::importer::ImportOptions options;
  std::string source;
  std::string target;
  std::string name;
  std::string source_url;
  app.add_option("SOURCE", source, "Folder of the export")->required();
  app.add_option("TARGET", target, "Folder to write (created when missing)")->required();
  auto* name_option = app.add_option("--name", name,
                                     "Model name for config.json (default: _name_or_path, else the folder name)");
  auto* source_option = app.add_option("--source", source_url, "Address of the model card for config.json");
  app.add_flag("--copy", options.copy, "Copy the model files instead of linking them");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  options.source = source;
  options.target = target;
  if (name_option->count() > 0) options.name = name;
  if (source_option->count() > 0) options.source_url = source_url;

  try {
    const auto result = tavrin::importer::import_model(options, [](const tavrin::importer::FileAction& action) {
      std::cout << describe(action) << '\n';
    });
    std::string command = shell_word(server_program());
    for (const auto& argument : result.serve_arguments) command += " " + shell_word(argument);
    std::cout << "Serve it with: " << command << std::endl;
    return 0;
  } catch (const tavrin::importer::ImportError& e) {
    std::cout << std::flush;
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    // A file system or memory failure is reported like any refusal, never a crash.
    std::cout << std::flush;
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    // Even setting up the command line can run out of memory: a message, never a crash.
    std::fputs("Error: tavrin-import failed unexpectedly\n", stderr);
    return 1;
  }
}
