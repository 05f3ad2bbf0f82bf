#include <gtest/gtest.h>

#include "logs/modifiedBrysonFrazier.h"

// Logs are written by hand from explicit Gaussian moments, so each smoothed slice can be compared
// with the conditional moments of a joint Gaussian formed directly in the test.
namespace {

const double kRel = 1e-12, kAbs = 1e-13;

::testing::AssertionResult near(const arma::mat& a, const arma::mat& e, const char* what) {
  if (arma::size(a) != arma::size(e))
    return ::testing::AssertionFailure() << what << ": shape mismatch";
  for (arma::uword i = 0; i < a.n_elem; ++i)
    if (!(std::fabs(a(i) - e(i)) <= std::max(kAbs, kRel * std::fabs(e(i)))))
      return ::testing::AssertionFailure() << what << "[" << i << "] = " << a(i) << " vs " << e(i);
  return ::testing::AssertionSuccess();
}

arma::mat spd(arma::uword d) {
  const arma::mat B = arma::randn(d, d);
  return B * B.t() + 0.5 * arma::eye(d, d);
}

// Record of the joint Gaussian of (x (n), z (r)) with mean mu and covariance V.
recordInfo record(double t, unsigned n, const arma::vec& mu, const arma::mat& V) {
  const arma::uword r = mu.n_elem - n;
  recordInfo rec;
  rec.time = t;
  rec.stateMean = mu.head(n);
  rec.stateCov = V.submat(0, 0, n - 1, n - 1);
  rec.avgMean = r ? arma::mat(mu.tail(r)) : arma::mat(0, 1);
  rec.avgCov = r ? arma::mat(V.submat(n, n, n + r - 1, n + r - 1)) : arma::mat(0, 0);
  rec.avgStateCov = r ? arma::mat(V.submat(n, 0, n + r - 1, n - 1)) : arma::mat(0, n);
  return rec;
}

// Conditions (mu, V) on y = H (x, z) + e, Var(e) = R, logging the entry as the filter would.
void observe(modifiedBrysonFrazier& s, unsigned n, arma::vec& mu, arma::mat& V,
             const arma::rowvec& H, double y, double R, bool instantaneous) {
  const arma::uword N = mu.n_elem;
  const double S = arma::as_scalar(H * V * H.t()) + R, v = y - arma::dot(H, mu);
  const arma::vec VH = V * H.t();
  if (instantaneous) {
    const arma::rowvec h = H.head(n);
    s.addObservation(true, (N > n ? arma::mat(VH.tail(N - n).t()) : arma::mat(1, 0)),
                     VH.head(n) / S, h, v, S);
  } else {
    s.addObservation(false, VH.head(n).t(), VH.tail(N - n) / S, H.tail(N - n), v, S);
  }
  mu += VH * v / S;
  V -= VH * VH.t() / S;
}

}  // namespace

TEST(modifiedBrysonFrazier, RecordsOnlyGiveTheFilteredMoments) {
  arma::arma_rng::set_seed(41);
  modifiedBrysonFrazier s;
  std::vector<recordInfo> recs;
  for (int k = 0; k < 3; ++k) {
    recs.push_back(record(0.5 * k, 2, arma::randn(6), spd(6)));
    s.mRecords.push_back(recs.back());
    s.mEntries.push_back(logEntry::record);
  }
  std::vector<double> times = {9, 9, 9, 9, 9};
  arma::cube means, vars;
  s.smoothBackward(times, means, vars);
  ASSERT_EQ(times.size(), 3u);
  ASSERT_EQ(arma::size(means), arma::size(2, 1, 3));
  ASSERT_EQ(arma::size(vars), arma::size(2, 2, 3));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(times[k], 0.5 * k);
    EXPECT_TRUE(near(means.slice(k), recs[k].stateMean, "mean"));
    EXPECT_TRUE(near(vars.slice(k), recs[k].stateCov, "cov"));
  }
  EXPECT_TRUE(s.mRecords.empty() && s.mEntries.empty());
}

