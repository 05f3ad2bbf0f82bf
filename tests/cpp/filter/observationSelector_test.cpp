// Every kind of selector against its row h over the joint space (z, x): the mean h mu, the
// crosses Sigma h' and the variance h Sigma h' of random moments, formed densely.
#include <gtest/gtest.h>

#include "moments/Moments.h"
#include "moments/observationSelector.h"

namespace {

const double kTol = 1e-13;  // the same sums in another order

Moments randomMoments(arma::uword r, arma::uword n) {
  const arma::mat F = arma::randn(r + n, r + n);
  const arma::mat S = F * F.t();
  Moments M;
  M.z = arma::randn(r, 1);
  M.m = arma::randn(n, 1);
  M.W = S.submat(0, 0, r - 1, r - 1);
  M.C = S.submat(0, r, r - 1, r + n - 1);
  M.P = S.submat(r, r, r + n - 1, r + n - 1);
  return M;
}

}  // namespace

TEST(observationSelector, EveryKindIsItsRowOverTheJointSpace) {
  arma::arma_rng::set_seed(7);
  const arma::uword r = 5, n = 2;
  const Moments M = randomMoments(r, n);
  const arma::vec mu = arma::join_cols(M.z, M.m);
  const arma::mat Sigma = arma::join_cols(arma::join_rows(M.W, M.C), arma::join_rows(M.C.t(), M.P));
  const arma::rowvec hz = arma::randn<arma::rowvec>(r), hx = arma::randn<arma::rowvec>(n);
  arma::rowvec level(r, arma::fill::zeros), unit(n, arma::fill::zeros);
  level(1) = 1.0;  // the level of component 1 at the head of z
  unit(1) = 1.0;
  const observationSelector cases[] = {
      observationSelector::state(1), observationSelector::average(hz),
      observationSelector::weighted(hx), observationSelector::joint(level, unit),
      observationSelector::joint(hz, hx)};
  for (const observationSelector& sel : cases) {
    const arma::rowvec g = sel.joint(r, n);
    const arma::vec u = Sigma * g.t();
    EXPECT_NEAR(sel.mean(M), arma::dot(g, mu), kTol);
    const arma::vec uz = sel.crossZ(M), ux = sel.crossX(M);
    EXPECT_LE(arma::abs(uz - u.head(r)).max(), kTol);
    EXPECT_LE(arma::abs(ux - u.tail(n)).max(), kTol);
    EXPECT_NEAR(sel.variance(M, uz), arma::dot(g, u), kTol);
    EXPECT_NEAR(sel.dot(uz, ux), arma::dot(g, u), kTol);
  }
  EXPECT_TRUE(observationSelector::joint(level, unit).isJoint());
  EXPECT_FALSE(observationSelector::average(hz).isJoint());
  EXPECT_FALSE(observationSelector::weighted(hx).isJoint());
}
