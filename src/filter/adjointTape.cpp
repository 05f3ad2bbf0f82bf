#include "adjointTape.h"

#include <utility>

#include "OUprocess.h"

void adjointTape::addStep(double dt, const stepTerms& t, const arma::mat& E, const arma::mat& m,
                          const arma::mat& C, const arma::mat& P, bool withAverage) {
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
  mSteps.push_back(tapeStep{index, withAverage, arma::vec(m), arma::join_cols(C, P)});
  mEntries.push_back(tapeTime);
}

void adjointTape::addRemoval(unsigned rows) {
  mRemovedRows.push_back(rows);
  mEntries.push_back(tapeRemoval);
}

void adjointTape::addMerge(const intervalMerge& merge) {
  mMerges.push_back(merge);
  mEntries.push_back(tapeMerge);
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
  mMerges.clear();
  mEntries.clear();
}
