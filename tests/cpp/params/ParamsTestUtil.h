// Small builders and matchers shared by the parameter-model tests.
#ifndef VELMORA_TESTS_PARAMS_UTIL_H
#define VELMORA_TESTS_PARAMS_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "params/OUparamspace.h"

namespace paramstest {

// A column as an n x 1 matrix (a braced list of one-element rows is ambiguous for arma::mat).
inline arma::mat col(std::initializer_list<double> values) { return arma::mat(arma::vec(values)); }

// A specification with no parameter dependence: npar zero columns, then the constant values.
inline arma::mat fixedSpec(const std::vector<double>& values, unsigned npar) {
  arma::mat s(values.size(), npar + 1, arma::fill::zeros);
  for (size_t i = 0; i < values.size(); ++i) s(i, npar) = values[i];
  return s;
}

// Constructor arguments with harmless defaults for a d-dimensional model with npar parameters:
// theta and offsets zero, A0 = P = L = I, no covariates.
struct SpaceArgs {
  unsigned nSeries = 1, nGroups = 1;
  bool hasStart = false, hasExo = false, indexByGroup = false;
  arma::vec varCenter;
  arma::mat start, theta, groupOffset, drift, lhs, diffusion, evAdd, evMult, evPow, beta;

  SpaceArgs(unsigned d, unsigned npar) : varCenter(arma::vec{1.0}) {
    std::vector<double> eye(d * d, 0.0), lower(d * (d + 1) / 2, 0.0);
    for (unsigned i = 0, pos = 0; i < d; ++i) {
      eye[i * d + i] = 1.0;
      pos += i;  // row i of the row-wise lower triangle starts at i(i+1)/2
      lower[pos + i] = 1.0;
    }
    start = theta = fixedSpec(std::vector<double>(d, 0.0), npar);
    groupOffset = evAdd = evMult = evPow = fixedSpec({0.0}, npar);
    drift = lhs = fixedSpec(eye, npar);
    diffusion = fixedSpec(lower, npar);
    beta = arma::mat(0, npar + 1);
  }

  OUparamspace build() const {
    return OUparamspace(nSeries, nGroups, hasStart, hasExo, indexByGroup, varCenter, start, theta,
                        groupOffset, drift, lhs, diffusion, evAdd, evMult, evPow, beta);
  }
};

// What f raises must start with prefix (the matrix library's texts vary past their prefix).
template <typename F>
::testing::AssertionResult throwsWithPrefix(F f, const std::string& prefix) {
  try {
    f();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (what.compare(0, prefix.size(), prefix) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "raised \"" << what << "\", expected \"" << prefix
                                         << "...\"";
  }
  return ::testing::AssertionFailure() << "nothing raised, expected \"" << prefix << "...\"";
}

// Same shape and |a - b| <= max(absFloor, rel |b|) everywhere.
inline ::testing::AssertionResult matClose(const arma::mat& a, const arma::mat& b, double rel,
                                           double absFloor) {
  if (a.n_rows != b.n_rows || a.n_cols != b.n_cols)
    return ::testing::AssertionFailure() << "shape " << a.n_rows << "x" << a.n_cols << " vs "
                                         << b.n_rows << "x" << b.n_cols;
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    const double err = std::abs(a(i) - b(i));
    if (!(err <= std::max(absFloor, rel * std::abs(b(i)))))
      return ::testing::AssertionFailure() << "element " << i << ": " << a(i) << " vs " << b(i);
  }
  return ::testing::AssertionSuccess();
}

// The matrix members of a record, by name, for member-wise comparisons.
inline std::vector<std::pair<std::string, const arma::mat*>> matrixMembers(const OUparam& p) {
  return {{"start", &p.start},           {"theta", &p.theta},
          {"groupOffset", &p.groupOffset}, {"drift", &p.drift},
          {"diffusion", &p.diffusion},   {"extraVarAdd", &p.extraVarAdd},
          {"extraVarMult", &p.extraVarMult}, {"extraVarPow", &p.extraVarPow},
          {"beta", &p.beta},             {"loadings", &p.loadings},
          {"levelCov", &p.levelCov}};
}

// Every matrix member close, flags and varCenter identical.
inline ::testing::AssertionResult recordsClose(const OUparam& a, const OUparam& b, double rel,
                                               double absFloor) {
  if (a.hasStart != b.hasStart || a.hasExo != b.hasExo || a.indexByGroup != b.indexByGroup)
    return ::testing::AssertionFailure() << "flags differ";
  if (!matClose(a.varCenter, b.varCenter, 0.0, 0.0))
    return ::testing::AssertionFailure() << "varCenter differs";
  const auto ma = matrixMembers(a), mb = matrixMembers(b);
  for (size_t i = 0; i < ma.size(); ++i) {
    ::testing::AssertionResult r = matClose(*ma[i].second, *mb[i].second, rel, absFloor);
    if (!r) return ::testing::AssertionFailure() << ma[i].first << ": " << r.message();
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult sameRecord(const OUparam& a, const OUparam& b) {
  return recordsClose(a, b, 0.0, 0.0);
}

}  // namespace paramstest

#endif
