/*
 * Simulates in two stages: construction checks grids and input events and draws one path per
 * series, and getSampleData later reads values off the stored paths and adds group offsets,
 * exogenous effects and noise. The paths hold states at grid times and averages over grid
 * intervals, so a request is answered from those alone, without interpolation. Observation noise
 * comes from the host's random generator in request order, so reordering requests changes the
 * simulated values. Another getSampleData call draws new noise on the same paths.
 */
#include "OUsimulation.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../common/Checked.h"
#include "../common/Host.h"
#include "../filter/observationVariance.h"
#include "drawPath.h"

namespace {

std::string requestText(std::size_t k) {
  return "ousim: requested observation " + std::to_string(k + 1);
}

std::string number(double x) {
  std::ostringstream out;
  out.precision(15);
  out << x;
  return out.str();
}

// A series' grid must be finite and ascending; an empty grid leaves the draws undefined.
void checkGrid(const std::vector<double>& grid, const std::string& which) {
  if (grid.empty()) throw std::invalid_argument("ousim: the time grid" + which + " is empty");
  for (std::size_t j = 0; j < grid.size(); ++j) {
    if (!std::isfinite(grid[j])) {
      throw std::invalid_argument("ousim: grid time " + std::to_string(j + 1) + which + " is " +
                                  number(grid[j]) + "; times must be finite");
    }
  }
  for (std::size_t j = 1; j < grid.size(); ++j) {
    // Equal neighbours pass, since drawPath handles a repeated time as a zero step.
    if (!(grid[j] >= grid[j - 1])) {
      throw std::invalid_argument("ousim: grid times" + which + " must be ascending, but time " +
                                  std::to_string(j + 1) + " (" + number(grid[j]) +
                                  ") follows " + number(grid[j - 1]));
    }
  }
}

std::string ofSeries(std::size_t s) { return " of series " + std::to_string(s + 1); }

// A grid shared by every series is checked once, and named as the one grid.
std::vector<std::vector<double>> commonGrids(const std::vector<double>& grid, unsigned nSeries) {
  // Checking here, before the delegated constructor runs, lets a bad shared grid be reported
  // without a series number. With no series the grid is not looked at.
  if (nSeries > 0) checkGrid(grid, "");
  return std::vector<std::vector<double>>(nSeries, grid);
}

// The events must fit the effects (one value per input) and the series; their times must be
// finite.
void checkInputs(const inputSchedule& inputs, arma::uword k, std::size_t nSeries) {
  const std::size_t n = inputs.time.size();
  if (inputs.series.size() != n || inputs.values.n_cols != n)
    throw std::invalid_argument("ousim: the input events have " + std::to_string(n) +
                                " times, " + std::to_string(inputs.series.size()) +
                                " series and " + std::to_string(inputs.values.n_cols) +
                                " columns of values");
  // The row count matters only when there are events, so the default empty schedule fits a model
  // with any number of inputs.
  if (n > 0 && inputs.values.n_rows != k)
    throw std::invalid_argument("ousim: the input events carry " +
                                std::to_string(inputs.values.n_rows) + " values each, but " +
                                std::to_string(k) + " inputs have effects");
  for (std::size_t e = 0; e < n; ++e) {
    if (!std::isfinite(inputs.time[e]))
      throw std::invalid_argument("ousim: the time of input event " + std::to_string(e + 1) +
                                  " is " + number(inputs.time[e]) + "; times must be finite");
    const int s = inputs.series[e];
    if (s < 0 || static_cast<std::size_t>(s) >= nSeries)
      throw std::invalid_argument("ousim: input event " + std::to_string(e + 1) +
                                  " belongs to series " + std::to_string(s + 1) + " of " +
                                  std::to_string(nSeries));
    // Only infinities are refused. NaN must pass, because addInputMean reads it as a held input
    // left unchanged or an impulse that is absent.
    for (arma::uword c = 0; c < inputs.values.n_rows; ++c)
      if (std::isinf(inputs.values(c, e)))
        throw std::invalid_argument("ousim: input " + std::to_string(c + 1) + " of event " +
                                    std::to_string(e + 1) + " is infinite");
  }
}

}  // namespace

// Copies the grid once per series and delegates. Only this constructor sets mCommonSize, which
// both cube accessors rely on.
OUsimulation::OUsimulation(arma::mat par, const std::vector<double>& grid,
                           const OUparamspace& space, const inputSchedule& inputs)
    : OUsimulation(par, commonGrids(grid, space.nSeries), space, inputs) {
  mCommonSize = grid.size();
}

OUsimulation::OUsimulation(arma::mat par, std::vector<std::vector<double>> grids,
                           const OUparamspace& space, const inputSchedule& inputs)
    : mGrids(std::move(grids)), mSpace(space) {
  if (mGrids.size() != mSpace.nSeries)
    throw std::logic_error("OUsimulation(): one grid per series of the parameter space");
  for (std::size_t s = 0; s < mGrids.size(); ++s) checkGrid(mGrids[s], ofSeries(s));
  bool failed = false;
  mSimParam = mSpace.getParams(par, failed);
  // The number of inputs is known only once the parameters are unpacked. The check must still
  // precede drawAll, which indexes its event lists by series without a bounds check.
  checkInputs(inputs, mSimParam.input.n_cols, mGrids.size());
  drawAll(inputs);
}

