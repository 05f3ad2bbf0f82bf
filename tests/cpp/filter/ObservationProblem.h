// A filter set up by hand at one time point for testing the observation updates: parameters and
// joint moments of (state, interval averages) are smooth functions of a parameter vector theta,
//   member(theta) = M0 + sum_i theta_i M_i + 1/2 sum_ij theta_i theta_j M_ij,
//   joint covariance = B(theta) B(theta)',  B(theta) quadratic in theta likewise,
// so that exact first and second derivative records and derivative moments are available at any
// theta. Finite differences in theta of the plain update then check the derivative code.
#ifndef VELMORA_TESTS_FILTER_OBSERVATIONPROBLEM_H
#define VELMORA_TESTS_FILTER_OBSERVATIONPROBLEM_H

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FiniteDifference.h"
#include "filter/OUprocess.h"
#include "filterTestAccess.h"

namespace obsproblem {

// Tolerances, relative with an absolute floor: closed forms; central first differences of exact
// derivatives (h = 1e-5); second differences of the log-likelihood (h = 1e-4).
const double kRelExact = 1e-12, kAbsExact = 1e-13;
const double kRelDiff = 1e-6, kAbsDiff = 1e-7;
const double kRelDiff2 = 1e-5, kAbsDiff2 = 1e-6;

inline arma::vec unit(unsigned P, unsigned i) {
  arma::vec e(P, arma::fill::zeros);
  e(i) = 1.0;
  return e;
}

inline unsigned pairIndex(unsigned i, unsigned j, unsigned P) {
  if (i > j) std::swap(i, j);
  return i * P - i * (i - 1) / 2 + (j - i);
}

// Everything one filter instance needs; the records outlive the process they are lent to.
struct Instance {
  OUparam param;
  std::vector<OUparam> dParams, ddParams;
  std::unique_ptr<OUprocess> proc;
};

// What an update produced, in joint coordinates (state first, then averages).
struct Outcome {
  double logLik;
  arma::mat score, hessian;
  arma::vec mean;
  arma::mat cov;
  std::vector<arma::vec> dMean, ddMean;
  std::vector<arma::mat> dCov, ddCov;
};

struct Problem {
  unsigned n = 2, P = 3;
  std::vector<double> times;
  bool indexByGroup = false;
  OUparam base;
  std::vector<OUparam> D, DD;  // DD indexed by pairIndex
  arma::mat B0;
  std::vector<arma::mat> B1, B2;
  arma::vec mu0;
  std::vector<arma::vec> mu1, mu2;

  unsigned r() const { return n * static_cast<unsigned>(times.size() - 1); }

  // Member-wise record: M0 * w0 + sum_i w1[i] M_i + sum_c w2[c] M_c over the members that the
  // observation updates read.
  OUparam combine(double w0, const arma::vec& w1, const arma::vec& w2) const {
    OUparam out = base;
    auto mix = [&](arma::mat OUparam::*m) {
      arma::mat v = w0 * (base.*m);
      for (unsigned i = 0; i < P; ++i) v += w1(i) * (D[i].*m);
      for (unsigned c = 0; c < DD.size(); ++c) v += w2(c) * (DD[c].*m);
      out.*m = v;
    };
    for (auto m : {&OUparam::theta, &OUparam::groupOffset, &OUparam::extraVarAdd,
                   &OUparam::extraVarMult, &OUparam::extraVarPow, &OUparam::beta})
      mix(m);
    out.start = out.theta;
    if (w0 == 0.0) {
      out.drift.zeros(n, n);
      out.diffusion.zeros(n, n);
    }
    return out;
  }

  arma::vec pairWeights(const arma::vec& th, int i) const {  // i < 0: 1/2 th' M th
    arma::vec w(DD.size(), arma::fill::zeros);
    for (unsigned a = 0; a < P; ++a)
      for (unsigned b = 0; b < P; ++b) {
        if (i < 0) {
          w(pairIndex(a, b, P)) += 0.5 * th(a) * th(b);
        } else if (static_cast<int>(a) == i) {
          w(pairIndex(a, b, P)) += th(b);
        }
      }
    return w;
  }

