// Compaction of the interval stack: adjacent kept intervals whose common boundary no pending
// averaging observation starts at become one block (intervalMerge). Every moment of z and every
// derivative of one transforms by the same map, so the filter stays exact while the stack holds
// one block per run between pending starts, whatever else falls inside an interval.
#include <algorithm>

#include "OUprocess.h"
#include "adjointState.h"
#include "../moments/intervalMerge.h"

void OUprocess::mergeIntervals(const std::vector<double>& pendingStarts) {
  if (mTimes.size() < 3) return;
  intervalMerge& merge = mMergeScratch;
  merge.assign(
      mTimes, mDim,
      [&](std::size_t b) {
        return std::binary_search(pendingStarts.begin(), pendingStarts.end(), mTimes[b]);
      },
      mLevels);
  if (!merge.merges()) return;

  mState.forEach([&merge](Moments& M) { M.merge(merge); });

  std::vector<double>& times = mTimesScratch;
  times.assign(1, mTimes.front());
  for (std::size_t b = 1; b + 1 < mTimes.size(); ++b)
    if (merge.run[b] != merge.run[b - 1]) times.push_back(mTimes[b]);
  times.push_back(mTimes.back());
  mTimes.swap(times);

  for (filterLog* log : mLogs) log->merge(merge);
}


// z' = M z for the kept averages; the state is untouched: mu_z = M' mu'_z,
// Sigma_zz = M' Sigma'_zz M, Sigma_zx = M' Sigma'_zx.
void mergeBackward(const intervalMerge& merge, arma::uword n, adjointState& s) {
  const arma::uword r1 = merge.newRows(), r0 = merge.oldRows();
  const arma::uword N0 = r0 + n;
  arma::mat zz = s.SigmaBar.submat(0, 0, r1 - 1, r1 - 1);
  arma::mat zx = s.SigmaBar.submat(0, r1, r1 - 1, r1 + n - 1);
  arma::mat mz = s.muBar.head(r1);
  merge.bothTransposed(zz);
  merge.rowsTransposed(zx);
  merge.rowsTransposed(mz);
  arma::vec mu(N0);
  arma::mat SigmaBar(N0, N0);
  mu.head(r0) = mz;
  mu.tail(n) = s.muBar.tail(n);
  SigmaBar.submat(0, 0, r0 - 1, r0 - 1) = zz;
  SigmaBar.submat(0, r0, r0 - 1, N0 - 1) = zx;
  SigmaBar.submat(r0, 0, N0 - 1, r0 - 1) = zx.t();
  SigmaBar.submat(r0, r0, N0 - 1, N0 - 1) = s.SigmaBar.submat(r1, r1, r1 + n - 1, r1 + n - 1);
  s.muBar.steal_mem(mu);
  s.SigmaBar.steal_mem(SigmaBar);
}
