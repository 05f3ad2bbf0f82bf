/*
 * Multiplies each specification by the parameter vector with a 1 appended and folds the resulting
 * columns into the matrices of one parameter record. The constructor keeps the specifications,
 * rejects input, level and loadings ones whose row counts do not fit the state dimension d, and
 * works out once where the drift can be nonzero. getParams only reads that stored state, so it can
 * be called for one vector after another. The ouspec helpers fix the element order of each column,
 * and a change of layout there also changes the derivative records.
 */
#include "OUparamspace.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "../common/Console.h"
#include "../common/Host.h"

namespace ouspec {

arma::mat withTrailingOne(const arma::mat& par) {
  arma::mat x(par.n_rows + 1, 1, arma::fill::ones);
  // Without parameters there is no column to read (an empty col() view is not safe to take).
  if (par.n_rows > 0) x.rows(0, par.n_rows - 1) = par.col(0);
  return x;
}

// Any n is accepted: 9 and 10 both give 3. A caller that needs a true square has to compare d * d
// with n itself, as structuralPattern does.
unsigned squareSide(unsigned n) {
  unsigned s = static_cast<unsigned>(std::sqrt(static_cast<double>(n)));
  while (s > 0 && s * s > n) --s;  // guard against rounding of the root
  while ((s + 1) * (s + 1) <= n) ++s;
  return s;
}

arma::mat toSquare(const arma::mat& column) {
  const unsigned d = squareSide(column.n_rows);
  return arma::reshape(column, d, d);
}

arma::mat lowerByRows(const arma::mat& l, unsigned d) {
  arma::mat L(d, d, arma::fill::zeros);
  arma::uword next = 0;
  for (unsigned r = 0; r < d; ++r)
    for (unsigned c = 0; c <= r; ++c) L(r, c) = l(next++);
  return L;
}

// The length alone decides: with rows = 2 and nSeries = 3, a column of 6 becomes 2 x 3, while a
// column of 2 stays one block that is not tied to a series.
arma::mat perSeries(const arma::mat& column, unsigned rows, unsigned nSeries) {
  if (column.n_rows == rows * nSeries) return arma::reshape(column, rows, nSeries);
  return column;
}

arma::mat inputMatrix(const arma::mat& column, unsigned d) {
  // The test on d also keeps the division below defined.
  if (column.n_rows == 0 || d == 0) return arma::mat();
  return arma::reshape(column, d, column.n_rows / d);
}

arma::mat loadingsMatrix(const arma::mat& column, unsigned d) {
  if (column.n_rows == 0 || d == 0) return arma::mat();
  // Here d counts the columns, the reverse of inputMatrix: 6 entries with d = 2 give 3 x 2 here
  // and 2 x 3 there.
  return arma::reshape(column, column.n_rows / d, d);
}

}  // namespace ouspec

namespace {

// A = P^-1 A0 keeps the zeros of A0 when P is diagonal by construction (its off-diagonal rows of
// the specification all zero); otherwise nothing is known.
arma::umat structuralPattern(const arma::mat& driftSpec, const arma::mat& lhsSpec) {
  const unsigned d = ouspec::squareSide(driftSpec.n_rows);
  if (d == 0 || driftSpec.n_rows != d * d || lhsSpec.n_rows != d * d) return arma::umat();
  // Row r describes element (r % d, r / d) of a column-major square, so for d = 2 row 1 is element
  // (1, 0). A single nonzero coefficient off the diagonal makes the whole pattern unknown.
  for (unsigned r = 0; r < lhsSpec.n_rows; ++r)
    if (r % d != r / d && arma::any(lhsSpec.row(r) != 0.0)) return arma::umat();
  arma::umat pattern(d, d, arma::fill::zeros);
  // The constant column counts as well as the parameter columns. A 1 therefore means that the
  // element can be nonzero, even if it happens to be 0 at some parameter vector.
  for (unsigned r = 0; r < driftSpec.n_rows; ++r)
    pattern(r % d, r / d) = arma::any(driftSpec.row(r) != 0.0) ? 1u : 0u;
  return pattern;
}

}  // namespace

