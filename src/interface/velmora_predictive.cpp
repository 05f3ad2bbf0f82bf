// The smoothed signal of observations that are not in the model (src/queries/predictivePass).
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "../queries/predictivePass.h"
#include "Interface.h"

namespace {
SEXP predictive(SEXP handleSexp, SEXP parSexp, SEXP seriesSexp, SEXP variableSexp,
                SEXP startSexp, SEXP endSexp, SEXP timesSexp, SEXP designSexp);
}

extern "C" {

// rows: 0-based series and observed variable, start and end times, all of one length. times:
// NULL, or a list of output times per series that replace the model's. A list of the smoothed
// mean (the deviation from theta) and variance of every row's signal and, with times, the
// histories as quorlet__hist gives them ("hist.time", "hist.mean", "hist.sd").
SEXP velmora__predictive(SEXP handleSexp, SEXP parSexp, SEXP seriesSexp, SEXP variableSexp,
                         SEXP startSexp, SEXP endSexp, SEXP timesSexp) {
  return predictive(handleSexp, parSexp, seriesSexp, variableSexp, startSexp, endSexp, timesSexp,
                    R_NilValue);
}

// The same with the rows' random design (rows x terms, as the model's) for a model with random
// coefficients beyond levels; NULL otherwise.
SEXP velmora__predictivedesign(SEXP handleSexp, SEXP parSexp, SEXP seriesSexp,
                               SEXP variableSexp, SEXP startSexp, SEXP endSexp, SEXP timesSexp,
                               SEXP designSexp) {
  return predictive(handleSexp, parSexp, seriesSexp, variableSexp, startSexp, endSexp, timesSexp,
                    designSexp);
}
}

namespace {
SEXP predictive(SEXP handleSexp, SEXP parSexp, SEXP seriesSexp, SEXP variableSexp,
                SEXP startSexp, SEXP endSexp, SEXP timesSexp, SEXP designSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const std::vector<int> series = Rcpp::as<std::vector<int>>(seriesSexp);
  const std::vector<int> variable = Rcpp::as<std::vector<int>>(variableSexp);
  const std::vector<double> start = Rcpp::as<std::vector<double>>(startSexp);
  const std::vector<double> end = Rcpp::as<std::vector<double>>(endSexp);
  const std::size_t m = series.size();
  if (variable.size() != m || start.size() != m || end.size() != m)
    throw std::invalid_argument("series, variable, start and end must have one length");
  const arma::uword terms = call.model->levelDesign->n_rows;
  arma::mat design;  // transposed: one column per row
  if (terms > 0 && m > 0) {
    if (Rf_isNull(designSexp) || !Rf_isMatrix(designSexp) || !Rf_isNumeric(designSexp))
      throw std::invalid_argument("the model has random coefficients: design must be a matrix");
    design = RtoMatrixFromSEXP(designSexp).t();
    if (design.n_rows != terms || design.n_cols != m) {
      std::ostringstream msg;
      msg << "design must be " << m << " x " << terms << " (one row per row, one column per term)";
      throw std::invalid_argument(msg.str());
    }
    if (!design.is_finite()) throw std::invalid_argument("design must be finite");
  }
  std::vector<predictionRow> rows(m);
  for (std::size_t j = 0; j < m; ++j) {
    if (series[j] < 0 || static_cast<unsigned>(series[j]) >= call.model->nSeries ||
        variable[j] < 0 || !std::isfinite(start[j]) || !std::isfinite(end[j]) ||
        start[j] > end[j]) {
      std::ostringstream msg;
      msg << "row " << j + 1 << " has no valid series, variable or interval";
      throw std::invalid_argument(msg.str());
    }
    rows[j] = predictionRow{series[j], variable[j], start[j], end[j],
                            design.n_elem > 0 ? design.colptr(j) : nullptr};
  }
  std::vector<std::vector<double>> times;
  if (!Rf_isNull(timesSexp)) {
    const Rcpp::List list(timesSexp);
    if (static_cast<unsigned>(list.size()) != call.model->nSeries)
      throw std::invalid_argument("times must hold one vector of output times per series");
    for (R_xlen_t s = 0; s < list.size(); ++s) {
      std::vector<double> t = Rcpp::as<std::vector<double>>(list[s]);
      for (double x : t)
        if (!std::isfinite(x)) throw std::invalid_argument("output times must be finite");
      std::sort(t.begin(), t.end());
      t.erase(std::unique(t.begin(), t.end()), t.end());
      times.push_back(std::move(t));
    }
  }
  const predictionTable table =
      getPredictions(*call.model, call.params, rows, Rf_isNull(timesSexp) ? nullptr : &times);
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("mean") = table.mean,
                                      Rcpp::Named("var") = table.var);
  if (!Rf_isNull(timesSexp)) {
    Rcpp::List timeList(times.size()), meanList(times.size()), sdList(times.size());
    for (std::size_t s = 0; s < times.size(); ++s) {
      timeList[s] = Rcpp::wrap(times[s]);
      meanList[s] = Rcpp::wrap(table.means[s]);
      sdList[s] = Rcpp::wrap(table.sds[s]);
    }
    out["hist.time"] = timeList;
    out["hist.mean"] = meanList;
    out["hist.sd"] = sdList;
  }
  return out;
  VELMORA_END
}
}
