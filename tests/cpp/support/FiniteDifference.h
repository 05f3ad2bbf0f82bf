// The one finite-difference checker of the C++ suite: central differences (along a coordinate,
// along a direction, mixed second differences) of a function of a parameter vector or matrix,
// and the element-by-element comparison of an analytic derivative with them.
// Tolerances are relative with an absolute floor; the report names the worst element.
#ifndef VELMORA_TESTS_FINITEDIFFERENCE_H
#define VELMORA_TESTS_FINITEDIFFERENCE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/MatrixLib.h"

namespace fdcheck {

namespace detail {
// Differences are taken of values, never of the matrix library's lazy expressions, which would
// outlive the temporaries they refer to.
inline double value(double v) { return v; }
template <class T>
arma::mat value(const T& v) {
  return arma::mat(v);
}
inline arma::mat unit(const arma::mat& x, arma::uword k) {
  arma::mat e(arma::size(x), arma::fill::zeros);
  e(k) = 1.0;
  return e;
}
}  // namespace detail

// (f(x + h e_k) - f(x - h e_k)) / 2h in f's shape (a number for a scalar f); error O(h^2)
// from truncation plus O(eps / h) from rounding.
template <class F, class X>
auto centralDifference(F f, const X& x, arma::uword k, double h) -> decltype(detail::value(f(x))) {
  X up = x, down = x;
  up(k) += h;
  down(k) -= h;
  return (detail::value(f(up)) - detail::value(f(down))) / (2 * h);
}

// (f(x + h E) - f(x - h E)) / 2h: the derivative of f along the direction E.
template <class F, class X>
auto directionalDifference(F f, const X& x, const X& E, double h)
    -> decltype(detail::value(f(x))) {
  return (detail::value(f(X(x + h * E))) - detail::value(f(X(x - h * E)))) / (2 * h);
}

// d2f / dx_i dx_j of a scalar f by the four-point difference over x +- h e_i +- h e_j; error
// O(h^2) from truncation plus O(eps / h^2) from rounding.
template <class F, class X>
double secondDifference(F f, const X& x, arma::uword i, arma::uword j, double h) {
  const X ei = detail::unit(x, i), ej = detail::unit(x, j);
  return (f(X(x + h * (ei + ej))) - f(X(x + h * (ei - ej))) - f(X(x + h * (ej - ei))) +
          f(X(x - h * (ei + ej)))) /
         (4 * h * h);
}

// Column k holds the central difference along e_k, f's value vectorised.
template <class F>
arma::mat centralJacobian(F f, const arma::mat& x, double h) {
  arma::mat J;
  for (arma::uword k = 0; k < x.n_elem; ++k) {
    const arma::vec column = arma::vectorise(arma::mat(centralDifference(f, x, k, h)));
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
