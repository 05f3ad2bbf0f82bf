// Conversions from R objects to the core's matrix and container types (copies).
#ifndef VELMORA_INTERFACE_CONVERT_H
#define VELMORA_INTERFACE_CONVERT_H

#include <array>
#include <string>
#include <vector>

#include "../common/MatrixLib.h"
#include "../model/inputSchedule.h"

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

// The ten specification matrices of the parameter space, as both the model constructor and the
// simulation receive them: a NULL start selects the stationary start and the theta
// specification in its place; a NULL beta is 0 x ncol(drift).
struct SpecMatrices {
  bool hasStart;
  arma::mat start, theta, groupOffset, drift, lhs, diffusion, extraVarAdd, extraVarMult,
      extraVarPow, beta;
};
// `names`: how an entry error names each matrix, in the order of the arguments.
typedef std::array<std::string, 10> specNames;
extern const specNames kSpecNames;  // startSpec, thetaSpec, ..., betaSpec
SpecMatrices readSpecs(SEXP start, SEXP theta, SEXP groupOffset, SEXP drift, SEXP lhs,
                       SEXP diffusion, SEXP extraVarAdd, SEXP extraVarMult, SEXP extraVarPow,
                       SEXP beta, const specNames& names = kSpecNames);

// A count that arrives as a double, truncated toward zero. A negative, NaN or huge value would
// become an enormous unsigned size, so it is refused with a message naming `what`.
unsigned countFrom(double x, const std::string& what);

// Console width for marks and progress bars. Every progress bar draws a full row of it, so a
// width beyond what any console shows (R's own limit for options(width)) is refused by name.
const int kMaxScreenWidth = 10000;
int screenWidthFrom(SEXP x, const std::string& what);

// A numeric matrix or NULL (an empty matrix); anything else is refused as element `what` of the
// argument named by `where`.
arma::mat optionalMatrix(SEXP x, const std::string& where, const char* what);

// The inputs that drive the state: a list of spec (matrix), impulse (one flag per input), series
// (0-based), time and values (inputs x events); errors name the argument as `where`.
inputSchedule readInputs(SEXP x, const std::string& where);

#endif
