// A smooth two-dimensional model family in five parameters p, with exact first and second
// derivative records at any p, for checking the filter's derivative propagation against finite
// differences:
//   drift     A(p) = A0 + p0 B0 + p1 B1 + p0^2 / 2 B00 + p0 p1 B01   (quadratic in p0, p1)
//   diffusion Sigma(p) = L L',  L(p) = L0 + p0 Lp0 + p2 Lp2         (quadratic through L L')
//   start     s(p) = s0 + p3 e3 + p3 p4 f34
//   theta     th(p) = th0 + p4 g4 + p4^2 / 2 h44
// p0 enters drift and diffusion, p1 only the drift, p2 only the diffusion, p3 and p4 only the
// mean, so every kind of pair (drift-drift, drift-diffusion, mean-mean, zero pairs) occurs.
#ifndef VELMORA_TESTS_FILTER_OUFAMILY_H
#define VELMORA_TESTS_FILTER_OUFAMILY_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/MatrixLib.h"
#include "filter/OUprocess.h"
#include "transition/stepSeries.h"
#include "params/OUparam.h"

namespace oufamily {

const unsigned kP = 5;

inline unsigned pairIndex(unsigned i, unsigned j) {  // i <= j, i outer, j inner
  return i * kP - i * (i - 1) / 2 + (j - i);
}

struct Family {
  bool hasStart = true;
  arma::mat A0{{0.9, 0.35}, {-0.25, 0.6}};
  arma::mat B0{{1.0, 0.0}, {0.3, 0.0}};
  arma::mat B1{{0.0, 0.5}, {-0.2, 1.0}};
  arma::mat B00{{0.4, -0.1}, {0.0, 0.2}};
  arma::mat B01{{0.0, 0.3}, {0.25, -0.15}};
  arma::mat L0{{0.8, 0.0}, {0.3, 0.6}};
  arma::mat Lp0{{0.2, 0.0}, {-0.1, 0.0}};
  arma::mat Lp2{{0.0, 0.0}, {0.4, 0.5}};
  arma::vec s0{0.7, -0.4}, e3{1.0, 0.5}, f34{0.3, -0.6};
  arma::vec th0{0.2, 0.1}, g4{-0.5, 1.0}, h44{0.4, 0.2};

  static arma::vec nominal() { return arma::vec{0.1, -0.2, 0.3, 0.4, -0.5}; }

  arma::mat L(const arma::vec& p) const { return L0 + p(0) * Lp0 + p(2) * Lp2; }
  arma::mat dL(unsigned k) const {
    if (k == 0) return Lp0;
    if (k == 2) return Lp2;
    return arma::zeros(2, 2);
  }

  OUparam value(const arma::vec& p) const {
    OUparam r;
    r.hasStart = hasStart;
    r.drift = A0 + p(0) * B0 + p(1) * B1 + 0.5 * p(0) * p(0) * B00 + p(0) * p(1) * B01;
    const arma::mat Lp = L(p);
    r.diffusion = Lp * Lp.t();
    r.start = s0 + p(3) * e3 + p(3) * p(4) * f34;
    r.theta = th0 + p(4) * g4 + 0.5 * p(4) * p(4) * h44;
    return r;
  }

  std::vector<OUparam> first(const arma::vec& p) const {
    std::vector<OUparam> out(kP);
    const arma::mat Lp = L(p);
    for (unsigned k = 0; k < kP; ++k) {
      OUparam& d = out[k];
      d.hasStart = hasStart;
      d.drift.zeros(2, 2);
      d.start.zeros(2, 1);
      d.theta.zeros(2, 1);
      const arma::mat dLk = dL(k);
      d.diffusion = dLk * Lp.t() + Lp * dLk.t();
    }
    out[0].drift = B0 + p(0) * B00 + p(1) * B01;
    out[1].drift = B1 + p(0) * B01;
    out[3].start = e3 + p(4) * f34;
    out[4].start = p(3) * f34;
    out[4].theta = g4 + p(4) * h44;
    return out;
  }

  std::vector<OUparam> second(const arma::vec& p) const {
    std::vector<OUparam> out(kP * (kP + 1) / 2);
    for (unsigned i = 0; i < kP; ++i)
      for (unsigned j = i; j < kP; ++j) {
        OUparam& d = out[pairIndex(i, j)];
        d.hasStart = hasStart;
        d.drift.zeros(2, 2);
        d.start.zeros(2, 1);
        d.theta.zeros(2, 1);
        const arma::mat dLi = dL(i), dLj = dL(j);
        d.diffusion = dLi * dLj.t() + dLj * dLi.t();
      }
    out[pairIndex(0, 0)].drift = B00;
    out[pairIndex(0, 1)].drift = B01;
    out[pairIndex(3, 4)].start = f34;
    out[pairIndex(4, 4)].theta = h44;
    return out;
  }
};

// Every element: |actual - expected| <= tol * max(max|expected|, floor), i.e. relative to the
// scale of the expected matrix with an absolute floor.
inline ::testing::AssertionResult closeTo(const arma::mat& actual, const arma::mat& expected,
                                          double tol, double floor) {
  if (arma::size(actual) != arma::size(expected))
    return ::testing::AssertionFailure() << "shape " << actual.n_rows << "x" << actual.n_cols
                                         << " vs " << expected.n_rows << "x" << expected.n_cols;
  if (actual.n_elem == 0) return ::testing::AssertionSuccess();
  const double scale = std::max(arma::abs(expected).max(), floor);
  const double err = arma::abs(actual - expected).max();
  if (err <= tol * scale) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "max error " << err << " > " << tol << " * " << scale;
}

// The four moments of a step, named for failure messages, and their comparison by closeTo.
const char* const kStepMomentNames[] = {"G", "Qdt", "Vavg", "Cz"};

inline std::vector<arma::mat> parts(const stepMoments& m) { return {m.G, m.Qdt, m.Vavg, m.Cz}; }

inline ::testing::AssertionResult allClose(const stepMoments& a, const stepMoments& b, double tol) {
  const std::vector<arma::mat> x = parts(a), y = parts(b);
  for (int q = 0; q < 4; ++q) {
    ::testing::AssertionResult r = closeTo(x[q], y[q], tol, 0.0);
    if (!r) return r << " in " << kStepMomentNames[q];
  }
  return ::testing::AssertionSuccess();
}

// A filter together with the records it borrows (kept at fixed addresses).
struct Filter {
  OUparam param;
  std::vector<OUparam> d, dd;
  std::unique_ptr<OUprocess> proc;
};

inline std::unique_ptr<Filter> makeFilter(const Family& f, const arma::vec& p, bool hessian,
                                          bool smoother = false) {
  std::unique_ptr<Filter> out(new Filter);
  out->param = f.value(p);
  out->d = f.first(p);
  if (hessian) out->dd = f.second(p);
  out->proc.reset(new OUprocess(out->param, out->d, out->dd, smoother, false));
  return out;
}

}  // namespace oufamily

#endif