// A record followed by one observation at the same time holds the conditioned moments:
// m + P h' v / S and P - P h' h P / S for the state, and likewise through the cross-covariance
// for an interval average.
TEST(modifiedBrysonFrazier, RecordThenObservationAtTheSameTime) {
  arma::arma_rng::set_seed(42);
  const unsigned n = 2;
  for (bool instantaneous : {true, false}) {
    for (unsigned r : {0u, 4u}) {
      if (!instantaneous && r == 0) continue;
      SCOPED_TRACE(std::string(instantaneous ? "state" : "average") + " r=" + std::to_string(r));
      arma::vec mu = arma::randn(n + r);
      arma::mat V = spd(n + r);
      const arma::vec mu0 = mu;
      const arma::mat V0 = V;
      modifiedBrysonFrazier s;
      s.mRecords.push_back(record(1.0, n, mu, V));
      s.mEntries.push_back(logEntry::record);
      arma::rowvec H(n + r, arma::fill::zeros);
      if (instantaneous) {
        H(1) = 1;
      } else {
        H(n + 1) = 0.25;
        H(n + 3) = 0.75;
      }
      observe(s, n, mu, V, H, 0.7, 0.3, instantaneous);
      std::vector<double> times;
      arma::cube means, vars;
      s.smoothBackward(times, means, vars);
      const arma::mat P = V0.submat(0, 0, n - 1, n - 1);
      const arma::vec cross = V0.rows(0, n - 1) * H.t();  // Cov(x, y)
      const double S = arma::as_scalar(H * V0 * H.t()) + 0.3, v = 0.7 - arma::dot(H, mu0);
      EXPECT_TRUE(near(means.slice(0), mu0.head(n) + cross * v / S, "mean"));
      EXPECT_TRUE(near(vars.slice(0), P - cross * cross.t() / S, "cov"));
      if (instantaneous) {  // the closed form m + P h' v/S, P - P h' h P / S
        EXPECT_TRUE(near(means.slice(0), mu0.head(n) + P.col(1) * v / S, "m + P h' v/S"));
        EXPECT_TRUE(near(vars.slice(0), P - P.col(1) * P.row(1) / S, "P - P h'h P/S"));
      }
    }
  }
}

// A time step, then observations of the new state and of the new interval average, then the
// removal of that average and a final record: the record before the step must hold the moments
// of the old state given both observations, formed here from the joint Gaussian of
// (x0, x1, z1) with x1 = E x0 + w, z1 = G x0 + u.
TEST(modifiedBrysonFrazier, TimeStepObservationsAndRemoval) {
  arma::arma_rng::set_seed(43);
  const unsigned n = 2;
  const arma::mat E = {{0.7, 0.1}, {-0.2, 0.6}}, G = {{0.85, 0.05}, {-0.1, 0.8}};
  const arma::mat noise = spd(2 * n) * 0.2;  // Var(w, u)
  const arma::vec m0 = arma::randn(n);
  const arma::mat P0 = spd(n);
  // Joint of (x0, x1, z1) = L (x0, w, u).
  arma::mat L(3 * n, 3 * n, arma::fill::zeros);
  L.submat(0, 0, n - 1, n - 1) = arma::eye(n, n);
  L.submat(n, 0, 2 * n - 1, n - 1) = E;
  L.submat(n, n, 2 * n - 1, 2 * n - 1) = arma::eye(n, n);
  L.submat(2 * n, 0, 3 * n - 1, n - 1) = G;
  L.submat(2 * n, 2 * n, 3 * n - 1, 3 * n - 1) = arma::eye(n, n);
  arma::mat src(3 * n, 3 * n, arma::fill::zeros);
  src.submat(0, 0, n - 1, n - 1) = P0;
  src.submat(n, n, 3 * n - 1, 3 * n - 1) = noise;
  const arma::mat J = L * src * L.t();
  const arma::vec jm = L * arma::join_cols(m0, arma::zeros(2 * n));
  const arma::rowvec H1 = {0, 0, 1, 0, 0, 0}, H2 = {0, 0, 0, 0, 0.4, 0.6};
  const arma::mat Hy = arma::join_cols(H1, H2);
  const arma::vec y = {0.9, -0.5}, R = {0.2, 0.1};
  const arma::mat Syy = Hy * J * Hy.t() + arma::diagmat(R);
  const arma::mat Cxy = J.rows(0, n - 1) * Hy.t();
  const arma::vec smMean = m0 + Cxy * arma::solve(Syy, y - Hy * jm);
  const arma::mat smCov = P0 - Cxy * arma::solve(Syy, Cxy.t());

  modifiedBrysonFrazier s;
  s.mRecords.push_back(record(0.0, n, m0, P0));
  s.mEntries.push_back(logEntry::record);
  // Filter moments of (x1, z1) after the step.
  arma::vec mu = jm.tail(2 * n);
  arma::mat V = J.submat(n, n, 3 * n - 1, 3 * n - 1);
  s.mTransforms.push_back({G, E});
  s.mEntries.push_back(logEntry::step);
  observe(s, n, mu, V, H1.tail(2 * n), y(0), R(0), true);
  observe(s, n, mu, V, H2.tail(2 * n), y(1), R(1), false);
  s.mRemovedRows.push_back(n);
  s.mEntries.push_back(logEntry::removal);
  s.mRecords.push_back(record(1.0, n, mu.head(n), V.submat(0, 0, n - 1, n - 1)));
  s.mEntries.push_back(logEntry::record);
  std::vector<double> times;
  arma::cube means, vars;
  s.smoothBackward(times, means, vars);
  ASSERT_EQ(times, (std::vector<double>{0.0, 1.0}));
  EXPECT_TRUE(near(means.slice(0), smMean, "smoothed mean before the step"));
  EXPECT_TRUE(near(vars.slice(0), smCov, "smoothed cov before the step"));
  EXPECT_TRUE(near(means.slice(1), mu.head(n), "last record is filtered"));
  EXPECT_TRUE(near(vars.slice(1), V.submat(0, 0, n - 1, n - 1), "last record cov"));
  EXPECT_TRUE(s.mObservations.empty() && s.mTransforms.empty() && s.mRemovedRows.empty());
}

