// Dropping the leading interval averages is marginalisation of the joint Gaussian: the remaining
// moments and their derivatives stay exact. The current-state moments are never touched.
#include <algorithm>

#include "OUprocess.h"
#include "adjointState.h"

void OUprocess::removeTime(double t, bool mayRemoveLast) {
  if (mTimes.empty() || !(t > mTimes[0])) return;
  const std::size_t k = static_cast<std::size_t>(
      std::find_if(mTimes.begin(), mTimes.end(), [t](double x) { return !(x < t); }) -
      mTimes.begin());
  const std::size_t blocks = (!mayRemoveLast && k == mTimes.size()) ? k - 1 : k;
  if (blocks == 0) return;
  mTimes.erase(mTimes.begin(), mTimes.begin() + static_cast<std::ptrdiff_t>(blocks));

  const unsigned rows = static_cast<unsigned>(blocks) * mDim;
  const unsigned lead = static_cast<unsigned>(mLevels);
  mState.forEach([rows, lead](Moments& M) { M.dropLeading(rows, lead); });

  for (filterLog* log : mLogs) log->removal(rows);
}

// The removed leading rows had no influence on what followed. With random levels the removed
// rows follow the `lead` rows of the levels.
void removalBackward(unsigned rows, arma::uword lead, adjointState& s) {
  if (lead > 0) {
    s.muBar.insert_rows(lead, rows);
    s.SigmaBar.insert_rows(lead, rows);
    s.SigmaBar.insert_cols(lead, rows);
    return;
  }
  const arma::uword N = s.muBar.n_elem;
  arma::vec mu(N + rows, arma::fill::zeros);
  arma::mat SigmaBar(N + rows, N + rows, arma::fill::zeros);
  if (N > 0) {
    mu.tail(N) = s.muBar;
    SigmaBar.submat(rows, rows, N + rows - 1, N + rows - 1) = s.SigmaBar;
  }
  s.muBar.steal_mem(mu);
  s.SigmaBar.steal_mem(SigmaBar);
}
