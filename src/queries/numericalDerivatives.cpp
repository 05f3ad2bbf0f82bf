/*
 * Approximates the gradient and Hessian of the negative log-likelihood by finite differences. Each
 * function value costs a full pass of the model at a shifted copy of the parameters.
 * numericalGradient and numericalHessian combine the simple quotients at steps h and h / 2 so that
 * the leading error term cancels.
 */
#include "numericalDerivatives.h"

#include <cmath>
#include <limits>
#include <vector>

#include "../common/Console.h"
#include "../common/Host.h"

namespace {

// L(q) with no shift, through the plain pass.
double unshifted(const OUsuper& model, const arma::mat& params) {
  const passResult r = model.pass(params, passRequest{});
  reportIfFailed(r);
  return r.logLik;
}

// L(q + h1 e_i + h2 e_j)
double shifted(const OUsuper& model, const arma::mat& params, double h1, unsigned i, double h2,
               unsigned j) {
  // The shifts add up when i equals j. Callers that move one element pass 0.0 and index 0 for the
  // second, so params needs at least one row.
  arma::mat q = params;
  q(i, 0) += h1;
  q(j, 0) += h2;
  return unshifted(model, q);
}

// NaN and both infinities count as not finite.
bool isFiniteValue(double d) { return std::abs(d) <= std::numeric_limits<double>::max(); }

}  // namespace

// The order minus - plus gives the sign of -L: for L = q^2 at q = 3 with h = 0.1, (8.41 - 9.61) /
// 0.2 = -6.
double numderiv(const OUsuper& model, const arma::mat& params, double h, unsigned i) {
  const double plus = shifted(model, params, h, i, 0.0, 0);
  const double minus = shifted(model, params, -h, i, 0.0, 0);
  return (minus - plus) / (2.0 * h);
}

// A negative h turns this into a backward difference with the same sign convention;
// numericalGradient relies on that.
double numderivside(const OUsuper& model, const arma::mat& params, double h, unsigned i) {
  const double centre = unshifted(model, params);
  const double moved = shifted(model, params, h, i, 0.0, 0);
  return (centre - moved) / h;
}

double numsecderiv(const OUsuper& model, const arma::mat& params, double h, unsigned i,
                   unsigned j) {
  const double l1 = shifted(model, params, h, i, h, j);
  const double l2 = shifted(model, params, h, i, -h, j);
  const double l3 = shifted(model, params, -h, i, -h, j);
  const double l4 = shifted(model, params, -h, i, h, j);
  return ((l2 - l1) / (2.0 * h) + (l4 - l3) / (2.0 * h)) / (2.0 * h);
}

// Equals numsecderiv with i = j, where the two shifts add to 2h or cancel, but needs three passes
// instead of four. For L = q^2 it gives -8h^2 / 4h^2 = -2.
double numsecderivdiag(const OUsuper& model, const arma::mat& params, double h, unsigned i) {
  const double l0 = unshifted(model, params);
  const double l1 = shifted(model, params, 2.0 * h, i, 0.0, 0);
  const double l2 = shifted(model, params, -2.0 * h, i, 0.0, 0);
  return ((l0 - l1) / (2.0 * h) + (l0 - l2) / (2.0 * h)) / (2.0 * h);
}

arma::mat numericalGradient(const OUsuper& model, const arma::mat& params, double h) {
  const unsigned n = params.n_rows;
  std::ostream& out = velmora::host::console();
  arma::mat gradient(n, 1);
  for (unsigned i = 0; i < n; ++i) {
    // Richardson: central differences have error O(h^2), one-sided ones O(h).
    double d = (4.0 * numderiv(model, params, h / 2.0, i) - numderiv(model, params, h, i)) / 3.0;
    if (!isFiniteValue(d)) {
      if (debugLevel > 1) out << "nan->" << std::flush;
      // The one-sided error is linear in h, hence the weights 2 and -1. For L = q^2 at q = 3 with
      // h = 0.2, 2 * (-6.1) + 6.2 = -6.
      d = 2.0 * numderivside(model, params, h / 2.0, i) - numderivside(model, params, h, i);
    }
    // The last try steps the other way, and its value is stored even if it is not finite.
    if (!isFiniteValue(d)) {
      if (debugLevel > 1) out << "nan->" << std::flush;
      d = 2.0 * numderivside(model, params, -h / 2.0, i) - numderivside(model, params, -h, i);
    }
    if (debugLevel > 1) out << " " << d << std::flush;
    gradient(i, 0) = d;
  }
  return gradient;
}

arma::mat numericalHessian(const OUsuper& model, const arma::mat& params, double h) {
  const unsigned n = params.n_rows;
  std::ostream& out = velmora::host::console();
  if (debugLevel > 1) {
    for (unsigned k = 0; k < n * (n + 1) / 2; ++k) out << "_";
    out << std::endl;
    if (n == 0) out << std::endl;
  }
  arma::mat hessian(n, n);
  for (unsigned i = 0; i < n; ++i) {
    hessian(i, i) =
        (4.0 * numsecderivdiag(model, params, h / 2.0, i) - numsecderivdiag(model, params, h, i)) /
        3.0;
    // Only pairs above the diagonal are evaluated, at eight passes each, and then mirrored, so the
    // result is exactly symmetric. The interrupt check comes once per pair.
    for (unsigned j = i + 1; j < n; ++j) {
      velmora::host::checkInterrupt();
      hessian(i, j) =
          (4.0 * numsecderiv(model, params, h / 2.0, i, j) - numsecderiv(model, params, h, i, j)) /
          3.0;
      hessian(j, i) = hessian(i, j);
    }
    if (debugLevel > 1) {
      printDot(".");
    } else if (debugLevel >= 0) {
      printDot("*");
    }
  }
  if (debugLevel > 1) out << std::endl;
  return hessian;
}

// Prints nothing above level 1, where numericalGradient writes the values themselves.
void gradientMark() {
  if (debugLevel == 1) {
    printDot(":");
  } else if (debugLevel == 0) {
    printDot(".");
  }
}
