// The one finite-difference checker of the C++ suite: central differences of a function of a
// parameter vector, and the element-by-element comparison of an analytic derivative with them.
// Tolerances are relative with an absolute floor; the report names the worst element.
#ifndef VELMORA_TESTS_FINITEDIFFERENCE_H
#define VELMORA_TESTS_FINITEDIFFERENCE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/MatrixLib.h"

namespace fdcheck {

// Column k holds (f(x + h e_k) - f(x - h e_k)) / 2h, f's value vectorised; error O(h^2).
template <class F>
arma::mat centralJacobian(F f, const arma::mat& x, double h) {
  arma::mat J;
  for (arma::uword k = 0; k < x.n_elem; ++k) {
    arma::mat up = x, down = x;
    up(k) += h;
    down(k) -= h;
    const arma::vec column = arma::vectorise(arma::mat(f(up)) - arma::mat(f(down))) / (2 * h);
    if (k == 0) J.set_size(column.n_elem, x.n_elem);
    J.col(k) = column;
  }
  return J;
}

// |analytic - reference| <= rel * max(|reference|, floor) for every element, in equal shapes.
inline ::testing::AssertionResult agrees(const arma::mat& analytic, const arma::mat& reference,
                                         double rel, double floor) {
  if (arma::size(analytic) != arma::size(reference)) {
    return ::testing::AssertionFailure()
           << "shape " << analytic.n_rows << " x " << analytic.n_cols << ", expected "
           << reference.n_rows << " x " << reference.n_cols;
  }
  double worst = 0.0;
  arma::uword at = 0;
  for (arma::uword k = 0; k < analytic.n_elem; ++k) {
    const double excess =
        std::abs(analytic(k) - reference(k)) / (rel * std::max(std::abs(reference(k)), floor));
    if (!(excess <= worst)) {
      worst = excess;
      at = k;
    }
  }
  if (worst <= 1.0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "element (" << at % analytic.n_rows << ", " << at / analytic.n_rows
         << "): " << analytic(at) << " against " << reference(at) << ", " << worst
         << " times the tolerance";
}

// The analytic Jacobian of f at x (rows: f's elements vectorised, columns: x's) against
// central differences with step h.
template <class F>
::testing::AssertionResult checkJacobian(F f, const arma::mat& x, const arma::mat& analytic,
                                         double h, double rel, double floor) {
  return agrees(analytic, centralJacobian(f, x, h), rel, floor);
}

}  // namespace fdcheck

#endif
