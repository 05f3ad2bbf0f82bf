// The whole forward pass of one series, driven as the likelihood evaluation drives it, against an
// exact joint-Gaussian computation of the same model (support/BruteForce.h): log-likelihood,
// smoothed moments at the output times, and the score and Hessian against Richardson-extrapolated
// differences of the exact log-likelihood.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "BruteForce.h"
#include "FiniteDifference.h"
#include "filter/OUprocess.h"

namespace {

const double kRelLogLik = 1e-9, kRelMoments = 1e-8, kAbsMoments = 1e-10;
const double kRelDeriv = 1e-5, kAbsDeriv = 1e-6;  // against extrapolated differences
const double kRelSame = 1e-12;   // one quantity along two paths of the filter
const double kAbsClosed = 1e-13;  // the reference against closed forms

struct Obs {
  int variable, group;
  double start, end, value, w, exo;
};

// n = 2; instantaneous and interval-average observations, with and without groups, starts that
// fall on other points' times and starts that need markers, several kinds of variance.
const std::vector<Obs> kObs = {
    {0, -1, 0.3, 0.3, 0.42, 0.04, 0.5},   // state, variance input
    {1, 0, 0.3, 1.1, -0.35, 1.5, -0.2},   // average from a kept time, scaled extra variance
    {1, 1, 1.1, 1.1, 0.10, -1.0, 1.0},    // state, additive extra variance only
    {0, 1, 0.7, 2.0, 0.80, 0.5, 0.3},     // average from a marker, scaled
    {0, 0, 2.0, 2.0, 0.65, 2.0, -0.6},    // state
    {1, -1, 1.5, 2.6, -0.20, 0.1, 0.0},   // average from a marker, overlapping the previous one
    {1, -1, 3.2, 3.2, -0.05, 0.02, 0.8},  // state
    {0, 1, 2.6, 3.2, 0.30, 0.0, -0.4},    // average between two observation times, additive
};
const std::vector<double> kOutputTimes = {0.9, 2.0, 3.5};
const unsigned kP = 6;  // theta_0, offset_1, A_01, L_11, pow_0, beta

struct PassSetup {
  bool hasStart;
  arma::vec start;
};

arma::mat lowerFactor(const arma::vec& th) { return arma::mat{{0.7, 0.0}, {0.15, 0.5 + th(3)}}; }

OUparam makeParam(const PassSetup& s, const arma::vec& th) {
  OUparam p;
  p.theta = arma::vec{0.5 + th(0), -0.2};
  p.groupOffset = arma::vec{0.3, -0.4 + th(1)};
  p.drift = arma::mat{{0.9, 0.25 + th(2)}, {-0.15, 0.6}};
  const arma::mat L = lowerFactor(th);
  p.diffusion = L * L.t();
  p.extraVarAdd = arma::vec{0.05, 0.08};
  p.extraVarMult = arma::vec{0.2, 0.1};
  p.extraVarPow = arma::vec{1.0 + th(4), 0.5};
  p.beta = arma::vec{0.7 + th(5)};
  p.varCenter = arma::vec{1.0, 2.0};
  p.hasExo = true;
  p.indexByGroup = false;
  p.hasStart = s.hasStart;
  p.start = p.theta;
  if (s.hasStart) p.start = s.start;
  return p;
}

// Exact first and second derivative records of makeParam at th.
void derivativeRecords(const PassSetup& s, const arma::vec& th, std::vector<OUparam>& d,
                       std::vector<OUparam>& dd) {
  const OUparam base = makeParam(s, th);
  OUparam zero = base;
  for (auto m : {&OUparam::theta, &OUparam::groupOffset, &OUparam::drift, &OUparam::diffusion,
                 &OUparam::extraVarAdd, &OUparam::extraVarMult, &OUparam::extraVarPow,
                 &OUparam::beta, &OUparam::start})
    (zero.*m).zeros();
  d.assign(kP, zero);
  d[0].theta(0) = 1;
  if (!s.hasStart) d[0].start(0) = 1;  // the start is the mean then
  d[1].groupOffset(1) = 1;
  d[2].drift(0, 1) = 1;
  const arma::mat L = lowerFactor(th);
  arma::mat dL(2, 2, arma::fill::zeros);
  dL(1, 1) = 1;
  d[3].diffusion = dL * L.t() + L * dL.t();
  d[4].extraVarPow(0) = 1;
  d[5].beta(0) = 1;
  dd.assign(kP * (kP + 1) / 2, zero);
  const unsigned i = 3, c33 = i * kP - i * (i - 1) / 2;  // pair (3, 3), i outer, j inner
  dd[c33].diffusion = 2 * dL * dL.t();
}

double observationVariance(const OUparam& p, const Obs& o) {
  if (o.group < 0) return o.w;
  const unsigned i = o.variable;
  if (!(o.w > 0)) return p.extraVarAdd(i);
  const double c = p.varCenter(i);
  return p.extraVarAdd(i) + p.extraVarMult(i) * c * std::pow(o.w / c, p.extraVarPow(i));
}

// The exact log-likelihood and smoothed moments.
bruteforce::Result exact(const PassSetup& s, const arma::vec& th,
                         const std::vector<double>& outputTimes = kOutputTimes) {
  const OUparam p = makeParam(s, th);
  bruteforce::Model model;
  model.A = p.drift;
  model.Sigma = p.diffusion;
  model.hasStart = s.hasStart;
  model.startDeviation = arma::zeros(2);
  if (s.hasStart) model.startDeviation = s.start - p.theta;
  model.t0 = 1e300;
  std::vector<bruteforce::Observation> obs;
  for (const Obs& o : kObs) {
    model.t0 = std::min(model.t0, o.start);
    double mu = p.theta(o.variable) + o.exo * p.beta(0);
    if (o.group >= 0) mu += p.groupOffset(o.group);
    const double R = observationVariance(p, o);
    obs.push_back({static_cast<unsigned>(o.variable), o.start, o.end, o.value - mu, R > 0 ? R : 0});
  }
  return bruteforce::evaluate(model, obs, outputTimes);
}

// The sorted points of the series, with interval-start markers and output times.
std::vector<seriesPoint> points(const std::vector<double>& outputTimes) {
  std::vector<seriesPoint> pts;
  std::set<double> starts;
  for (const Obs& o : kObs) {
    seriesPoint pt;
    pt.variable = o.variable;
    pt.group = o.group;
    pt.startTime = o.start;
    pt.endTime = o.end;
    pt.value = o.value;
    pt.varianceInput = o.w;
    pt.exo = covariateRow(&o.exo, 1);  // kObs outlives the points
    pt.type = pointKind::observation;
    pts.push_back(pt);
    starts.insert(o.start);
  }
  const auto marker = [&pts](double t, pointKind kind) {
    seriesPoint pt;
    pt.startTime = pt.endTime = t;
    pt.varianceInput = arma::datum::inf;
    pt.exo = covariateRow();
    pt.type = kind;
    pts.push_back(pt);
  };
  for (double t : outputTimes) marker(t, pointKind::output);
  for (const seriesPoint& pt : pts) starts.erase(pt.endTime);
  for (double t : starts) marker(t, pointKind::intervalStart);
  std::sort(pts.begin(), pts.end());
  double m = arma::datum::inf;
  for (std::size_t k = pts.size(); k-- > 0;) {
    m = std::min(m, pts[k].startTime);
    pts[k].minFutureStart = m;
  }
  return pts;
}

// One pass over the series as the likelihood evaluation makes it.
struct Pass {
  OUparam param;
  std::vector<OUparam> d, dd;
  std::unique_ptr<OUprocess> proc;
  std::vector<double> times;
  arma::cube means, variances;
};

std::unique_ptr<Pass> runPass(const PassSetup& s, bool derivatives, bool perObs = false,
                              const std::vector<double>& outputTimes = kOutputTimes) {
  std::unique_ptr<Pass> pass(new Pass);
  const arma::vec zero(kP, arma::fill::zeros);
  pass->param = makeParam(s, zero);
  if (derivatives) derivativeRecords(s, zero, pass->d, pass->dd);
  pass->proc.reset(new OUprocess(pass->param, pass->d, pass->dd, true, perObs));
  OUprocess& p = *pass->proc;
  const std::vector<seriesPoint> pts = points(outputTimes);
  double current = pts.front().minFutureStart;
  p.reset(current);
  for (const seriesPoint& pt : pts) {
    p.removeTime(pt.minFutureStart, false);
    if (pt.endTime > current) {
      p.addTime(pt.endTime);
      current = pt.endTime;
    }
    p.removeTime(pt.minFutureStart, true);
    if (pt.type == pointKind::observation && pt.startTime >= pt.endTime) {
      p.addInstantaneousObservation(pt);
    } else if (pt.type == pointKind::observation && pt.startTime < pt.endTime) {
      p.addNoninstantaneousObservation(pt);
    } else if (pt.type == pointKind::output) {
      p.recordOutput();
    }
  }
  if (!derivatives) p.smoother().smoothBackward(pass->times, pass->means, pass->variances);
  return pass;
}

const PassSetup kSetups[] = {{false, arma::vec()}, {true, arma::vec{1.0, -0.6}}};

double rel(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

}  // namespace

TEST(forwardPass, LogLikelihoodIsTheExactGaussianDensity) {
  for (const PassSetup& s : kSetups) {
    SCOPED_TRACE(s.hasStart ? "fixed start" : "stationary start");
    const std::unique_ptr<Pass> pass = runPass(s, false);
    const bruteforce::Result ref = exact(s, arma::vec(kP, arma::fill::zeros));
    EXPECT_LE(rel(pass->proc->logLik(), ref.logLik), kRelLogLik)
        << pass->proc->logLik() << " vs " << ref.logLik;
  }
}

TEST(forwardPass, SmoothedMomentsAreTheExactConditionalMoments) {
  for (const PassSetup& s : kSetups) {
    SCOPED_TRACE(s.hasStart ? "fixed start" : "stationary start");
    const std::unique_ptr<Pass> pass = runPass(s, false);
    const bruteforce::Result ref = exact(s, arma::vec(kP, arma::fill::zeros));
    ASSERT_EQ(pass->times, kOutputTimes);
    ASSERT_EQ(pass->means.n_slices, kOutputTimes.size());
    for (std::size_t k = 0; k < kOutputTimes.size(); ++k) {
      const arma::vec mean = pass->means.slice(k), sd = arma::sqrt(pass->variances.slice(k).diag());
      const arma::vec refSd = arma::sqrt(ref.smoothedCov[k].diag());
      for (unsigned i = 0; i < 2; ++i) {
        EXPECT_NEAR(mean(i), ref.smoothedMean[k](i),
                    std::max(kAbsMoments, kRelMoments * std::fabs(ref.smoothedMean[k](i))))
            << "time " << kOutputTimes[k] << " component " << i;
        EXPECT_NEAR(sd(i), refSd(i), std::max(kAbsMoments, kRelMoments * refSd(i)))
            << "time " << kOutputTimes[k] << " component " << i;
      }
      EXPECT_NEAR(pass->variances.slice(k)(0, 1), ref.smoothedCov[k](0, 1),
                  std::max(kAbsMoments, kRelMoments * std::fabs(ref.smoothedCov[k](0, 1))));
    }
  }
}

// When the last output time lies inside an averaging interval, the log goes on past the last
// record with a time step and the observation of that average; the smoother must start there.
TEST(forwardPass, LastOutputTimeInsideAnAverage) {
  const std::vector<double> outputs = {0.9, 2.9};
  for (const PassSetup& s : kSetups) {
    SCOPED_TRACE(s.hasStart ? "fixed start" : "stationary start");
    const std::unique_ptr<Pass> pass = runPass(s, false, false, outputs);
    const bruteforce::Result ref = exact(s, arma::vec(kP, arma::fill::zeros), outputs);
    ASSERT_EQ(pass->times, outputs);
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      for (unsigned i = 0; i < 2; ++i) {
        EXPECT_NEAR(pass->means.slice(k)(i), ref.smoothedMean[k](i),
                    std::max(kAbsMoments, kRelMoments * std::fabs(ref.smoothedMean[k](i))));
        EXPECT_NEAR(pass->variances.slice(k)(i, i), ref.smoothedCov[k](i, i),
                    std::max(kAbsMoments, kRelMoments * ref.smoothedCov[k](i, i)));
      }
    }
  }
}