OUparamspace::OUparamspace(unsigned nSeries, unsigned nGroups, bool hasStart, bool hasExo,
                           bool indexByGroup, const arma::vec& varCenter,
                           const arma::mat& startSpec, const arma::mat& thetaSpec,
                           const arma::mat& groupOffsetSpec, const arma::mat& driftSpec,
                           const arma::mat& lhsSpec, const arma::mat& diffusionSpec,
                           const arma::mat& extraVarAddSpec, const arma::mat& extraVarMultSpec,
                           const arma::mat& extraVarPowSpec, const arma::mat& betaSpec,
                           const arma::mat& loadingsSpec, const arma::mat& levelSpec,
                           const arma::mat& inputSpec, const arma::uvec& inputImpulse)
    : nSeries(nSeries),
      nGroups(nGroups),
      hasStart(hasStart),
      hasExo(hasExo),
      indexByGroup(indexByGroup),
      varCenter(varCenter),
      startSpec(startSpec),
      thetaSpec(thetaSpec),
      groupOffsetSpec(groupOffsetSpec),
      driftSpec(driftSpec),
      lhsSpec(lhsSpec),
      diffusionSpec(diffusionSpec),
      extraVarAddSpec(extraVarAddSpec),
      extraVarMultSpec(extraVarMultSpec),
      extraVarPowSpec(extraVarPowSpec),
      betaSpec(betaSpec),
      loadingsSpec(loadingsSpec),
      levelSpec(levelSpec),
      inputSpec(inputSpec),
      inputImpulse(inputImpulse) {
  driftPattern = structuralPattern(driftSpec, lhsSpec);
  const unsigned d = ouspec::squareSide(driftSpec.n_rows);
  // d == 0 is tested first, so the remainder and the quotient are never taken by zero. With d = 2,
  // 6 rows need exactly 3 impulse flags.
  if (inputSpec.n_rows > 0 &&
      (d == 0 || inputSpec.n_rows % d != 0 || inputSpec.n_rows / d != inputImpulse.n_elem)) {
    std::ostringstream msg;
    msg << "the input specification has " << inputSpec.n_rows << " rows; it needs one row per "
        << "state component and input (" << d << " x " << inputImpulse.n_elem << ")";
    throw std::invalid_argument(msg.str());
  }
  // q from the q(q+1)/2 rows of the factor: a multiple of d, p terms per component
  levelRows = 0;
  while (levelRows * (levelRows + 1) / 2 < levelSpec.n_rows) ++levelRows;
  // With d = 2, 3 rows give q = 2 and 10 rows give q = 4, both accepted. 6 rows give q = 3, which
  // is not a multiple of d, and 4 rows match no q at all; both are rejected.
  if (levelSpec.n_rows > 0 &&
      (levelRows * (levelRows + 1) / 2 != levelSpec.n_rows || d == 0 || levelRows % d != 0)) {
    std::ostringstream msg;
    msg << "the random-level specification has " << levelSpec.n_rows << " rows; the Cholesky "
        << "factor of their covariance needs " << d * (d + 1) / 2 << " (d(d+1)/2, d = " << d
        << ") for levels alone, q(q+1)/2 for q = d p coefficients with p terms per component";
    throw std::invalid_argument(msg.str());
  }
  if (levelSpec.n_rows > 0 && loadingsSpec.n_rows > 0)
    throw std::invalid_argument("random levels with loadings are not supported");
  // Models without loadings leave here, so a check that concerns every model has to stand above
  // this line.
  if (loadingsSpec.n_rows == 0) return;
  if (d == 0 || loadingsSpec.n_rows % d != 0) {
    std::ostringstream msg;
    msg << "the loadings specification has " << loadingsSpec.n_rows
        << " rows; it needs one row per observed variable and state component (a multiple of "
        << d << ")";
    throw std::invalid_argument(msg.str());
  }
}

// The record is filled in even when failed comes back true, so failed is what tells a caller that
// the drift was rejected.
OUparam OUparamspace::getParams(const arma::mat& par, bool& failed) const {
  OUparam p;
  failed = false;
  p.driftPattern = driftPattern;

  const arma::mat x = ouspec::withTrailingOne(par);

  p.indexByGroup = indexByGroup;
  p.varCenter = varCenter;

  p.theta = thetaSpec * x;
  p.groupOffset = groupOffsetSpec * x;
  p.extraVarAdd = extraVarAddSpec * x;
  p.extraVarMult = extraVarMultSpec * x;
  p.extraVarPow = extraVarPowSpec * x;
  // The side of the drift sets d for the whole record, so it has to be known before the columns
  // below are reshaped.
  const arma::mat A0 = ouspec::toSquare(driftSpec * x);
  const unsigned d = A0.n_rows;

  p.theta = ouspec::perSeries(p.theta, d, nSeries);
  p.groupOffset = ouspec::perSeries(p.groupOffset, nGroups, nSeries);

  // Without a start of its own the model starts from the theta column. It stays a plain column
  // here, even where p.theta has been split into one column per series.
  p.start = (hasStart ? startSpec : thetaSpec) * x;
  p.hasStart = hasStart;

  if (hasExo && betaSpec.n_rows > 0) {
    p.beta = betaSpec * x;
    p.hasExo = true;
  }

  if (loadingsSpec.n_rows > 0) p.loadings = ouspec::loadingsMatrix(loadingsSpec * x, d);

  if (levelSpec.n_rows > 0) {
    // The side is levelRows, not d, because each component may carry several terms. The product
    // with the transpose keeps the covariance symmetric and without negative variances for any
    // parameter values.
    const arma::mat Lpsi = ouspec::lowerByRows(levelSpec * x, levelRows);
    p.levelCov = Lpsi * Lpsi.t();
  }
  if (inputSpec.n_rows > 0) {
    p.input = ouspec::inputMatrix(inputSpec * x, d);
    p.inputImpulse = inputImpulse;
  }

  const arma::mat L = ouspec::lowerByRows(diffusionSpec * x, d);
  const arma::mat P = ouspec::toSquare(lhsSpec * x);

  // P dx = -A0 (x - theta) dt + L dW  =>  A = P^-1 A0, Sigma = Q Q' with Q = P^-1 L.
  p.drift = arma::solve(P, A0);
  // Scalar case: P = 2, A0 = 1 and L = 4 give drift 0.5, Q = 2 and diffusion 4.
  const arma::mat Q = arma::solve(P, L);
  p.diffusion = Q * Q.t();

  // An eigenvalue of exactly 0 passes this test, which is why the determinant is looked at
  // separately. A drift of diag(0, 1) is thus accepted with a start and rejected without one.
  // debugLevel changes only what is printed, not the outcome.
  if (hasNegEigen(p.drift)) {
    std::ostream& out = velmora::host::console();
    if (debugLevel > 2)
      out << std::endl << "Matrix not valid:" << p.drift << std::endl;
    else if (debugLevel == 2)
      out << "Matrix not valid" << std::endl;
    failed = true;
  } else if (!hasStart && arma::det(p.drift) == 0.0) {
    // The stationary start needs the stationary covariance, which a singular drift lacks; from
    // a given or free start any mean-reverting or non-stationary drift is a model.
    failed = true;
  }
  return p;
}
