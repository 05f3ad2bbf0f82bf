/*
 * Runs the gradient pass series by series through one reused workspace and keeps the tape figures
 * of the series after which the tape held the most bytes.
 */
#include "tapeFootprint.h"

#include "../driver/SeriesWorkspace.h"
#include "../driver/seriesPass.h"

namespace {
class NoMonitor : public PointMonitor {
 public:
  void atPoint() override {}
};
}  // namespace

tapeFootprint measureTape(const OUsuper& model, const arma::mat& params) {
  tapeFootprint out;
  PassSetup setup;
  double logLik = 0.0;
  const unsigned P = params.n_rows;
  // Without parameters there is no gradient to tape, so ok stays false and the counts zero.
  if (P == 0 || !model.setupPass(setup, logLik, params, 0, P, false, false)) return out;
  out.ok = true;
  SeriesWorkspace work;
  work.pooled = false;  // the tape of this pass alone
  NoMonitor monitor;
  SeriesResult result;
  for (std::size_t s = 0; s < model.data.size(); ++s) {
    model.estimateSeries(setup, static_cast<unsigned>(s), result, monitor, work);
    if (!work.process) continue;
    const adjointTape& tape = work.process->tape();
    // On a tie the earlier series' counts stay.
    if (tape.bytes() <= out.bytes) continue;
    out.bytes = tape.bytes();
    out.observations = tape.mObservations.size();
    out.steps = tape.mSteps.size();
    out.lengths = tape.mLengths.size();
  }
  return out;
}
