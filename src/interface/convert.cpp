#include "convert.h"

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
