// One time point of one series: an observation, an interval-start marker or an output time.
#ifndef VELMORA_MODEL_SERIESPOINT_H
#define VELMORA_MODEL_SERIESPOINT_H

#include <cstddef>
#include <vector>

#include "../common/MatrixLib.h"

// What a point is; at equal times the kinds sort in this order. A prediction is an observation
// that conditions nothing: the smoother reports the distribution of its signal given the data.
// An input event (its values viewed in exo, one per input) comes first, so that an observation
// at its time sees the state after an impulse.
enum class pointKind { input = 1, intervalStart = 2, observation = 3, output = 4, prediction = 5 };

// The covariates of an observation: a view of a row held by the model (or, in tests, by the
// caller), so that a point stays small whatever the number of covariates. row() is that row as a
// matrix over the same memory.
struct covariateRow {
  const double* mem = nullptr;
  arma::uword n_elem = 0;
  covariateRow() = default;
  explicit covariateRow(const arma::rowvec& r) : mem(r.memptr()), n_elem(r.n_elem) {}
  covariateRow(const double* m, arma::uword n) : mem(m), n_elem(n) {}
  covariateRow& operator=(const arma::rowvec& r) { return *this = covariateRow(r); }
  covariateRow& operator=(arma::rowvec&&) = delete;  // the row must outlive the point
  double operator()(arma::uword c) const { return mem[c]; }
  arma::rowvec row() const {
    if (n_elem == 0) return arma::rowvec();
    return arma::rowvec(const_cast<double*>(mem), n_elem, false, true);
  }
};

// The members are ordered for size (88 bytes): a model holds one point per observation.
struct seriesPoint {
  int series = 0;
  int variable = 0;
  int group = -1;
  pointKind type = pointKind::observation;
  double startTime = 0.0;
  double endTime = 0.0;
  double value = 0.0;
  double varianceInput = 0.0;
  double minFutureStart = 0.0;
  covariateRow exo;
  // With random coefficients: the observation's weights on its component's p coefficients (the
  // row of the random design, averaged over an interval), held by the model; null: weight 1 on
  // a random level.
  const double* design = nullptr;
  std::size_t observation = 0;  // an observation's position in the model's data (or request's)
};

// Order of a series' points: series, endTime, startTime, type, variable (NaN times compare
// unordered, i.e. not less either way).
bool operator<(const seriesPoint& a, const seriesPoint& b);
bool startTimeLessThan(const seriesPoint& a, const seriesPoint& b);

// A point of series s that only marks a time: an output time or an interval start.
seriesPoint timeMarker(unsigned s, double t, pointKind type);
// minFutureStart of every point of one series' sorted points: the earliest start of it and of
// every later point, the time back to which the filter must keep its intervals.
void setMinFutureStarts(std::vector<seriesPoint>& points);
// Every averaging interval must start at a time the filter keeps: appends to one series' points
// (s) an interval-start marker, in ascending order, at each start where no point ends. The
// first of equal starts stands for them all. `starts` and `ends` are scratch.
void addIntervalStartMarkers(std::vector<seriesPoint>& points, unsigned s,
                             std::vector<double>& starts, std::vector<char>& ends);

#endif
