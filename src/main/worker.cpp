#include "src/main/worker.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <utility>

#include "onnxruntime/src/environment.h"
#include "onnxruntime/src/session.h"
#include "src/engine/engine.h"
#include "src/lib/busy_board.h"
#include "src/lib/cpu_features.h"
#include "src/lib/errors.h"
#include "src/lib/model_config.h"
#include "src/lib/repository.h"
#include "src/main/logging.h"
#include "src/main/pipeline_table.h"
#include "src/main/routes.h"
#include "src/pipelines/app_state.h"
#include "src/tok/error.h"
#include "src/tok/tokenize.h"

namespace tavrin {

namespace {

// Start-up messages are already printed; the worker thread cannot hand an
// exit status back through the server, so the process ends here.
[[noreturn]] void end_start_up(int status) {
  // _Exit runs no destructors or exit handlers and need not flush streams, so cout and the C
  // streams are flushed first, or the message could be lost.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void fail(const std::string& message, const ort::OrtError& error) {
  std::cout << message << "\n" << error.to_string() << std::endl;
  end_start_up(1);
}

constexpr const char* kTextTowerFile = "model-visual-text.onnx";

// No input fixes its token length (the second axis).
bool open_token_axes(pipelines::GuardedSession& guarded) {
  for (const auto& input : guarded.session.inputs())
    if (input.dimensions.size() > 1 && input.dimensions[1]) return false;
  return true;
}

ort::Session load_model(ort::Environment env, const std::string& model_file, std::int16_t threads,
                        bool spin_only_in_runs = false) {
  auto builder = std::move(env)
                     .new_session_builder()
                     .and_then([](ort::SessionBuilder b) { return std::move(b).with_optimization_level(99); })
                     .and_then([&](ort::SessionBuilder b) { return std::move(b).with_number_threads(threads); });
  // Processes that lend their cores to each other must not spin on them between runs.
  if (builder && spin_only_in_runs) builder = std::move(builder.value()).with_spinning_only_in_runs();
  // TAVRIN_SHARED_WEIGHTS=1: every process serving this file on the machine maps one copy of its
  // weights, from a form kept in this user's cache (local, and written by nobody else), or in
  // TAVRIN_SHARED_WEIGHTS_DIR.
  if (const char* shared = std::getenv("TAVRIN_SHARED_WEIGHTS");
      builder && shared != nullptr && shared == std::string("1")) {
    const char* dir = std::getenv("TAVRIN_SHARED_WEIGHTS_DIR");
    auto forms = dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                                : cache_root() / "tavrin" / "shared-weights";
    builder = std::move(builder.value()).with_shared_weights(std::move(forms));
  }
  if (!builder) fail("Sorry, the inference session could not be set up.", builder.error());
  auto session = std::move(builder.value()).with_model_from_file(model_file);
  if (!session) fail("Sorry, it looks like this model isn't supported by ONNX runtime.", session.error());
  return std::move(session).value();
}

ort::Environment new_environment() {
  auto env = ort::Environment::builder().with_name("tavrin0").build();
  if (!env) fail("Sorry, the inference environment could not be created.", env.error());
  return std::move(env).value();
}

std::unique_ptr<pipelines::GuardedSession> load_session(const std::string& model_file, std::int16_t threads) {
  return std::make_unique<pipelines::GuardedSession>(load_model(new_environment(), model_file, threads));
}

// Under serve-cores.sh --share-cores: the model twice on the same mapped weights, one thread for
// runs while other processes compute, every thread for a run that has the machine to itself.
std::unique_ptr<pipelines::GuardedSession> load_shared_cores(const std::string& model_file, std::int16_t threads,
                                                             std::shared_ptr<BusyBoard> board) {
  auto guarded = load_session(model_file, 1);
  if (threads > 1) {
    guarded->wide.emplace(load_model(new_environment(), model_file, threads, /*spin_only_in_runs=*/true));
    guarded->board = std::move(board);
  }
  return guarded;
}

http::Service start_worker(const TavrinConfig& config, std::shared_ptr<BusyBoard> board) {
  // Records made before logging is set up (below, once the model is loaded) are held, then
  // written through its filter: a fallback to a private copy of the weights is reported there.
  logging::hold_records();

  ModelConfig model_config;
  try {
    model_config = config_from_file(config.config_name);
  } catch (const StartupExit& e) {
    end_start_up(e.status());
  }

  // Below 2 the window length would wrap around to "no limit" and every long
  // text would overflow the model; refuse such a configuration instead.
  const std::uint64_t positions = config.model_config.max_position_embeddings;
  if (positions < 2) {
    std::cout << "Sorry, the model configuration's max_position_embeddings (" << positions
              << ") leaves no room for any token." << std::endl;
    end_start_up(1);
  }
  std::shared_ptr<const tok::Tokenizer> tokenizer;
  try {
    // CLIP's text positions hold its start and end tokens, as do the 77 ids of /text-visual, so
    // its windows take them all; the others keep two back (RoBERTa's start after its padding id).
    const std::uint64_t window = config.model_type == "visual" ? positions : positions - 2;
    tokenizer = tok::get_tokenizer(config.tokenizer_name, static_cast<std::size_t>(window), std::nullopt);
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    end_start_up(1);
  }

  auto guarded = board ? load_shared_cores(config.model_name, config.n_threads, std::move(board))
                       : load_session(config.model_name, config.n_threads);
  // An int8 model made elsewhere may be in a form that saturates on this CPU.
  if (const auto warning = int8_form_warning(guarded->session.metadata().custom, cpu_features()); !warning.empty())
    std::cout << warning << std::endl;
  // Two-tower exports keep the text encoder in a file of its own beside the image encoder.
  std::unique_ptr<pipelines::GuardedSession> text_session;
  std::vector<std::string> text_input_names;
  const auto text_model = std::filesystem::path(config.model_name).parent_path() / kTextTowerFile;
  if (std::error_code ec; std::filesystem::is_regular_file(text_model, ec)) {
    text_session = load_session(text_model.string(), config.n_threads);
    text_input_names = get_input_names(*text_session);
  }
  std::vector<std::string> input_names = get_input_names(*guarded);
  std::vector<std::string> output_names = get_output_names(*guarded);

  if (const auto refusal = check_pipeline_outputs(config.pipeline, config.model_name, output_names); !refusal.empty()) {
    std::cout << refusal << std::flush;
    end_start_up(1);
  }

  auto state = std::make_shared<AppState>();
  // A fixed padding (all-MiniLM-L6-v2's file pads every text to 128) would make
  // every run that long; the mask hides padding, so answers do not change, and
  // check_padding below proves that for this model.
  if (tokenizer->padding() && tokenizer->padding()->fixed_length && open_token_axes(*guarded) &&
      (!text_session || open_token_axes(*text_session))) {
    try {
      tokenizer = tok::get_tokenizer(config.tokenizer_name, tokenizer->truncation()->max_length, std::nullopt,
                                     /*fixed_padding=*/false);
    } catch (const std::exception& e) {
      std::cout << e.what() << std::endl;
      end_start_up(1);
    }
  }
  state->tokenizer = std::move(tokenizer);
  state->sessions.push_back(std::move(guarded));
  state->input_names = std::move(input_names);
  state->output_names = std::move(output_names);
  state->model_name = config.model_name;
  state->tokenizer_name = config.tokenizer_name;
  state->tavrin_config = config;
  state->model_config = std::move(model_config);
  state->text_session = std::move(text_session);
  state->text_input_names = std::move(text_input_names);
  engine::check_padding(*state);

  std::cout << "Loaded model '" << config.model_location << "'\n"
            << "See the model card at '" << config.model_config.source << "'\n"
            << "Tavrin " << config.pipeline << " server ready at http://localhost:" << config.port_num << "/"
            << config.pipeline << std::endl;

  logging::set_up(logging::filter_from(std::getenv(logging::kFilterVariable), config.log_level));

  return make_application(std::move(state));
}

}  // namespace

// A pipeline without a row, a row without a check and a check that finds nothing to refuse all
// give the empty string, so the caller tests empty() alone.
std::string check_pipeline_outputs(const std::string& pipeline, const std::string& model_name,
                                   const std::vector<std::string>& output_names) {
  for (const auto& row : pipeline_table()) {
    if (row.flag.name == pipeline && row.check_model) return row.check_model(model_name, output_names).value_or("");
  }
  return {};
}

http::WorkerFactory make_worker_factory(const TavrinConfig& config, std::shared_ptr<BusyBoard> board) {
  return [config, board]() { return start_worker(config, board); };
}

}  // namespace tavrin
