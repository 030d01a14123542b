// The server process: start-up in order, then serving until a signal.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "src/lib/binding.h"
#include "src/lib/busy_board.h"
#include "src/lib/config.h"
#include "src/lib/errors.h"
#include "src/main/http.h"
#include "src/main/operations.h"
#include "src/main/pipeline_table.h"
#include "src/main/worker.h"

int main() {
  // Status lines reach pipes and log files whole and without delay.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A closed socket or pipe is an error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    tavrin::TavrinConfig::check_for_updates();
    const tavrin::TavrinConfig config = tavrin::from_args(tavrin::pipeline_flags());
    if (config.is_verbose) std::cout << "Loading with " << tavrin::to_debug(config) << std::endl;

    const std::string host = config.host_ip;
    const std::uint16_t port = config.port_num;
    const std::uint64_t core = config.core_num;
    const std::int16_t threads = config.n_threads;

    if (threads == 1) {
      if (config.is_verbose) std::cout << "Core binding is supported on this platform" << std::endl;
      tavrin::bind_to_core(core, config.is_verbose);
    }

    tavrin::http::ServerOptions options;
    options.host = host;
    options.port = port;
    options.max_waiting = config.max_waiting;
    // TAVRIN_REUSE_PORT=1 (serve-cores.sh --share-cores): the processes of one machine share the port.
    if (const char* reuse = std::getenv("TAVRIN_REUSE_PORT"); reuse && std::string(reuse) == "1")
      options.reuse_port = true;
    tavrin::operations::set_up(config, options);
    // The processes of serve-cores.sh --share-cores: who computes, and who holds how many connections.
    std::shared_ptr<tavrin::BusyBoard> board;
    try {
      board = tavrin::busy_board_from_environment();
    } catch (const std::runtime_error& e) {
      throw tavrin::StartupError(e.what());
    }
    if (board) {
      options.connections_changed = [board, counted = options.connections_changed](std::size_t open) {
        if (counted) counted(open);
        board->set_connections(open);
      };
      options.close_after_answer = [board] { return board->close_one(); };
    }
    return tavrin::http::serve(options, tavrin::make_worker_factory(config, board));
  } catch (const tavrin::StartupExit& e) {
    std::cout << std::flush;
    return e.status();
  } catch (const tavrin::StartupError& e) {
    std::cout << std::flush;
    std::cerr << "Error! " << e.what() << std::endl;
    return 1;
  }
}
