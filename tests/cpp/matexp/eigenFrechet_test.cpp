#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <iterator>
#include <vector>

#include "MatexpReferences.h"
#include "RandomDrifts.h"
#include "matexp/MatrixExp.h"
#include "matexp/MatrixExpDoubleFrechet.h"
#include "matexp/MatrixExpFrechet.h"
#include "matexp/eigenFrechet.h"

using matexpref::near;
using matexpref::randomMatrix;

namespace {

using cx = std::complex<double>;

// The upper-right n x n block of the dense Pade exponential of a block matrix.
arma::mat denseCorner(const arma::mat& M, arma::uword n, double t) {
  const arma::mat F = MatrixExp(M).pade(t);
  return F.submat(0, M.n_cols - n, n - 1, M.n_cols - 1);
}

// exp[a, b, c] of real points as the (0, 2) entry of the exponential of the bidiagonal matrix
// with a, b, c on its diagonal and ones above it (Opitz), in long double.
double opitz(double a, double b, double c) {
  const arma::mat M = {{a, 1, 0}, {0, b, 1}, {0, 0, c}};
  return matexpref::taylorExp(M, 1.0)(0, 2);
}

}  // namespace

// Divided differences against closed forms and an independent long-double route, at coincident,
// nearly coincident and separated points, on both sides of the switch to the series.
TEST(eigenFrechet, DividedDifferences) {
  const double e = std::exp(1.0);
  struct Case {
    const char* source;
    cx got, want;
  } cases[] = {
      // exp[z, z] = e^z, exp[z, z, z] = e^z / 2
      {"coincident pair", expDivided(cx(-0.3), cx(-0.3)), std::exp(cx(-0.3))},
      {"coincident complex pair", expDivided(cx(0.2, 1), cx(0.2, 1)), std::exp(cx(0.2, 1))},
      {"coincident triple", expDivided(cx(-40), cx(-40), cx(-40)), 0.5 * std::exp(cx(-40))},
      // (e^a - e^b) / (a - b), no cancellation at these points
      {"separated pair", expDivided(cx(-1), cx(-3)), (1 / e - std::exp(-3.0)) / 2.0},
      // exp[x + iy, x - iy] = e^x sin(y) / y
      {"conjugate pair", expDivided(cx(-0.7, 2.5), cx(-0.7, -2.5)),
       std::exp(-0.7) * std::sin(2.5) / 2.5},
      {"close conjugate pair", expDivided(cx(-0.7, 1e-7), cx(-0.7, -1e-7)), std::exp(-0.7)},
      {"separated triple", expDivided(cx(-1), cx(-2.5), cx(-4)), opitz(-1, -2.5, -4)},
      {"nearly coincident triple", expDivided(cx(-0.5), cx(-0.5 + 1e-6), cx(-0.5 + 3e-6)),
       opitz(-0.5, -0.5 + 1e-6, -0.5 + 3e-6)},
      {"spread just below the switch", expDivided(cx(-1), cx(-1.4), cx(-1.99)),
       opitz(-1, -1.4, -1.99)},
      {"spread just above the switch", expDivided(cx(-1), cx(-1.4), cx(-2.01)),
       opitz(-1, -1.4, -2.01)},
      {"order does not matter", expDivided(cx(-2.01), cx(-1), cx(-1.4)), opitz(-1, -1.4, -2.01)},
  };
  for (const Case& c : cases)
    EXPECT_LE(std::abs(c.got - c.want), 1e-14 * std::abs(c.want)) << c.source;
}

// Both orders equal the dense Pade of the 2n and 4n block matrices to 1e-12 relative, n = 2
// .. 8, real and complex eigenvalues, short and long (negative, as the filter takes them) and
// positive times, with and without a second-order direction.
TEST(eigenFrechet, EqualsTheBlockExponential) {
  int usable = 0, cases = 0;
  for (unsigned n = 2; n <= 8; ++n)
    for (unsigned seed = 1; seed <= 3; ++seed)
      for (bool complexPairs : {false, true}) {
        const arma::mat A = randomdrifts::drift(n, seed, complexPairs),
                        E1 = randomMatrix(n, seed + 10),
                        E2 = 3.0 * randomMatrix(n, seed + 20),
                        E12 = seed == 2 ? arma::mat(0.1 * randomMatrix(n, seed + 30))
                                        : arma::mat(n, n, arma::fill::zeros);
        const eigenFrechet basis(A);
        ++cases;
        if (!basis.usable()) continue;
        ++usable;
        const basisDirection B1 = basis.toBasis(E1), B2 = basis.toBasis(E2),
                             B12 = basis.toBasis(E12);
        for (double t : {-0.01, -0.7, -3.0, 1.2}) {
          const auto where = [&] {
            return "n " + std::to_string(n) + " seed " + std::to_string(seed) +
                   (complexPairs ? " complex" : " real") + " t " + std::to_string(t);
          };
          EXPECT_TRUE(near(basis.first(t, B1),
                           denseCorner(matexpref::firstOrderBlock(A, E1), n, t), 1e-12, 0.0))
              << where();
          EXPECT_TRUE(near(basis.second(t, B1, B2, B12),
                           denseCorner(matexpref::secondOrderBlock(A, E1, E2, E12), n, t), 1e-12,
                           0.0))
              << where();
        }
      }
  EXPECT_GE(usable, cases * 9 / 10);  // the condition test rarely turns a random drift away
}

