/*
 * Copies the R objects an entry point receives into Armadillo matrices, standard vectors and plain
 * numbers. The parameter vector and the specification matrices must also be finite, while the
 * matrices of the input schedule need only be numeric or NULL. Refused input raises
 * std::invalid_argument with a message naming it, or Rcpp's own exception where its conversion
 * fails.
 */
#include "convert.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

arma::mat RtoMatrix(const Rcpp::NumericVector& x) {
  arma::mat out(x.size(), 1);
  std::copy(x.begin(), x.end(), out.begin());
  return out;
}

arma::mat RtoMatrix(const Rcpp::NumericMatrix& x) {
  arma::mat out(x.nrow(), x.ncol());
  // Both sides store their columns one after another, so a flat copy keeps each element at its row
  // and column.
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

namespace {

std::string numberText(double x) {
  std::ostringstream out;
  out << x;
  return out.str();
}

// Non-finite parameters or specification entries would reach the linear algebra as NaN, which
// fails there with a message about a solver, not about the input.
void requireFiniteEntries(const arma::mat& x, const std::string& what) {
  // The linear index runs down the columns and is reported 1-based, as R counts: a NaN in row 1,
  // column 2 of a 2 x 2 driftSpec has k = 2 and is named "driftSpec: entry 3".
  for (arma::uword k = 0; k < x.n_elem; ++k) {
    if (!std::isfinite(x(k))) {
      throw std::invalid_argument(what + " " + std::to_string(k + 1) + " is " + numberText(x(k)) +
                                  "; it must be finite");
    }
  }
}

arma::mat finiteSpec(SEXP x, const std::string& name) {
  arma::mat m = RtoMatrixFromSEXP(x);
  requireFiniteEntries(m, name + ": entry");
  return m;
}

}  // namespace

arma::mat parameterColumn(SEXP par) {
  // An integer NA becomes a NaN in this conversion, so the check below refuses it too.
  arma::mat column = RtoMatrix(Rcpp::NumericVector(par));
  requireFiniteEntries(column, "parameter");
  return column;
}

std::vector<double> toDoubles(SEXP x) {
  Rcpp::NumericVector v(x);
  return std::vector<double>(v.begin(), v.end());
}

std::vector<int> toInts(SEXP x) {
  Rcpp::IntegerVector v(x);
  return std::vector<int>(v.begin(), v.end());
}

const specNames kSpecNames = {"startSpec",      "thetaSpec",        "groupOffsetSpec",
                               "driftSpec",      "lhsSpec",          "diffusionSpec",
                               "extraVarAddSpec", "extraVarMultSpec", "extraVarPowSpec",
                               "betaSpec"};

SpecMatrices readSpecs(SEXP start, SEXP theta, SEXP groupOffset, SEXP drift, SEXP lhs,
                       SEXP diffusion, SEXP extraVarAdd, SEXP extraVarMult, SEXP extraVarPow,
                       SEXP beta, const specNames& names) {
  SpecMatrices s;
  s.hasStart = !Rf_isNull(start);
  s.theta = finiteSpec(theta, names[1]);
  // theta has to be converted before this line, since a NULL start takes a copy of it.
  s.start = s.hasStart ? finiteSpec(start, names[0]) : s.theta;
  s.groupOffset = finiteSpec(groupOffset, names[2]);
  s.drift = finiteSpec(drift, names[3]);
  s.lhs = finiteSpec(lhs, names[4]);
  s.diffusion = finiteSpec(diffusion, names[5]);
  s.extraVarAdd = finiteSpec(extraVarAdd, names[6]);
  s.extraVarMult = finiteSpec(extraVarMult, names[7]);
  s.extraVarPow = finiteSpec(extraVarPow, names[8]);
  s.beta = Rf_isNull(beta) ? arma::mat(0, s.drift.n_cols) : finiteSpec(beta, names[9]);
  return s;
}

unsigned countFrom(double x, const std::string& what) {
  const double t = std::trunc(x);
  // The range is negated so that NaN, which fails both comparisons, is refused too. Truncation
  // comes first: 2.9 gives 2 and -0.5 gives 0, while -1 is refused. The upper bound keeps the cast
  // within unsigned.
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

arma::mat optionalMatrix(SEXP x, const std::string& where, const char* what) {
  if (Rf_isNull(x)) return arma::mat();
  // Rf_isNumeric also accepts integer and logical matrices, which the conversion below turns into
  // doubles.
  if (!Rf_isMatrix(x) || !Rf_isNumeric(x)) {
    std::ostringstream msg;
    msg << where << ": element \"" << what << "\" must be a numeric matrix or NULL";
    throw std::invalid_argument(msg.str());
  }
  return RtoMatrixFromSEXP(x);
}

inputSchedule readInputs(SEXP x, const std::string& where) {
  // Tested before the wrap, because Rcpp::List would coerce an atomic vector to a list instead of
  // refusing it.
  if (TYPEOF(x) != VECSXP)
    throw std::invalid_argument(where + ": element \"inputs\" must be a list");
  const Rcpp::List in(x);
  const auto element = [&](const char* name) -> SEXP {
    if (!in.containsElementNamed(name)) {
      std::ostringstream msg;
      msg << where << ": element \"inputs\" has no element \"" << name << "\"";
      throw std::invalid_argument(msg.str());
    }
    return in[name];
  };
  inputSchedule s;
  s.spec = optionalMatrix(element("spec"), where, "inputs$spec");
  const std::vector<int> impulse = toInts(element("impulse"));
  s.impulse.set_size(impulse.size());
  for (std::size_t k = 0; k < impulse.size(); ++k) s.impulse(k) = impulse[k] != 0 ? 1u : 0u;
  s.series = toInts(element("series"));
  s.time = toDoubles(element("time"));
  s.values = optionalMatrix(element("values"), where, "inputs$values");
  // A NULL values arrives as 0 x 0. With three impulse flags it becomes 3 x 0, so its rows still
  // count the inputs although there are no events. A matrix that has columns keeps its shape.
  if (s.values.n_rows != s.impulse.n_elem && s.values.n_cols == 0)
    s.values.set_size(s.impulse.n_elem, 0);
  return s;
}
