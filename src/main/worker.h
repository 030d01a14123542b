#pragma once
// The worker factory: builds each worker's application from the configuration.

#include "src/lib/config.h"
#include "src/main/http.h"

namespace tavrin {

http::WorkerFactory make_worker_factory(const TavrinConfig& config);

}  // namespace tavrin