  // X(th) = X0 + sum_i th_i X1[i] + 1/2 sum_ij th_i th_j X2[ij] (i < 0), or dX/dth_i.
  template <class M>
  M quadratic(const M& X0, const std::vector<M>& X1, const std::vector<M>& X2,
              const arma::vec& th, int i) const {
    M x = i < 0 ? X0 : X1[i];
    if (i < 0)
      for (unsigned k = 0; k < P; ++k) x += th(k) * X1[k];
    const arma::vec w = pairWeights(th, i);
    for (unsigned c = 0; c < X2.size(); ++c) x += w(c) * X2[c];
    return x;
  }
  arma::mat factor(const arma::vec& th) const { return quadratic(B0, B1, B2, th, -1); }
  arma::mat dFactor(const arma::vec& th, unsigned i) const {
    return quadratic(B0, B1, B2, th, static_cast<int>(i));
  }
  arma::vec mean(const arma::vec& th) const { return quadratic(mu0, mu1, mu2, th, -1); }
  arma::vec dMean(const arma::vec& th, unsigned i) const {
    return quadratic(mu0, mu1, mu2, th, static_cast<int>(i));
  }

  // A process at theta. derivs: 0 none, 1 first derivatives, 2 first and second.
  std::unique_ptr<Instance> build(const arma::vec& th, int derivs, bool perObsScore = false,
                                  bool smoother = true) const {
    std::unique_ptr<Instance> inst(new Instance);
    const arma::vec unit0(P, arma::fill::zeros);
    inst->param = combine(1.0, th, pairWeights(th, -1));
    if (derivs >= 1)
      for (unsigned i = 0; i < P; ++i)
        inst->dParams.push_back(combine(0.0, unit(P, i), pairWeights(th, i)));
    if (derivs >= 2)
      for (unsigned c = 0; c < DD.size(); ++c)
        inst->ddParams.push_back(
            combine(0.0, unit0, unit(DD.size(), c)));
    inst->proc.reset(
        new OUprocess(inst->param, inst->dParams, inst->ddParams, smoother, perObsScore));
    OUprocess& p = *inst->proc;
    p.reset(times.front());
    timesOf(p) = times;
    const unsigned nr = n + r();
    auto split = [&](const arma::vec& m, const arma::mat& S, arma::mat& sm, arma::mat& am,
                     arma::mat& sc, arma::mat& ac, arma::mat& asc) {
      sm = m.rows(0, n - 1);
      am = r() > 0 ? arma::mat(m.rows(n, nr - 1)) : arma::mat(0, 1);
      sc = S.submat(0, 0, n - 1, n - 1);
      ac = r() > 0 ? arma::mat(S.submat(n, n, nr - 1, nr - 1)) : arma::mat(0, 0);
      asc = r() > 0 ? arma::mat(S.submat(n, 0, nr - 1, n - 1)) : arma::mat(0, n);
    };
    const arma::mat B = factor(th);
    split(mean(th), B * B.t(), stateOf(p).value.m, stateOf(p).value.z, stateOf(p).value.P,
          stateOf(p).value.W, stateOf(p).value.C);
    for (unsigned i = 0; i < inst->dParams.size(); ++i) {
      const arma::mat dB = dFactor(th, i);
      split(dMean(th, i), dB * B.t() + B * dB.t(), stateOf(p).d[i].m, stateOf(p).d[i].z,
            stateOf(p).d[i].P, stateOf(p).d[i].W, stateOf(p).d[i].C);
    }
    for (unsigned i = 0; i < P && derivs >= 2; ++i)
      for (unsigned j = i; j < P; ++j) {
        const unsigned c = pairIndex(i, j, P);
        const arma::mat dBi = dFactor(th, i), dBj = dFactor(th, j);
        const arma::mat ddS = B2[c] * B.t() + dBi * dBj.t() + dBj * dBi.t() + B * B2[c].t();
        split(mu2[c], ddS, stateOf(p).dd[c].m, stateOf(p).dd[c].z, stateOf(p).dd[c].P,
              stateOf(p).dd[c].W, stateOf(p).dd[c].C);
      }
    return inst;
  }
};

inline arma::vec jointMean(const arma::mat& sm, const arma::mat& am) {
  return arma::join_cols(arma::vectorise(sm), arma::vectorise(am));
}
inline arma::mat jointCov(const arma::mat& sc, const arma::mat& ac, const arma::mat& asc) {
  return arma::join_cols(arma::join_rows(sc, asc.t()), arma::join_rows(asc, ac));
}

inline Outcome read(const OUprocess& p) {
  Outcome o;
  o.logLik = p.logLik();
  o.score = p.score();
  o.hessian = p.hessian();
  o.mean = jointMean(stateOf(p).value.m, stateOf(p).value.z);
  o.cov = jointCov(stateOf(p).value.P, stateOf(p).value.W, stateOf(p).value.C);
  for (std::size_t i = 0; i < stateOf(p).d.size(); ++i) {
    o.dMean.push_back(jointMean(stateOf(p).d[i].m, stateOf(p).d[i].z));
    o.dCov.push_back(jointCov(stateOf(p).d[i].P, stateOf(p).d[i].W, stateOf(p).d[i].C));
  }
  for (std::size_t c = 0; c < stateOf(p).dd.size(); ++c) {
    o.ddMean.push_back(jointMean(stateOf(p).dd[c].m, stateOf(p).dd[c].z));
    o.ddCov.push_back(jointCov(stateOf(p).dd[c].P, stateOf(p).dd[c].W, stateOf(p).dd[c].C));
  }
  return o;
}

// n = 2 with two per-series columns of theta, one column of group offsets, two covariates and
// extra-variance tables of three rows; all derivative members random.
inline Problem makeProblem(std::vector<double> times, unsigned P, unsigned seed,
                           bool indexByGroup = false) {
  arma::arma_rng::set_seed(seed);
  Problem pr;
  pr.n = 2;
  pr.P = P;
  pr.times = times;
  pr.indexByGroup = indexByGroup;
  OUparam& b = pr.base;
  b.theta = {{0.4, -0.3}, {1.1, 0.7}};
  b.start = b.theta;
  b.groupOffset = arma::mat{0.25, -0.5, 0.8}.t();
  b.drift = {{1.2, 0.3}, {-0.2, 0.8}};
  b.diffusion = {{0.9, 0.2}, {0.2, 0.5}};
  b.extraVarAdd = arma::mat{0.3, 0.45, 0.2}.t();
  b.extraVarMult = arma::mat{0.6, 0.35, 0.5}.t();
  b.extraVarPow = arma::mat{0.7, 1.3, 0.9}.t();
  b.beta = arma::mat{0.5, -0.25}.t();
  b.varCenter = arma::vec{1.5, 0.8, 2.0};
  b.hasExo = true;
  b.indexByGroup = indexByGroup;
  auto randomLike = [&](double scale) {
    OUparam d = b;
    for (auto m : {&OUparam::theta, &OUparam::groupOffset, &OUparam::extraVarAdd,
                   &OUparam::extraVarMult, &OUparam::extraVarPow, &OUparam::beta})
      d.*m = scale * arma::randn(arma::size(b.*m));
    d.start = d.theta;
    d.drift.zeros(2, 2);
    d.diffusion.zeros(2, 2);
    return d;
  };
  for (unsigned i = 0; i < P; ++i) pr.D.push_back(randomLike(0.3));
  for (unsigned c = 0; c < P * (P + 1) / 2; ++c) pr.DD.push_back(randomLike(0.2));
  const unsigned nr = pr.n + pr.r();
  pr.B0 = arma::randn(nr, nr) * 0.5 + arma::eye(nr, nr);
  for (unsigned i = 0; i < P; ++i) pr.B1.push_back(0.2 * arma::randn(nr, nr));
  for (unsigned c = 0; c < P * (P + 1) / 2; ++c) pr.B2.push_back(0.15 * arma::randn(nr, nr));
  pr.mu0 = 0.5 * arma::randn(nr);
  for (unsigned i = 0; i < P; ++i) pr.mu1.push_back(0.3 * arma::randn(nr));
  for (unsigned c = 0; c < P * (P + 1) / 2; ++c) pr.mu2.push_back(0.2 * arma::randn(nr));
  return pr;
}

inline seriesPoint observation(int series, int variable, int group, double start, double end,
                               double value, double w) {
  seriesPoint pt;
  pt.series = series;
  pt.variable = variable;
  pt.group = group;
  pt.startTime = start;
  pt.endTime = end;
  pt.value = value;
  pt.varianceInput = w;
  pt.minFutureStart = start;
  static const arma::rowvec covariates{0.6, -1.2};
  pt.exo = covariates;
  pt.type = pointKind::observation;
  return pt;
}

// |actual - expected| <= max(abs, rel |expected|) elementwise.
inline ::testing::AssertionResult closeTo(const arma::mat& actual, const arma::mat& expected,
                                          double rel, double abs, const std::string& what) {
  if (arma::size(actual) != arma::size(expected))
    return ::testing::AssertionFailure() << what << ": shape " << actual.n_rows << "x"
                                         << actual.n_cols << " vs " << expected.n_rows << "x"
                                         << expected.n_cols;
  for (arma::uword e = 0; e < actual.n_elem; ++e) {
    const double bound = std::max(abs, rel * std::fabs(expected(e)));
    if (!(std::fabs(actual(e) - expected(e)) <= bound))
      return ::testing::AssertionFailure() << what << ": element " << e << " is " << actual(e)
                                           << ", expected " << expected(e);
  }
  return ::testing::AssertionSuccess();
}

using Update = std::function<void(OUprocess&, const seriesPoint&)>;

inline Outcome run(const Problem& pr, const arma::vec& th, int derivs, const seriesPoint& pt,
                   const Update& update, bool corrupt = false) {
  std::unique_ptr<Instance> inst = pr.build(th, derivs);
  if (corrupt) inst->dParams[0].theta += 0.05;  // a deliberately wrong derivative record
  update(*inst->proc, pt);
  return read(*inst->proc);
}

// Score, Hessian and the first and second derivatives of the conditioned moments at theta = 0
// against central differences: of the log-likelihood increment, the score and the updated moments
// of processes with first derivatives only, and the log-likelihood increment's second difference.
inline ::testing::AssertionResult derivativesMatchDifferences(const Problem& pr,
                                                              const seriesPoint& pt,
                                                              const Update& update,
                                                              bool corrupt = false) {
  const double h = 1e-5, rel = kRelDiff, abs = kAbsDiff;
  const double h2 = 1e-4, rel2 = kRelDiff2, abs2 = kAbsDiff2;
  const unsigned P = pr.P;
  const arma::vec zero(P, arma::fill::zeros);
  const Outcome at = run(pr, zero, 2, pt, update, corrupt);
  const auto first = [&](const arma::vec& th) { return run(pr, th, 1, pt, update); };
  const auto logLik = [&](const arma::vec& th) { return run(pr, th, 0, pt, update).logLik; };
  for (unsigned i = 0; i < P; ++i) {
    const std::string tag = " wrt " + std::to_string(i);
    auto check = [&](const arma::mat& a, const arma::mat& fd, const std::string& what) {
      return closeTo(a, fd, rel, abs, what + tag);
    };
    const auto diff = [&](auto member) {
      return fdcheck::centralDifference([&](const arma::vec& th) { return member(first(th)); },
                                        zero, i, h);
    };
    ::testing::AssertionResult res = ::testing::AssertionSuccess();
    if (!(res = check(arma::mat{at.score(i, 0)},
                      arma::mat{diff([](const Outcome& o) { return o.logLik; })}, "score")))
      return res;
    if (!(res = check(at.dMean[i], diff([](const Outcome& o) { return o.mean; }), "mean")))
      return res;
    if (!(res = check(at.dCov[i], diff([](const Outcome& o) { return o.cov; }), "cov")))
      return res;
    if (!(res = check(at.hessian.row(i), diff([](const Outcome& o) { return o.score; }).t(),
                      "hessian")))
      return res;
    for (unsigned j = 0; j < P; ++j) {
      const unsigned c = pairIndex(i, j, P);
      const std::string pair = " and " + std::to_string(j);
      if (!(res = check(at.ddMean[c], diff([j](const Outcome& o) { return o.dMean[j]; }),
                        "dmean" + pair)))
        return res;
      if (!(res = check(at.ddCov[c], diff([j](const Outcome& o) { return o.dCov[j]; }),
                        "dcov" + pair)))
        return res;
      if (!(res = closeTo(arma::mat{at.hessian(i, j)},
                          arma::mat{fdcheck::secondDifference(logLik, zero, i, j, h2)}, rel2,
                          abs2, "second difference" + tag + pair)))
        return res;
    }
  }
  return ::testing::AssertionSuccess();
}

// Observation variance as the model defines it (a non-positive value adds nothing to S).
inline double observationVariance(const OUparam& p, const seriesPoint& pt) {
  if (pt.group < 0) return pt.varianceInput;
  const unsigned idx = p.indexByGroup ? pt.group : pt.variable;
  const double add = p.extraVarAdd(idx, 0);
  if (!(pt.varianceInput > 0)) return add;
  const double c = p.varCenter(idx);
  return add + p.extraVarMult(idx, 0) * c * std::pow(pt.varianceInput / c, p.extraVarPow(idx, 0));
}

// Value minus theta, group offset and covariate effect; per-series columns fall back to 0.
inline double adjustedValue(const OUparam& p, const seriesPoint& pt) {
  auto column = [&](const arma::mat& M) {
    return (pt.series >= 0 && static_cast<arma::uword>(pt.series) < M.n_cols) ? pt.series : 0;
  };
  double a = pt.value - p.theta(pt.variable, column(p.theta));
  if (pt.group >= 0) a -= p.groupOffset(pt.group, column(p.groupOffset));
  return a - arma::dot(pt.exo.row(), p.beta);
}

// The update at theta = 0 against the Gaussian conditioning of (state, averages) on the scalar
// H y + noise, H a row in joint coordinates.
inline void expectConditioning(const Problem& pr, const seriesPoint& pt, const arma::rowvec& H,
                               const Update& update, bool instantaneous) {
  const double rel = kRelExact, abs = kAbsExact;
  const arma::vec zero(pr.P, arma::fill::zeros);
  std::unique_ptr<Instance> inst = pr.build(zero, 0);
  update(*inst->proc, pt);
  const Outcome o = read(*inst->proc);
  const arma::vec m = pr.mean(zero);
  const arma::mat B = pr.factor(zero), V = B * B.t();
  const double R = observationVariance(pr.base, pt);
  const double S = arma::as_scalar(H * V * H.t()) + (R > 0 ? R : 0.0);
  const double v = adjustedValue(pr.base, pt) - arma::dot(H, m);
  const arma::vec VH = V * H.t();
  EXPECT_TRUE(closeTo(arma::mat{o.logLik},
                      arma::mat{-0.5 * (std::log(2 * arma::datum::pi * S) + v * v / S)}, rel, abs,
                      "log-likelihood"));
  EXPECT_TRUE(closeTo(o.mean, m + VH * v / S, rel, abs, "mean"));
  EXPECT_TRUE(closeTo(o.cov, V - VH * VH.t() / S, rel, abs, "cov"));
  const modifiedBrysonFrazier& sm = inst->proc->smoother();
  ASSERT_EQ(sm.mObservations.size(), 1u);
  ASSERT_EQ(sm.mEntries.size(), 1u);
  EXPECT_EQ(sm.mEntries.back(), logEntry::observation);
  const observationInfo& info = sm.mObservations.back();
  const unsigned n = pr.n, nr = pr.n + pr.r();
  EXPECT_EQ(info.instantaneous, instantaneous);
  EXPECT_TRUE(closeTo(arma::mat{info.innovation}, arma::mat{v}, rel, abs, "innovation"));
  EXPECT_TRUE(closeTo(arma::mat{info.innovationVar}, arma::mat{S}, rel, abs, "S"));
  // Gain and cross-covariance: the observed block and the passive block of V H' / S.
  const arma::vec obsPart = instantaneous ? arma::vec(VH.rows(0, n - 1))
                                          : (pr.r() ? arma::vec(VH.rows(n, nr - 1)) : arma::vec());
  const arma::vec passive = instantaneous
                                ? (pr.r() ? arma::vec(VH.rows(n, nr - 1)) : arma::vec())
                                : arma::vec(VH.rows(0, n - 1));
  EXPECT_TRUE(closeTo(info.gainT, obsPart.t() / S, rel, abs, "gain"));
  EXPECT_TRUE(closeTo(info.scaledCross, passive.t() / S, rel, abs, "scaled cross"));
  const arma::rowvec sel = instantaneous ? arma::rowvec(H.cols(0, n - 1))
                                         : arma::rowvec(H.cols(n, nr - 1));
  EXPECT_TRUE(closeTo(info.selectorT, sel.t(), rel, abs, "selector"));
}

}  // namespace obsproblem

#endif
