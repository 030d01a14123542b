/*
 * Builds the pipeline table once, on first use, and derives the command-line flags from it. The
 * flags ask pipeline_table() for the rows, so either function may be called first.
 */
#include "src/main/pipeline_table.h"

#include "src/embeddings/embeddings.h"
#include "src/questionanswering/questionanswering.h"
#include "src/sentencetransformers/sentencetransformers.h"
#include "src/sequenceclassification/sequenceclassification.h"
#include "src/tokenclassification/tokenclassification.h"
#include "src/visual/visual.h"

namespace tavrin {

const std::vector<pipelines::Pipeline>& pipeline_table() {
  // Route rows keep pointers to route entries reached through this table, so it must stay alive
  // and unchanged while a router exists.
  static const std::vector<pipelines::Pipeline> table = {
      embeddings::descriptor(),           questionanswering::descriptor(),
      sentencetransformers::descriptor(), sequenceclassification::descriptor(),
      tokenclassification::descriptor(),  visual::descriptor(),
  };
  return table;
}

PipelineFlags pipeline_flags() {
  static const std::vector<PipelineFlag> flags = [] {
    std::vector<PipelineFlag> out;
    for (const auto& pipeline : pipeline_table()) out.push_back(pipeline.flag);
    return out;
  }();
  return flags;
}

}  // namespace tavrin
