#include "drawPath.h"

#include "../common/Host.h"
#include "../filter/OUprocess.h"
#include "rmvnorm.h"
#include "sampling.h"

namespace {

// Steps this short are treated as a repeated time: no interval average is drawn for them.
const double kMinStep = 1e-10;

// Grid points between interrupt checks: a check costs far less than this many draws.
const arma::uword kCheckEvery = 4096;

arma::mat seriesColumnOf(const arma::mat& m, unsigned s) {
  return m.n_cols > 1 ? arma::mat(m.col(s < m.n_cols ? s : 0)) : m;
}

}  // namespace

OUparam seriesParam(const OUparam& all, unsigned s) {
  OUparam p = all;
  p.theta = seriesColumnOf(all.theta, s);
  if (all.hasStart) p.start = seriesColumnOf(all.start, s);
  return p;
}

void drawPath(const OUparam& param, const std::vector<double>& grid, arma::mat& inst,
              arma::mat& avg) {
  const arma::uword d = param.drift.n_rows;
  const arma::uword nT = grid.size();
  inst.zeros(d, nT);
  avg.zeros(d, nT > 0 ? nT - 1 : 0);
  if (nT == 0) return;
  const std::vector<OUparam> noDerivatives;
  arma::vec theta = param.theta.col(0);
  // A random level is drawn once per path and moves the whole path: the filter draws the
  // deviation about theta + b.
  OUparam ouPart = param;
  if (param.hasLevels()) {
    theta += rmvnorm(arma::zeros<arma::vec>(d), param.levelCov);
    ouPart.levelCov.reset();
  }
  OUprocess filter(ouPart, noDerivatives, noDerivatives, false, false);
  filter.reset(grid[0]);
  arma::vec state = sampleCurrent(filter);
  inst.col(0) = state + theta;
  for (arma::uword j = 1; j < nT; ++j) {
    if (j % kCheckEvery == 0) velmora::host::checkInterrupt();
    const double step = grid[j] - grid[j - 1];
    if (step > 0) {
      filter.addTime(grid[j]);
      state = sampleCurrent(filter);
    } else {
      // A zero step cannot be propagated (the interval average divides by it); the state is
      // the one just drawn. The d draws of a state draw are spent all the same, so that every
      // grid time costs the same number of draws.
      for (arma::uword v = 0; v < d; ++v) velmora::host::normRand();
    }
    inst.col(j) = state + theta;
    // Conditioned on the state at t_j: the average over [t_(j-1), t_j] is drawn after it.
    avg.col(j - 1) = (step > kMinStep ? arma::vec(sampleHist(filter)) : state) + theta;
    if (step > 0) filter.removeTime(grid[j], true);
  }
}
