// The derivatives of a step's average moments (Vavg, Cz and the moments they feed) as solves in
// the eigen basis of the drift against the Kronecker-sum route they replace.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OUfamily.h"
#include "RandomDrifts.h"
#include "filter/OUprocess.h"
#include "filterTestAccess.h"

namespace {

using oufamily::closeTo;

// Three parameters: p0 moves a drift entry and the diffusion, p1 another drift entry (and the
// pair (0, 1) moves the drift itself), p2 the diffusion alone.
struct Records {
  OUparam value;
  std::vector<OUparam> d, dd;
};

Records records(const arma::mat& A, const arma::mat& Sigma) {
  const arma::uword n = A.n_rows;
  const arma::mat Z(n, n, arma::fill::zeros);
  const auto record = [&](const arma::mat& drift, const arma::mat& diffusion) {
    OUparam r;
    r.hasStart = true;
    r.drift = drift;
    r.diffusion = diffusion;
    r.start = arma::zeros(n, 1);
    r.theta = arma::zeros(n, 1);
    return r;
  };
  Records r;
  r.value = record(A, Sigma);
  r.value.start.fill(0.3);
  arma::mat E0 = Z, E1 = Z, S0 = 0.2 * arma::eye(n, n), S2 = Z;
  E0(0, n - 1) = 1.0;
  E1(n - 1, 0) = 0.5;
  E1(0, 0) = -0.3;
  S2(n - 1, n - 1) = 1.0;
  r.d = {record(E0, S0), record(E1, Z), record(Z, S2)};
  arma::mat E01 = Z;
  E01(0, 0) = 0.25;
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = i; j < 3; ++j) r.dd.push_back(record(i == 0 && j == 1 ? E01 : Z, Z));
  return r;
}

// Every moment of the value, the three records and the six pairs.
::testing::AssertionResult sameMoments(const filterState& got, const filterState& want,
                                       double tol) {
  const auto one = [tol](const Moments& a, const Moments& b) {
    for (const auto& m : {std::make_pair(&a.z, &b.z), std::make_pair(&a.m, &b.m),
                          std::make_pair(&a.W, &b.W), std::make_pair(&a.C, &b.C),
                          std::make_pair(&a.P, &b.P)}) {
      ::testing::AssertionResult r = closeTo(*m.first, *m.second, tol, 1e-300);
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  };
  ::testing::AssertionResult r = one(got.value, want.value);
  for (std::size_t k = 0; r && k < want.d.size(); ++k)
    r = one(got.d[k], want.d[k]) << " record " << k;
  for (std::size_t c = 0; r && c < want.dd.size(); ++c)
    r = one(got.dd[c], want.dd[c]) << " pair " << c;
  return r;
}

// A forward pass of three steps that keep their averages, with the basis or with the
// Kronecker-sum route.
filterState forwardPass(const Records& r, bool inBasis) {
  driftAlgebra algebra(r.value, r.d, r.dd);
  algebra.lyapunov = inBasis ? lyapunovEigen(r.value.drift) : lyapunovEigen(arma::mat());
  OUprocess proc(algebra, false, false);
  proc.reset(0.0);
  for (double t : {0.7, 1.5, 3.0}) proc.addTime(t);
  return stateOf(proc);
}

}  // namespace

// n = 1 .. 8, drifts with real eigenvalues only and with complex pairs: every first and second
// derivative equals the Kronecker-sum route to 1e-12 of its size.
TEST(stepDerivativesInBasis, EqualTheKroneckerRoute) {
  int usable = 0, cases = 0;
  for (unsigned n = 1; n <= 8; ++n)
    for (unsigned seed = 1; seed <= 3; ++seed)
      for (bool complexPairs : {false, true}) {
        const arma::mat A = randomdrifts::drift(n, seed, complexPairs);
        const arma::mat L =
            arma::trimatl(randomdrifts::uniformMatrix(n, seed + 99)) + arma::eye(n, n);
        const Records r = records(A, L * L.t());
        ++cases;
        if (!lyapunovEigen(A).usable()) continue;
        ++usable;
        EXPECT_TRUE(sameMoments(forwardPass(r, true), forwardPass(r, false), 1e-12))
            << "n " << n << " seed " << seed << (complexPairs ? " complex" : " real");
      }
  EXPECT_GE(usable, cases * 9 / 10);
}

// A (nearly) defective drift of three or more states gets no basis: its filter takes the
// Kronecker-sum route.
TEST(stepDerivativesInBasis, NearlyDefectiveDriftsFallBack) {
  for (const randomdrifts::namedDrift& d : randomdrifts::defectiveDrifts()) {
    const Records r = records(d.A, arma::eye(arma::size(d.A)));
    OUprocess proc(r.value, r.d, r.dd, false, false);
    EXPECT_FALSE(proc.algebra().lyapunov.usable()) << d.what;
  }
}
