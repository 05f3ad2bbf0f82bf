// Small models for the likelihood-pass tests: d state variables, no groups, identity
// left-hand side, every parameter free. Parameter vector: theta (d), the drift A column-major
// (d*d), the lower-triangular diffusion factor L row by row (d(d+1)/2); Sigma = L L'.
// The observation variance is the variance input w itself (observations carry no group).
#ifndef VELMORA_TESTS_DRIVERMODELS_H
#define VELMORA_TESTS_DRIVERMODELS_H

#include <algorithm>
#include <utility>
#include <vector>

#include "BruteForce.h"
#include "driver/OUsuper.h"

namespace drivermodels {

struct Obs {
  int series;
  int variable;
  double start, end;  // start < end: average over [start, end]; else instantaneous at end
  double value, w;
};

struct Spec {
  unsigned d = 1;
  unsigned nSeries = 1;
  std::vector<Obs> obs;
  std::vector<double> outputTimes;

  unsigned npar() const { return d + d * d + d * (d + 1) / 2; }

  OUsuper build() const {
    const unsigned np = npar(), nL = d * (d + 1) / 2;
    arma::mat theta(d, np + 1, arma::fill::zeros), drift(d * d, np + 1, arma::fill::zeros),
        lhs(d * d, np + 1, arma::fill::zeros), diffusion(nL, np + 1, arma::fill::zeros);
    for (unsigned r = 0; r < d; ++r) theta(r, r) = 1.0;
    for (unsigned k = 0; k < d * d; ++k) drift(k, d + k) = 1.0;
    for (unsigned r = 0; r < d; ++r) lhs(r * d + r, np) = 1.0;
    for (unsigned k = 0; k < nL; ++k) diffusion(k, d + d * d + k) = 1.0;
    const arma::mat none(0, np + 1);
    std::vector<int> series, variable, group;
    std::vector<double> start, end, value, w;
    for (const Obs& o : obs) {
      series.push_back(o.series);
      variable.push_back(o.variable);
      group.push_back(-1);
      start.push_back(o.start);
      end.push_back(o.end);
      value.push_back(o.value);
      w.push_back(o.w);
    }
    return OUsuper(series, nSeries, 0, variable, group, start, end, arma::mat(obs.size(), 0),
                   value, w, arma::vec(), false, false, false, theta, theta, none, drift, lhs,
                   diffusion, none, none, none, none, 0.0, 1, outputTimes);
  }
};

inline arma::mat one(double x) { return arma::mat(1, 1, arma::fill::value(x)); }

// Parameter column from natural terms.
inline arma::mat parameters(const arma::vec& theta, const arma::mat& A, const arma::mat& L) {
  const unsigned d = theta.n_elem;
  arma::mat par(d + d * d + d * (d + 1) / 2, 1);
  unsigned k = 0;
  for (unsigned r = 0; r < d; ++r) par(k++, 0) = theta(r);
  for (unsigned c = 0; c < d * d; ++c) par(k++, 0) = A(c);
  for (unsigned r = 0; r < d; ++r)
    for (unsigned c = 0; c <= r; ++c) par(k++, 0) = L(r, c);
  return par;
}

// The exact joint-Gaussian log-likelihood and smoothed moments of series s.
inline bruteforce::Result reference(const Spec& spec, const arma::mat& par, int s) {
  const unsigned d = spec.d;
  const arma::vec theta = par.col(0).head(d);
  const arma::mat A = arma::reshape(par.col(0).subvec(d, d + d * d - 1), d, d);
  arma::mat L(d, d, arma::fill::zeros);
  unsigned k = d + d * d;
  for (unsigned r = 0; r < d; ++r)
    for (unsigned c = 0; c <= r; ++c) L(r, c) = par(k++, 0);
  bruteforce::Model model;
  model.A = A;
  model.Sigma = L * L.t();
  std::vector<bruteforce::Observation> obs;
  std::vector<double> times = spec.outputTimes;
  for (const Obs& o : spec.obs) {
    if (o.series != s) continue;
    times.push_back(std::min(o.start, o.end));
    obs.push_back({static_cast<unsigned>(o.variable), o.start, o.end,
                   o.value - theta(o.variable), o.w});
  }
  if (obs.empty()) {  // nothing observed: the stationary moments at every output time
    bruteforce::Result out;
    for (std::size_t t = 0; t < spec.outputTimes.size(); ++t) {
      out.smoothedMean.push_back(arma::zeros(d));
      out.smoothedCov.push_back(bruteforce::stationaryCov(model.A, model.Sigma));
    }
    return out;
  }
  model.t0 = *std::min_element(times.begin(), times.end());
  return bruteforce::evaluate(model, obs, spec.outputTimes);
}

// d = 2, two series, instants and averages, output times.
inline Spec twoSeries() {
  Spec s;
  s.d = 2;
  s.nSeries = 2;
  s.obs = {{0, 0, 0.0, 0.0, 0.4, 0.1},  {0, 1, 0.0, 1.5, -0.3, 0.2}, {0, 0, 0.5, 0.5, 0.2, 0.1},
           {0, 1, 1.0, 2.5, 0.6, 0.05}, {0, 0, 1.6, 1.6, -0.1, 0.3}, {1, 1, 0.2, 0.2, 0.3, 0.2},
           {1, 0, 0.7, 1.9, -0.5, 0.1}, {1, 0, 2.4, 2.4, 0.8, 0.2}};
  s.outputTimes = {0.25, 1.0, 2.7};
  return s;
}

// Parameters of the two-series model.
inline arma::mat twoSeriesParams() {
  return parameters({0.1, -0.2}, arma::mat{{1.0, 0.3}, {-0.2, 0.7}},
                    arma::mat{{0.8, 0.0}, {0.3, 0.5}});
}

// The log-likelihood of a plain pass, and the histories of one with their output times, as the
// entry points take them (a failure reported on the main thread).
inline double logLik(const OUsuper& model, const arma::mat& par) {
  const passResult r = model.pass(par, passRequest{});
  reportIfFailed(r);
  return r.logLik;
}
inline void history(const OUsuper& model, const arma::mat& par,
                    std::vector<std::vector<double>>& times, std::vector<arma::mat>& means,
                    std::vector<arma::mat>& sds) {
  passResult r = model.pass(par, passRequest{});
  reportIfFailed(r);
  means = std::move(r.means);
  sds = std::move(r.sds);
  times = model.outputTimes();
}

}  // namespace drivermodels

#endif