// A defective or nearly defective drift keeps the block path; a repeated eigenvalue with a full
// basis takes the eigen path; either way the values are those of the block exponential.
TEST(eigenFrechet, FallsBackWhereTheBasisIsPoor) {
  struct Case {
    const char* what;
    arma::mat A;
    bool usable;
  };
  std::vector<Case> cases;
  for (const randomdrifts::namedDrift& d : randomdrifts::defectiveDrifts())
    cases.push_back({d.what, d.A, false});
  const Case others[] = {
      {"1 x 1 (closed forms elsewhere)", arma::mat(1, 1, arma::fill::value(0.7)), false},
      {"2 I", {{2, 0}, {0, 2}}, true},
      // a repeated eigenvalue: the decomposition may return complex vectors for it
      {"zero, 3 x 3", arma::mat(3, 3, arma::fill::zeros), true},
      {"well separated", {{1, 0.5}, {0, 3}}, true},
  };
  cases.insert(cases.end(), std::begin(others), std::end(others));
  for (const Case& c : cases) {
    EXPECT_EQ(eigenFrechet(c.A).usable(), c.usable) << c.what;
    const arma::uword n = c.A.n_rows;
    const arma::mat E1 = randomMatrix(n, 3), E2 = randomMatrix(n, 4), Z(n, n, arma::fill::zeros);
    MatrixExpFrechet first(c.A);
    first.push_back(E1);
    MatrixExpDoubleFrechet second(c.A);
    second.push_back(E1, E2, Z);
    EXPECT_EQ(first.mInBasis[0].empty(), !c.usable) << c.what;
    EXPECT_EQ(second.mInBasis[0].E1.empty(), !c.usable) << c.what;
    for (double t : {-0.4, -2.0}) {
      EXPECT_TRUE(near(first(t, 0), denseCorner(matexpref::firstOrderBlock(c.A, E1), n, t),
                       1e-12, 0.0))
          << c.what;
      EXPECT_TRUE(near(second(t, 0),
                       denseCorner(matexpref::secondOrderBlock(c.A, E1, E2, Z), n, t), 1e-12,
                       0.0))
          << c.what;
    }
  }
}

// One basis asked for the first order alone at some lengths and for both at others, in any
// order, returns to the bit what a basis of its own returns for each single request: no table
// of another length or of the other order is read.
TEST(eigenFrechet, MixedRequestsReadNoStaleTable) {
  for (bool complexPairs : {false, true}) {
    const arma::mat A = randomdrifts::drift(2, 4, complexPairs), E1 = randomMatrix(2, 5),
                    E2 = randomMatrix(2, 6), Z(2, 2, arma::fill::zeros);
    const eigenFrechet shared(A);
    ASSERT_TRUE(shared.usable());
    const basisDirection B1 = shared.toBasis(E1), B2 = shared.toBasis(E2), B0 = shared.toBasis(Z);
    struct Request {
      double t;
      bool second;
    };
    const Request requests[] = {{-0.3, false}, {-0.3, true}, {-0.3, false}, {-1.1, true},
                                {-1.1, false}, {-0.3, true}, {-2.5, false}, {-2.5, false},
                                {-0.3, false}, {-0.3, true}};
    for (const Request& r : requests) {
      const eigenFrechet own(A);
      const arma::mat got = r.second ? shared.second(r.t, B1, B2, B0) : shared.first(r.t, B1);
      const arma::mat want = r.second ? own.second(r.t, B1, B2, B0) : own.first(r.t, B1);
      EXPECT_TRUE(arma::approx_equal(got, want, "absdiff", 0.0))
          << (complexPairs ? "complex" : "real") << " t " << r.t << " second " << r.second;
    }
  }
}
