#include "convert.h"

#include <cmath>
#include <stdexcept>
#include <string>

arma::mat RtoMatrix(const Rcpp::NumericVector& x) {
  arma::mat out(x.size(), 1);
  std::copy(x.begin(), x.end(), out.begin());
  return out;
}

arma::mat RtoMatrix(const Rcpp::NumericMatrix& x) {
  arma::mat out(x.nrow(), x.ncol());
  std::copy(x.begin(), x.end(), out.begin());
  return out;
}

arma::mat RtoMatrixFromSEXP(SEXP x) {
  // NumericMatrix's constructor raises Rcpp's "Not a matrix." for an object without two dims.
  return RtoMatrix(Rcpp::NumericMatrix(x));
}

arma::vec RtoMatrixCol(const Rcpp::NumericVector& x) {
  arma::vec out(x.size());
  std::copy(x.begin(), x.end(), out.begin());
  return out;
}

arma::mat vectorToMatrix(const std::vector<double>& x) {
  arma::mat out(x.size(), 1);
  std::copy(x.begin(), x.end(), out.begin());
  return out;
}

arma::mat parameterColumn(SEXP par) { return RtoMatrix(Rcpp::NumericVector(par)); }

std::vector<double> toDoubles(SEXP x) {
  Rcpp::NumericVector v(x);
  return std::vector<double>(v.begin(), v.end());
}

std::vector<int> toInts(SEXP x) {
  Rcpp::IntegerVector v(x);
  return std::vector<int>(v.begin(), v.end());
}

SpecMatrices readSpecs(SEXP start, SEXP theta, SEXP groupOffset, SEXP drift, SEXP lhs,
                       SEXP diffusion, SEXP extraVarAdd, SEXP extraVarMult, SEXP extraVarPow,
                       SEXP beta) {
  SpecMatrices s;
  s.hasStart = !Rf_isNull(start);
  s.theta = RtoMatrixFromSEXP(theta);
  s.start = s.hasStart ? RtoMatrixFromSEXP(start) : s.theta;
  s.groupOffset = RtoMatrixFromSEXP(groupOffset);
  s.drift = RtoMatrixFromSEXP(drift);
  s.lhs = RtoMatrixFromSEXP(lhs);
  s.diffusion = RtoMatrixFromSEXP(diffusion);
  s.extraVarAdd = RtoMatrixFromSEXP(extraVarAdd);
  s.extraVarMult = RtoMatrixFromSEXP(extraVarMult);
  s.extraVarPow = RtoMatrixFromSEXP(extraVarPow);
  s.beta = Rf_isNull(beta) ? arma::mat(0, s.drift.n_cols) : RtoMatrixFromSEXP(beta);
  return s;
}

unsigned countFrom(double x, const std::string& what) {
  const double t = std::trunc(x);
  if (!(t >= 0.0 && t <= 1e9)) throw std::invalid_argument(what + " must be a non-negative integer");
  return static_cast<unsigned>(t);
}

int screenWidthFrom(SEXP x, const std::string& what) {
  const int width = Rcpp::as<int>(x);
  if (width > kMaxScreenWidth) {
    throw std::invalid_argument(what + " is " + std::to_string(width) + "; at most " +
                                std::to_string(kMaxScreenWidth) + " columns are allowed");
  }
  return width;
}