// Richardson-extrapolated central differences of the exact log-likelihood.
TEST(forwardPass, ScoreAndHessianMatchTheExactLogLikelihood) {
  for (const PassSetup& s : kSetups) {
    SCOPED_TRACE(s.hasStart ? "fixed start" : "stationary start");
    const std::unique_ptr<Pass> pass = runPass(s, true);
    const std::unique_ptr<Pass> plain = runPass(s, false);
    EXPECT_LE(rel(pass->proc->logLik(), plain->proc->logLik()), kRelSame);
    auto f = [&](const arma::vec& th) { return exact(s, th).logLik; };
    const arma::vec zero(kP, arma::fill::zeros);
    for (unsigned i = 0; i < kP; ++i) {
      auto d1 = [&](double h) { return fdcheck::centralDifference(f, zero, i, h); };
      const double score = (4 * d1(0.005) - d1(0.01)) / 3;
      EXPECT_NEAR(pass->proc->score()(i, 0), score,
                  std::max(kAbsDeriv, kRelDeriv * std::fabs(score)))
          << "score " << i;
      for (unsigned j = i; j < kP; ++j) {
        auto d2 = [&](double h) { return fdcheck::secondDifference(f, zero, i, j, h); };
        const double hess = (4 * d2(0.01) - d2(0.02)) / 3;
        EXPECT_NEAR(pass->proc->hessian()(i, j), hess,
                    std::max(kAbsDeriv, kRelDeriv * std::fabs(hess)))
            << "hessian " << i << "," << j;
        EXPECT_EQ(pass->proc->hessian()(i, j), pass->proc->hessian()(j, i));
      }
    }
  }
}

