#include "drawPath.h"

#include <algorithm>
#include <cmath>

#include "../common/Host.h"
#include "../filter/OUprocess.h"
#include "../transition/inputTerms.h"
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

// Step lengths whose terms are kept: a regular grid needs one or two.
const std::size_t kCachedLengths = 16;

// The inputs' mean m and its integral since the last grid time, walked forward in time.
class inputMeanWalk {
 public:
  arma::vec m, integral;

  inputMeanWalk(const OUparam& param, double t0)
      : m(param.drift.n_rows, arma::fill::zeros),
        integral(param.drift.n_rows, arma::fill::zeros),
        mA(param.drift), mB(param.input), mImpulse(param.inputImpulse), mTime(t0),
        mHeld(param.input.n_cols, arma::fill::zeros) {}

  void advance(double to) {
    const double h = to - mTime;
    mTime = to;
    if (!(h > 0) || (m.is_zero() && mHeld.is_zero())) return;
    const terms& t = termsFor(h);
    const arma::vec b = mB * mHeld;
    integral += t.F * m + t.K * b;
    m = t.E * m + t.F * b;
  }

  void apply(const double* v) {
    for (arma::uword c = 0; c < mB.n_cols; ++c) {
      if (std::isnan(v[c])) continue;
      if (mImpulse(c) != 0) {
        m += mB.col(c) * v[c];
      } else {
        mHeld(c) = v[c];
      }
    }
  }

 private:
  struct terms {
    double h;
    arma::mat E, F, K;
  };
  const arma::mat& mA;
  const arma::mat& mB;
  const arma::uvec& mImpulse;
  double mTime;
  arma::vec mHeld;  // the held inputs' values; impulses' entries stay 0
  std::vector<terms> mCache;

  const terms& termsFor(double h) {
    for (const terms& t : mCache)
      if (t.h == h) return t;
    if (mCache.size() == kCachedLengths) mCache.erase(mCache.begin());
    mCache.push_back(terms{h, arma::mat(), arma::mat(), arma::mat()});
    inputStepMeans(mA, h, mCache.back().E, mCache.back().F, mCache.back().K);
    return mCache.back();
  }
};

}  // namespace

void addInputMean(const OUparam& param, const std::vector<double>& grid,
                  const std::vector<double>& times, const arma::mat& values, arma::mat& inst,
                  arma::mat& avg) {
  if (grid.empty() || times.empty() || !param.hasInputs()) return;
  inputMeanWalk walk(param, std::min(times.front(), grid.front()));
  std::size_t e = 0;
  for (std::size_t j = 0; j < grid.size(); ++j) {
    // events up to and at t_j: their jumps fall at the interval's end, outside its average
    for (; e < times.size() && times[e] <= grid[j]; ++e) {
      walk.advance(times[e]);
      walk.apply(values.colptr(e));
    }
    walk.advance(grid[j]);
    inst.col(j) += walk.m;
    if (j > 0) {
      const double step = grid[j] - grid[j - 1];
      avg.col(j - 1) += step > kMinStep ? arma::vec(walk.integral / step) : walk.m;
    }
    walk.integral.zeros();
  }
}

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
