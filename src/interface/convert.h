// Conversions from R objects to the core's matrix and container types (copies).
#ifndef VELMORA_INTERFACE_CONVERT_H
#define VELMORA_INTERFACE_CONVERT_H

#include <vector>

#include "../common/MatrixLib.h"

arma::mat RtoMatrix(const Rcpp::NumericVector& x);        // n x 1
arma::mat RtoMatrix(const Rcpp::NumericMatrix& x);        // R's dimensions kept
arma::mat RtoMatrixFromSEXP(SEXP x);                      // requires a dim attribute of length 2
arma::vec RtoMatrixCol(const Rcpp::NumericVector& x);     // column of length(x)
arma::mat vectorToMatrix(const std::vector<double>& x);   // n x 1

// Parameter vector of an entry point: Rcpp's numeric conversion (integer and logical coerce,
// other types fail), then an n x 1 matrix.
arma::mat parameterColumn(SEXP par);

std::vector<double> toDoubles(SEXP x);  // Rcpp's numeric vector conversion, copied
std::vector<int> toInts(SEXP x);        // Rcpp's integer vector conversion, copied

#endif