TEST(forwardPass, PerObservationScoresSumToTheScore) {
  const std::unique_ptr<Pass> perObs = runPass(kSetups[0], true, true);
  const std::unique_ptr<Pass> sum = runPass(kSetups[0], true, false);
  ASSERT_EQ(perObs->proc->score().n_cols, kObs.size());
  const arma::vec total = arma::sum(perObs->proc->score(), 1);
  for (unsigned i = 0; i < kP; ++i)
    EXPECT_NEAR(total(i), sum->proc->score()(i, 0), kRelSame * (1 + std::fabs(total(i))));
}

// The reference itself, n = 1 (a, s): stationary variance s/(2a); the average of the stationary
// process over a length T has variance (2v/(aT)) (1 - (1 - e^{-aT})/(aT)), v = s/(2a); from a fixed
// start x0 the state at t has mean x0 e^{-at} and variance v (1 - e^{-2at}).
TEST(forwardPass, ReferenceMatchesClosedForms) {
  const double a = 0.7, s = 1.3, T = 1.6, v = s / (2 * a), y = 0.4, x0 = 1.2, t = 0.9;
  auto logNormal = [](double x, double var) {
    return -0.5 * (std::log(2 * arma::datum::pi * var) + x * x / var);
  };
  bruteforce::Model model;
  model.A = arma::mat{a};
  model.Sigma = arma::mat{s};
  struct Case {
    const char* what;
    bool hasStart;
    bruteforce::Observation obs;
    double expected;
  } cases[] = {
      {"state, stationary", false, {0, 2.0, 2.0, y, 0.1}, logNormal(y, v + 0.1)},
      {"average, stationary", false, {0, 0.5, 0.5 + T, y, 0.0},
       logNormal(y, 2 * v / (a * T) * (1 - (1 - std::exp(-a * T)) / (a * T)))},
      {"state, fixed start", true, {0, t, t, y, 0.0},
       logNormal(y - x0 * std::exp(-a * t), v * (1 - std::exp(-2 * a * t)))},
  };
  for (const Case& c : cases) {
    model.hasStart = c.hasStart;
    model.startDeviation = arma::vec{x0};
    model.t0 = 0.0;
    const bruteforce::Result r = bruteforce::evaluate(model, {c.obs}, {});
    EXPECT_NEAR(r.logLik, c.expected, kAbsClosed) << c.what;
  }
}