// An observation logged with a non-positive innovation variance carries no information.
TEST(modifiedBrysonFrazier, SkipsObservationWithoutVariance) {
  arma::arma_rng::set_seed(44);
  const recordInfo rec = record(2.0, 2, arma::randn(2), spd(2));
  for (double S : {0.0, -1.0, arma::datum::nan}) {
    modifiedBrysonFrazier s;
    s.mRecords.push_back(rec);
    s.mEntries.push_back(logEntry::record);
    s.addObservation(true, arma::mat(1, 0), arma::mat{1.0, 2.0}.t(), arma::mat{1.0, 0.0}, 3.0, S);
    std::vector<double> times;
    arma::cube means, vars;
    s.smoothBackward(times, means, vars);
    EXPECT_TRUE(near(means.slice(0), rec.stateMean, "mean"));
    EXPECT_TRUE(near(vars.slice(0), rec.stateCov, "cov"));
  }
}

TEST(modifiedBrysonFrazier, AddObservationStoresScaledRows) {
  modifiedBrysonFrazier s;
  s.addObservation(false, arma::mat{{2.0, 4.0}}, arma::mat{1.0, 3.0, 5.0}.t(),
                   arma::mat{{0.5, 0.25, 0.25}}, 1.5, 2.0);
  ASSERT_EQ(s.mObservations.size(), 1u);
  ASSERT_EQ(s.mEntries, (std::vector<logEntry>{logEntry::observation}));
  const observationInfo& o = s.mObservations[0];
  EXPECT_FALSE(o.instantaneous);
  EXPECT_TRUE(near(o.scaledCross, arma::mat{{1.0, 2.0}}, "cross / S"));
  EXPECT_TRUE(near(o.gainT, arma::mat{{1.0, 3.0, 5.0}}, "gain'"));
  EXPECT_TRUE(near(o.selectorT, arma::mat{0.5, 0.25, 0.25}.t(), "selector'"));
  EXPECT_EQ(o.innovation, 1.5);
  EXPECT_EQ(o.innovationVar, 2.0);
}

TEST(modifiedBrysonFrazier, EmptyLogLeavesOutputs) {
  modifiedBrysonFrazier s;
  std::vector<double> times = {4, 5};
  arma::cube means(1, 1, 2, arma::fill::ones), vars(1, 1, 1, arma::fill::zeros);
  s.smoothBackward(times, means, vars);
  EXPECT_EQ(times, (std::vector<double>{4, 5}));
  EXPECT_EQ(arma::size(means), arma::size(1, 1, 2));
  EXPECT_EQ(arma::size(vars), arma::size(1, 1, 1));
}

TEST(modifiedBrysonFrazier, ClearEmptiesEveryLog) {
  modifiedBrysonFrazier s;
  s.mObservations.push_back({true, arma::mat(), arma::mat(), arma::mat(), 0, 1});
  s.mTransforms.push_back({arma::eye(1, 1), arma::eye(1, 1)});
  s.mRecords.push_back(recordInfo());
  s.mRemovedRows.push_back(2);
  s.mEntries.push_back(logEntry::step);
  s.clear();
  EXPECT_TRUE(s.mObservations.empty() && s.mTransforms.empty() && s.mRecords.empty() &&
              s.mRemovedRows.empty() && s.mEntries.empty());
}

// A time step logged after the last record grows z beyond the record's rows; the adjoints start
// at the size z had at the end of the log, and a step with no later information leaves the
// record's own moments.
TEST(modifiedBrysonFrazier, EntriesAfterTheLastRecordSizeTheAdjoints) {
  modifiedBrysonFrazier s;
  s.mRecords.push_back(record(0.0, 2, arma::zeros(2), arma::eye(2, 2)));
  s.mEntries.push_back(logEntry::record);
  s.mTransforms.push_back({arma::eye(2, 2), arma::eye(2, 2)});
  s.mEntries.push_back(logEntry::step);
  std::vector<double> times;
  arma::cube means, vars;
  s.smoothBackward(times, means, vars);
  ASSERT_EQ(means.n_slices, 1u);
  EXPECT_TRUE(arma::approx_equal(vars.slice(0), arma::mat(arma::eye(2, 2)), "absdiff", 0.0));
}
