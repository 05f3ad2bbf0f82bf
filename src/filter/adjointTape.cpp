#include "adjointTape.h"

#include <utility>

#include "OUprocess.h"

void adjointTape::reserve(std::size_t points) {
  mLengths.reserve(points);
  mSteps.reserve(points);
  mObservations.reserve(points);
  mRemovedRows.reserve(2 * points);
  mEntries.reserve(4 * points);
}

void adjointTape::addStep(double dt, const stepTerms& t, const arma::mat& E, const arma::mat& m,
                          const arma::mat& C, const arma::mat& P) {
  // Equal lengths share one entry, so their adjoints are mapped to the parameters once.
  auto found = mLengthIndex.find(dt);
  std::size_t index;
  if (found != mLengthIndex.end() && dt == dt) {
    index = found->second;
  } else {
    index = mLengths.size();
    mLengths.push_back(tapeLength{dt, t.seriesTerms, E, t.ImE, t.G, t.Qdt, t.q, t.Hv, t.Cv});
    if (dt == dt) mLengthIndex.emplace(dt, index);
  }
  mSteps.push_back(tapeStep{index, arma::vec(m), arma::join_cols(C, P)});
  mEntries.push_back(tapeTime);
}

void adjointTape::addRemoval(unsigned rows) {
  mRemovedRows.push_back(rows);
  mEntries.push_back(tapeRemoval);
}

void adjointTape::addObservation(tapeObservation obs) {
  mObservations.push_back(std::move(obs));
  mEntries.push_back(tapeObs);
}

void adjointTape::clear() {
  mLengths.clear();
  mLengthIndex.clear();
  mSteps.clear();
  mObservations.clear();
  mRemovedRows.clear();
  mEntries.clear();
}
