#include "adjointTape.h"

#include <utility>

#include "OUprocess.h"

void adjointTape::step(const stepEvent& e) {
  const double dt = e.dt;
  const stepTerms& t = e.terms;
  const arma::mat& E = e.E;
  const bool withAverage = e.withAverage;
  // Equal lengths share one entry, so their adjoints are mapped to the parameters once.
  auto found = mLengthIndex.find(dt);
  std::size_t index;
  const tapeLength entry{dt, t.seriesTerms, t.hasAverage, E, t.ImE, t.G, t.Qdt, t.q, t.Hv, t.Cv};
  if (found != mLengthIndex.end() && dt == dt) {
    index = found->second;
    // a length first seen without its average terms
    if (withAverage && !mLengths[index].hasAverage) mLengths[index] = entry;
  } else {
    index = mLengths.size();
    mLengths.push_back(entry);
    if (dt == dt) mLengthIndex.emplace(dt, index);
  }
  mSteps.push_back(
      tapeStep{index, withAverage, arma::vec(e.entry.m), arma::join_cols(e.entry.C, e.entry.P)});
  mEntries.push_back(logEntry::step);
}

// An instant is recorded by its position in (z, x), an average by its weights on z.
void adjointTape::observation(const observationEvent& e) {
  const observationSelector& sel = e.selector;
  const arma::uword index = sel.onState ? e.uz.n_rows + sel.k : 0;
  arma::rowvec weights = sel.onState ? arma::rowvec() : sel.h();
  arma::vec u = e.degenerate ? arma::vec() : arma::vec(arma::join_cols(e.uz, e.ux));
  mObservations.push_back(
      tapeObservation{&e.point, e.degenerate, index, std::move(weights), std::move(u), e.v, e.S});
  mEntries.push_back(logEntry::observation);
}

void adjointTape::clear() {
  mLengths.clear();
  mLengthIndex.clear();
  mSteps.clear();
  mObservations.clear();
  clearEntries();
}