void OUsimulation::drawAll(const inputSchedule& inputs) {
  const std::size_t nSeries = mGrids.size();
  mInstSample.resize(nSeries);
  mNonInstSample.resize(nSeries);
  // each series' events in time order (in schedule order at equal times)
  std::vector<std::vector<arma::uword>> events(nSeries);
  for (std::size_t e = 0; e < inputs.time.size(); ++e)
    events[static_cast<std::size_t>(inputs.series[e])].push_back(e);
  for (std::size_t s = 0; s < nSeries; ++s) {
    const OUparam param = seriesParam(mSimParam, static_cast<unsigned>(s));
    drawPath(param, mGrids[s], mInstSample[s], mNonInstSample[s]);
    if (events[s].empty()) continue;
    // Sorts event indices, not the events: times 5, 2, 2 give the order 1, 2, 0. Stability matters
    // because addInputMean applies events in turn, so for a held input set twice at one time the
    // later schedule entry wins.
    std::stable_sort(events[s].begin(), events[s].end(), [&](arma::uword a, arma::uword b) {
      return inputs.time[a] < inputs.time[b];
    });
    std::vector<double> times(events[s].size());
    for (std::size_t i = 0; i < times.size(); ++i) times[i] = inputs.time[events[s][i]];
    // The columns are picked in the sorted order, so column i belongs to times[i].
    addInputMean(param, mGrids[s], times, inputs.values.cols(arma::uvec(events[s])),
                 mInstSample[s], mNonInstSample[s]);
  }
}

// Meant for paths on a common grid: with grids of their own mCommonSize stays 0 and the samples do
// not fit the slices.
arma::cube OUsimulation::instCube() const {
  const arma::uword d = mSimParam.drift.n_rows;
  arma::cube out(d, mCommonSize, mGrids.size());
  for (std::size_t s = 0; s < mGrids.size(); ++s) out.slice(s) = mInstSample[s];
  return out;
}

arma::cube OUsimulation::nonInstCube() const {
  const arma::uword d = mSimParam.drift.n_rows;
  // A grid of n times has n - 1 intervals; the guard keeps the unsigned subtraction from wrapping
  // at 0.
  arma::cube out(d, mCommonSize > 0 ? mCommonSize - 1 : 0, mGrids.size());
  for (std::size_t s = 0; s < mGrids.size(); ++s) out.slice(s) = mNonInstSample[s];
  return out;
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
  const bool loaded = mSimParam.hasLoadings();
  const arma::uword nVariables = loaded ? mSimParam.loadings.n_rows : mSimParam.drift.n_rows;
  std::vector<double> obs(n);
  for (std::size_t k = 0; k < n; ++k) {
    const int s = checkedAt(series, k);
    const int v = checkedAt(variable, k);
    const int g = checkedAt(group, k);
    const double a = startTime[k];
    const double b = checkedAt(endTime, k);
    if (s < 0 || v < 0 || std::size_t(s) >= mGrids.size() || arma::uword(v) >= nVariables) {
      throw std::out_of_range("Cube::operator(): index out of bounds");
    }
    const std::vector<double>& grid = mGrids[s];
    const arma::mat& inst = mInstSample[s];
    const arma::mat& avg = mNonInstSample[s];
    // component v of a sample, or the loaded variable v: L[v, ] of the sample
    const auto seen = [&](const arma::mat& sample, std::size_t i) {
      if (!loaded) return sample(v, i);
      return arma::dot(mSimParam.loadings.row(v), sample.col(i));
    };

    double value = 0;
    if (a == b) {
      // The time must equal a grid time exactly, with no tolerance. If that grid time is repeated,
      // the first of its entries is read.
      const auto at = std::lower_bound(grid.begin(), grid.end(), a);
      if (at == grid.end() || *at != a) {
        throw std::invalid_argument(requestText(k) + " is instantaneous at time " + number(a) +
                                    ", which is not a grid time");
      }
      value = seen(inst, at - grid.begin());
    } else if (a < b) {
      // Time-weighted mean of the averages over the grid intervals ending in (a, b].
      double sum = 0, span = 0;
      // Column i - 1 of avg covers grid[i - 1] to grid[i]. On the grid 0, 1, 2, 4 with a = 1 and b
      // = 4, i starts at 2, and columns 1 and 2 enter with weights 1 and 2, divided by a span of
      // 3. If a lies before the grid, i would be 0, which ends no interval, hence the lower limit
      // of 1.
      std::size_t i = std::upper_bound(grid.begin(), grid.end(), a) - grid.begin();
      for (i = std::max<std::size_t>(i, 1); i < grid.size() && grid[i] <= b; ++i) {
        const double dt = grid[i] - grid[i - 1];
        sum += seen(avg, i - 1) * dt;
        span += dt;
      }
      // The span is zero when no interval ends in (a, b], or only zero-length ones do; stopping
      // here avoids dividing by it.
      if (!(span > 0)) {
        throw std::invalid_argument(requestText(k) + " averages over [" + number(a) + ", " +
                                    number(b) + "], which covers no grid interval");
      }
      value = sum / span;
    } else {
      // A NaN start or end time also arrives here, since both comparisons above are false for it.
      throw std::invalid_argument(requestText(k) + " starts at " + number(a) +
                                  ", after its end time " + number(b));
    }

    // A negative group means the observation has none, so it gets no offset.
    if (g >= 0) {
      const arma::mat& offset = mSimParam.groupOffset;
      // Offsets have a row per group and either a column per series or one shared column; a series
      // beyond the columns uses column 0.
      value += offset(g, arma::uword(s) < offset.n_cols ? s : 0);
    }
    // exo is read only when the model has exogenous effects, so it may be empty otherwise.
    if (mSimParam.hasExo) value += arma::as_scalar(exo.row(k) * mSimParam.beta);

    // The noise the likelihood gives the observation.
    const double var =
        observationVariance(mSimParam, g, static_cast<unsigned>(v), checkedAt(varianceInput, k)).R;
    // An observation with zero variance is returned exactly and uses no random number, so it does
    // not shift the noise of those after it.
    obs[k] = var > 0 ? velmora::host::normRand() * std::sqrt(var) + value : value;
  }
  return obs;
}
