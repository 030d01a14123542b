#pragma once
// The worker factory: builds each worker's application from the configuration.

#include <memory>
#include <string>
#include <vector>

#include "src/lib/busy_board.h"
#include "src/lib/config.h"
#include "src/main/http.h"

namespace tavrin {

// Loads the model on the worker thread, announces the server and sets up
// logging. Any start-up failure prints its message and ends the process with
// status 1: there is never a worker that cannot serve. With a board (the
// processes of serve-cores.sh --share-cores), the model is loaded twice on the
// same mapped weights: one thread, and --threads for a run that has the
// machine to itself.
http::WorkerFactory make_worker_factory(const TavrinConfig& config, std::shared_ptr<BusyBoard> board = nullptr);

// The refusal for a question-answering model whose first two outputs are not
// start_logits and end_logits; empty when the outputs fit (or for any other pipeline).
std::string check_pipeline_outputs(const std::string& pipeline, const std::string& model_name,
                                   const std::vector<std::string>& output_names);

}  // namespace tavrin
