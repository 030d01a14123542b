#include "src/main/worker.h"

namespace tavrin {

// Until models are served, a worker answers the health check only.
http::WorkerFactory make_worker_factory(const TavrinConfig& config) {
  return [config]() -> http::Application {
    return [](const http::Request& request) -> http::Response {
      if (request.method == "GET" && (request.path == "/healthcheck" || request.path == "/healthcheck/")) {
        return {200, "", ""};
      }
      return {404, "", ""};
    };
  };
}

}  // namespace tavrin
