// What one thread keeps from series to series of a pass: the filter built for the pass's records
// (restarted for each series), the scratch of the reverse-mode score and the pending starts of
// the walk. Nothing of it is shared between threads; its contents never change a number.
#ifndef VELMORA_DRIVER_SERIESWORKSPACE_H
#define VELMORA_DRIVER_SERIESWORKSPACE_H

#include <memory>
#include <vector>

#include "../filter/OUprocess.h"
#include "../filter/adjointScore.h"
#include "../filter/seriesWalk.h"
#include "seriesPass.h"
#include "tapePool.h"

// Lives for one pass (the process borrows the pass's records); its tape outlives it in the pool.
struct SeriesWorkspace {
  std::unique_ptr<OUprocess> process;
  const PassSetup* setup = nullptr;    // the pass the process was built for
  // The pass's drift algebra, which the threads of a pass share (set by whoever runs the pass);
  // null: the workspace builds one of its own for its pass.
  const driftAlgebra* algebra = nullptr;
  std::unique_ptr<const driftAlgebra> ownAlgebra;
  adjointWorkspace adjoint;
  pendingStarts pending;
  // The model's tapes, from which the process borrows its tape; null: the process keeps its own
  // (unpooled, for measuring one pass's tape).
  tapePool* pool = nullptr;
  bool pooled = true;

  SeriesWorkspace() = default;
  SeriesWorkspace(const SeriesWorkspace&) = delete;
  SeriesWorkspace& operator=(const SeriesWorkspace&) = delete;
  ~SeriesWorkspace() { dropProcess(); }
  void dropProcess() {
    if (process && pool) pool->give(process->tape());
    process.reset();
    ownAlgebra.reset();
    setup = nullptr;
  }
};

#endif
