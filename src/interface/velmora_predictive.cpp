// The smoothed signal of observations that are not in the model (src/driver/predictivePass).
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "../driver/predictivePass.h"
#include "Interface.h"

extern "C" {

// rows: 0-based series and observed variable, start and end times, all of one length. A list
// of the smoothed mean (the deviation from theta) and variance of every row's signal.
SEXP velmora__predictive(SEXP handleSexp, SEXP parSexp, SEXP seriesSexp, SEXP variableSexp,
                         SEXP startSexp, SEXP endSexp) {
  VELMORA_BEGIN
  ModelCall call(handleSexp, parSexp);
  const std::vector<int> series = Rcpp::as<std::vector<int>>(seriesSexp);
  const std::vector<int> variable = Rcpp::as<std::vector<int>>(variableSexp);
  const std::vector<double> start = Rcpp::as<std::vector<double>>(startSexp);
  const std::vector<double> end = Rcpp::as<std::vector<double>>(endSexp);
  const std::size_t m = series.size();
  if (variable.size() != m || start.size() != m || end.size() != m)
    throw std::invalid_argument("series, variable, start and end must have one length");
  std::vector<predictionRow> rows(m);
  for (std::size_t j = 0; j < m; ++j) {
    if (series[j] < 0 || static_cast<unsigned>(series[j]) >= call.model->nSeries ||
        variable[j] < 0 || !std::isfinite(start[j]) || !std::isfinite(end[j]) ||
        start[j] > end[j]) {
      std::ostringstream msg;
      msg << "row " << j + 1 << " has no valid series, variable or interval";
      throw std::invalid_argument(msg.str());
    }
    rows[j] = predictionRow{series[j], variable[j], start[j], end[j]};
  }
  const predictionTable table = getPredictions(*call.model, call.params, rows);
  return Rcpp::List::create(Rcpp::Named("mean") = table.mean, Rcpp::Named("var") = table.var);
  VELMORA_END
}
}
