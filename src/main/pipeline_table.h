#pragma once
// The table of pipelines: one descriptor per pipeline folder. The command
// line, its help, the route table, the metadata and the tests read it; no
// other list of pipelines exists.

#include <vector>

#include "src/lib/config.h"
#include "src/pipelines/pipeline.h"

namespace tavrin {

// In help order; the first pipeline whose flag is given wins, the default
// row when none is.
const std::vector<pipelines::Pipeline>& pipeline_table();

// The request shapes over the pipelines' jobs that every pipeline serves
// (/v1/embeddings, /v1/models, /rerank, /v1/rerank, /v2/rerank, /tokenize,
// /decode), in route-table order. A new shape is a row here and its reader.
const std::vector<pipelines::PipelineRoute>& route_shapes();

// The rows' command-line flags, in table order.
PipelineFlags pipeline_flags();

}  // namespace tavrin
