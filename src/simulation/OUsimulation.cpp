#include "OUsimulation.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../common/Checked.h"
#include "../common/Host.h"
#include "../filter/OUprocess.h"

namespace {

// Steps this short are treated as a repeated time: no interval average is drawn for them.
const double kMinStep = 1e-10;

std::string requestText(std::size_t k) {
  return "ousim: requested observation " + std::to_string(k + 1);
}

std::string number(double x) {
  std::ostringstream out;
  out.precision(15);
  out << x;
  return out.str();
}

// The interval array has nT - 1 columns; an empty grid leaves it (and the draws) undefined.
arma::uword intervalCount(const std::vector<double>& grid, unsigned nSeries) {
  if (grid.empty()) {
    if (nSeries > 0) throw std::invalid_argument("ousim: the time grid is empty");
    return 0;
  }
  for (std::size_t j = 0; j < grid.size(); ++j) {
    if (!std::isfinite(grid[j])) {
      throw std::invalid_argument("ousim: grid time " + std::to_string(j + 1) + " is " +
                                  number(grid[j]) + "; times must be finite");
    }
  }
  for (std::size_t j = 1; j < grid.size(); ++j) {
    if (!(grid[j] >= grid[j - 1])) {
      throw std::invalid_argument("ousim: grid times must be ascending, but time " +
                                  std::to_string(j + 1) + " (" + number(grid[j]) +
                                  ") follows " + number(grid[j - 1]));
    }
  }
  return grid.size() - 1;
}

}  // namespace

OUsimulation::OUsimulation(arma::mat par, const std::vector<double>& grid, unsigned nSeries,
                           unsigned nGroups, bool hasStart, bool hasExo, bool indexByGroup,
                           const arma::vec& varCenter, const arma::mat& startSpec,
                           const arma::mat& thetaSpec, const arma::mat& groupOffsetSpec,
                           const arma::mat& driftSpec, const arma::mat& lhsSpec,
                           const arma::mat& diffusionSpec, const arma::mat& extraVarAddSpec,
                           const arma::mat& extraVarMultSpec, const arma::mat& extraVarPowSpec,
                           const arma::mat& betaSpec, const arma::mat& loadingsSpec)
    : mGrid(grid),
      mSpace(nSeries, nGroups, hasStart, hasExo, indexByGroup, varCenter, startSpec, thetaSpec,
             groupOffsetSpec, driftSpec, lhsSpec, diffusionSpec, extraVarAddSpec,
             extraVarMultSpec, extraVarPowSpec, betaSpec, loadingsSpec),
      mInstSample(thetaSpec.n_rows, grid.size(), nSeries, arma::fill::zeros),
      mNonInstSample(thetaSpec.n_rows, intervalCount(grid, nSeries), nSeries, arma::fill::zeros) {
  // A drift the parameter space flags is simulated all the same.
  bool failed = false;
  mSimParam = mSpace.getParams(par, failed);
  const arma::mat& theta = mSimParam.theta;
  const std::vector<OUparam> noDerivatives;
  const arma::uword nT = mGrid.size();

  for (unsigned s = 0; s < nSeries; ++s) {
    OUprocess filter(mSimParam, noDerivatives, noDerivatives, false, false);
    filter.reset(mGrid[0]);
    arma::mat state = filter.sampleCurrent();
    mInstSample.slice(s).col(0) = state + theta;
    for (arma::uword j = 1; j < nT; ++j) {
      const double step = mGrid[j] - mGrid[j - 1];
      if (step > 0) {
        filter.addTime(mGrid[j]);
        state = filter.sampleCurrent();
      } else {
        // A zero step cannot be propagated (the interval average divides by it); the state is
        // the one just drawn. The d draws of a state draw are spent all the same, so that every
        // grid time costs the same number of draws.
        for (arma::uword v = 0; v < state.n_rows; ++v) velmora::host::normRand();
      }
      mInstSample.slice(s).col(j) = state;
      // Conditioned on the state at t_j: the average over [t_(j-1), t_j] is drawn after it.
      mNonInstSample.slice(s).col(j - 1) = step > kMinStep ? filter.sampleHist() : state;
      mInstSample.slice(s).col(j) += theta;
      mNonInstSample.slice(s).col(j - 1) += theta;
      if (step > 0) filter.removeTime(mGrid[j], true);
    }
  }
}

std::vector<double> OUsimulation::getSampleData(const std::vector<int>& series,
                                                const std::vector<int>& variable,
                                                const std::vector<int>& group,
                                                const std::vector<double>& startTime,
                                                const std::vector<double>& endTime,
                                                const arma::mat& exo,
                                                const std::vector<double>& varianceInput) const {
  using velmora::checkedAt;
  const std::size_t n = startTime.size();
  const std::size_t nT = mGrid.size();
  std::vector<double> obs(n);
  for (std::size_t k = 0; k < n; ++k) {
    const int s = checkedAt(series, k);
    const int v = checkedAt(variable, k);
    const int g = checkedAt(group, k);
    const double a = startTime[k];
    const double b = checkedAt(endTime, k);
    const bool loaded = mSimParam.hasLoadings();
    const arma::uword nVariables = loaded ? mSimParam.loadings.n_rows : mInstSample.n_rows;
    if (s < 0 || v < 0 || arma::uword(s) >= mInstSample.n_slices ||
        arma::uword(v) >= nVariables) {
      throw std::out_of_range("Cube::operator(): index out of bounds");
    }
    // component v of a sample, or the loaded variable v: L[v, ] of the sample
    const auto seen = [&](const arma::cube& sample, std::size_t i) {
      if (!loaded) return sample(v, i, s);
      return arma::dot(mSimParam.loadings.row(v), sample.slice(s).col(i));
    };

    double value = 0;
    if (a == b) {
      std::size_t i = 0;
      while (i < nT && mGrid[i] != a) ++i;
      if (i == nT) {
        throw std::invalid_argument(requestText(k) + " is instantaneous at time " + number(a) +
                                    ", which is not a grid time");
      }
      value = seen(mInstSample, i);
    } else if (a < b) {
      // Time-weighted mean of the averages over the grid intervals ending in (a, b].
      double sum = 0, span = 0;
      for (std::size_t i = 1; i < nT && mGrid[i] <= b; ++i) {
        if (mGrid[i] <= a) continue;
        const double dt = mGrid[i] - mGrid[i - 1];
        sum += seen(mNonInstSample, i - 1) * dt;
        span += dt;
      }
      if (!(span > 0)) {
        throw std::invalid_argument(requestText(k) + " averages over [" + number(a) + ", " +
                                    number(b) + "], which covers no grid interval");
      }
      value = sum / span;
    } else {
      throw std::invalid_argument(requestText(k) + " starts at " + number(a) +
                                  ", after its end time " + number(b));
    }

    if (g >= 0) {
      const arma::mat& offset = mSimParam.groupOffset;
      value += offset(g, arma::uword(s) < offset.n_cols ? s : 0);
    }
    if (mSimParam.hasExo) value += arma::as_scalar(exo.row(k) * mSimParam.beta);

    // Extra variance: add + mult * c * (w / c)^pow for a grouped observation with w > 0.
    double var = checkedAt(varianceInput, k);
    if (g >= 0 && var > 0) {
      const double c = mSimParam.getVarCenter(g, v);
      var = mSimParam.getExtraVarAdd(g, v) +
            mSimParam.getExtraVarMult(g, v) * c * std::pow(var / c, mSimParam.getExtraVarPow(g, v));
    }
    obs[k] = var > 0 ? velmora::host::normRand() * std::sqrt(var) + value : value;
  }
  return obs;
}
