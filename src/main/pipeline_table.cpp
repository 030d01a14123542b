/*
 * Gathers the rows that the pipeline and request-shape modules describe into lists built once, on
 * first use, and kept for the life of the process. Routes and handlers hold references into these
 * lists, so they must never be rebuilt or changed. The shapes and the flags are derived from the
 * pipeline table, which therefore must not call back into either while it is being built.
 */
#include "src/main/pipeline_table.h"

#include "src/cohereembed/cohereembed.h"
#include "src/embeddings/embeddings.h"
#include "src/openai/openai_api.h"
#include "src/questionanswering/questionanswering.h"
#include "src/rerank/rerank.h"
#include "src/sentencetransformers/sentencetransformers.h"
#include "src/sequenceclassification/sequenceclassification.h"
#include "src/sparse/sparse.h"
#include "src/tei/tei.h"
#include "src/tokenclassification/tokenclassification.h"
#include "src/tokenizeroute/tokenizeroute.h"
#include "src/visual/visual.h"

namespace tavrin {

const std::vector<pipelines::Pipeline>& pipeline_table() {
  static const std::vector<pipelines::Pipeline> table = {
      embeddings::descriptor(),
      questionanswering::descriptor(),
      sentencetransformers::descriptor(),
      sequenceclassification::descriptor(),
      tokenclassification::descriptor(),
      visual::descriptor(),
      sparse::descriptor(),
  };
  return table;
}

const std::vector<pipelines::PipelineRoute>& route_shapes() {
  static const std::vector<pipelines::PipelineRoute> shapes = [] {
    std::vector<pipelines::PipelineRoute> out;
    // `auto` copies each list, because elements of an initializer list are const; the copy is what
    // lets its rows be moved out below.
    for (auto rows : {openai::routes(), rerank::routes(), tei::with_inputs(tokenizeroute::routes()), tei::routes(),
                      tei::task_routes(pipeline_table()), cohereembed::routes()}) {
      for (auto& row : rows) out.push_back(std::move(row));
    }
    return out;
  }();
  return shapes;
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
