// ousim: simulated paths on a time grid and, on request, noisy observations of them.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <stdexcept>
#include <vector>

#include "../common/Console.h"
#include "../simulation/OUsimulation.h"
#include "Interface.h"
#include "WarningCapture.h"
#include "convert.h"

namespace {

// The core reads observation k's fields in this order (the covariate row between the end time
// and the variance input); the first read past the end of a vector raises Rcpp's text with that
// index and extent. A short covariate matrix is left to the core, which names it.
void checkLengths(std::size_t n, const std::vector<int>& series, const std::vector<int>& variable,
                  const std::vector<int>& group, const std::vector<double>& endTime,
                  bool hasExo, const arma::mat& exo, const std::vector<double>& varianceInput) {
  const std::size_t before[] = {series.size(), variable.size(), group.size(), endTime.size()};
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t extent : before) {
      if (k >= extent) {
        throw Rcpp::index_out_of_bounds("Index out of bounds: [index=%i; extent=%i].",
                                        static_cast<int>(k), static_cast<int>(extent));
      }
    }
    if (hasExo && k >= exo.n_rows) return;
    if (k >= varianceInput.size()) {
      throw Rcpp::index_out_of_bounds("Index out of bounds: [index=%i; extent=%i].",
                                      static_cast<int>(k),
                                      static_cast<int>(varianceInput.size()));
    }
  }
}

// The simulation runs at level 0; the level the user chose for the handles comes back afterwards,
// however the call ends.
class SimulationLevel {
 public:
  SimulationLevel() : mSaved(debugLevel) { debugLevel = 0; }
  ~SimulationLevel() { debugLevel = mSaved; }
  SimulationLevel(const SimulationLevel&) = delete;
  SimulationLevel& operator=(const SimulationLevel&) = delete;

 private:
  int mSaved;
};

// The grid argument: one numeric vector for every series, or a list of one per series.
std::vector<std::vector<double>> seriesGrids(SEXP grid, unsigned nSeries) {
  const Rcpp::List grids(grid);
  if (static_cast<unsigned>(grids.size()) != nSeries) {
    throw Rcpp::exception(("ousim: a list of grids needs one grid per series (" +
                           std::to_string(nSeries) + "), not " + std::to_string(grids.size()))
                              .c_str(),
                          false);
  }
  std::vector<std::vector<double>> out;
  out.reserve(nSeries);
  for (R_xlen_t s = 0; s < grids.size(); ++s) out.push_back(toDoubles(grids[s]));
  return out;
}

Rcpp::List pathList(const std::vector<arma::mat>& paths) {
  Rcpp::List out(paths.size());
  for (std::size_t s = 0; s < paths.size(); ++s) out[s] = Rcpp::wrap(paths[s]);
  return out;
}

}  // namespace

// .Call checks a routine's argument count, and a C function cannot be called safely with fewer
// arguments than it declares, so the inputs come as a second routine rather than an optional
// 23rd argument of ousim: its 22 arguments, then the inputs (NULL: none).
extern "C" {
SEXP velmora__ousiminputs(SEXP par, SEXP startSpec, SEXP thetaSpec, SEXP groupOffsetSpec,
                          SEXP driftSpec, SEXP lhsSpec, SEXP diffusionSpec, SEXP extraVarAddSpec,
                          SEXP extraVarMultSpec, SEXP extraVarPowSpec, SEXP betaSpec, SEXP grid,
                          SEXP series, SEXP variable, SEXP group, SEXP startTime, SEXP endTime,
                          SEXP exo, SEXP varianceInput, SEXP varCenter, SEXP settings, SEXP width,
                          SEXP inputsArg) {
  VELMORA_BEGIN
  const int widthValue = screenWidthFrom(width, "ousim: the screen width");
  GetRNGstate();
  SimulationLevel level;
  screenWidth = widthValue;
  screenUse = 0;

  const Rcpp::NumericVector settingsR(settings);
  const unsigned nSeries = countFrom(settingsR[settingsR.offset(0)], "ousim: the number of series");
  const unsigned nGroups = countFrom(settingsR[settingsR.offset(2)], "ousim: the number of groups");
  const bool indexByGroup = settingsR[settingsR.offset(3)] > 0;

  const arma::mat parM = parameterColumn(par);
  // Settings past the fourth carry the loadings specification: its row count, then its
  // elements column-major (one column per parameter and the constant); after it, the same of
  // the random-level specification.
  arma::mat loadingsSpec, levelSpec;
  const arma::uword cols = parM.n_rows + 1;
  arma::uword at = 4;
  const auto readSpec = [&](arma::mat& out, const char* what) {
    const unsigned rows =
        countFrom(settingsR[at], (std::string("ousim: the rows of the ") + what).c_str());
    const arma::uword end = at + 1 + rows * cols;
    const arma::uword size = static_cast<arma::uword>(settingsR.size());
    if (size < end || (size > end && at > 4)) {
      throw std::invalid_argument("ousim: the settings hold " + std::to_string(size - at - 1) +
                                  " values after the rows of the " + what + "; " +
                                  std::to_string(rows) + " rows need " +
                                  std::to_string(rows * cols));
    }
    if (rows > 0) {
      out.set_size(rows, cols);
      std::copy(settingsR.begin() + at + 1, settingsR.begin() + end, out.begin());
    }
    at = end;
  };
  if (settingsR.size() > 4) readSpec(loadingsSpec, "loadings specification");
  if (static_cast<arma::uword>(settingsR.size()) > at)
    readSpec(levelSpec, "random-level specification");
  const SpecMatrices spec =
      readSpecs(startSpec, thetaSpec, groupOffsetSpec, driftSpec, lhsSpec, diffusionSpec,
                extraVarAddSpec, extraVarMultSpec, extraVarPowSpec, betaSpec);
  const bool perSeries = TYPEOF(grid) == VECSXP;
  const std::vector<int> seriesV = toInts(series);
  const std::vector<int> variableV = toInts(variable);
  const std::vector<int> groupV = toInts(group);
  const std::vector<double> startV = toDoubles(startTime);
  const std::vector<double> endV = toDoubles(endTime);
  const bool hasExo = !Rf_isNull(betaSpec) && !Rf_isNull(exo);
  const arma::mat exoM = hasExo ? RtoMatrixFromSEXP(exo) : arma::mat();
  const std::vector<double> varianceV = toDoubles(varianceInput);
  const arma::vec varCenterV = RtoMatrixCol(Rcpp::NumericVector(varCenter));
  const inputSchedule inputs =
      Rf_isNull(inputsArg) ? inputSchedule() : readInputs(inputsArg, "ousim: argument 23");

  Rcpp::List result;
  velmora::host::WarningCapture matrixWarnings;
  try {
    const OUparamspace space(nSeries, nGroups, spec.hasStart, hasExo, indexByGroup, varCenterV,
                             spec.start, spec.theta, spec.groupOffset, spec.drift, spec.lhs,
                             spec.diffusion, spec.extraVarAdd, spec.extraVarMult,
                             spec.extraVarPow, spec.beta, loadingsSpec, levelSpec, inputs.spec,
                             inputs.impulse);
    std::unique_ptr<OUsimulation> sim(
        perSeries ? new OUsimulation(parM, seriesGrids(grid, nSeries), space, inputs)
                  : new OUsimulation(parM, toDoubles(grid), space, inputs));
    std::vector<double> obs;
    if (!startV.empty()) {
      checkLengths(startV.size(), seriesV, variableV, groupV, endV, hasExo, exoM, varianceV);
      obs = sim->getSampleData(seriesV, variableV, groupV, startV, endV, exoM, varianceV);
    }
    PutRNGstate();
    // Held protected: each later allocation (the next sample, the result list) may collect.
    const Rcpp::RObject inst =
        perSeries ? Rcpp::wrap(pathList(sim->mInstSample)) : Rcpp::wrap(sim->instCube());
    const Rcpp::RObject avg = perSeries ? Rcpp::wrap(pathList(sim->mNonInstSample))
                                        : Rcpp::wrap(sim->nonInstCube());
    if (startV.empty()) {
      result = Rcpp::List::create(Rcpp::Named("instantaneous.sample") = inst,
                                  Rcpp::Named("noninstantaneous.sample") = avg);
    } else {
      const Rcpp::RObject obsR = Rcpp::wrap(obs);
      result = Rcpp::List::create(Rcpp::Named("instantaneous.sample") = inst,
                                  Rcpp::Named("noninstantaneous.sample") = avg,
                                  Rcpp::Named("obs") = obsR,
                                  Rcpp::Named("v") = varianceInput, Rcpp::Named("t1") = startTime,
                                  Rcpp::Named("t2") = endTime);
    }
  } catch (const std::runtime_error&) {
    // A numerical failure of the matrix library (singular drift, failed factorisation) ends the
    // simulation quietly; the draws made so far stay spent.
    PutRNGstate();
    result = Rcpp::List();
  } catch (const velmora::Interrupted&) {
    PutRNGstate();
    throw;
  }
  // The matrix library's complaints travel with the result, for the caller to raise as one R
  // warning (a warning raised here could jump over the C++ frames).
  const std::string warned = matrixWarnings.summary();
  if (!warned.empty()) result.attr("warnings") = warned;
  return result;
  VELMORA_END
}

SEXP ousim(SEXP par, SEXP startSpec, SEXP thetaSpec, SEXP groupOffsetSpec, SEXP driftSpec,
           SEXP lhsSpec, SEXP diffusionSpec, SEXP extraVarAddSpec, SEXP extraVarMultSpec,
           SEXP extraVarPowSpec, SEXP betaSpec, SEXP grid, SEXP series, SEXP variable,
           SEXP group, SEXP startTime, SEXP endTime, SEXP exo, SEXP varianceInput,
           SEXP varCenter, SEXP settings, SEXP width) {
  return velmora__ousiminputs(par, startSpec, thetaSpec, groupOffsetSpec, driftSpec, lhsSpec,
                              diffusionSpec, extraVarAddSpec, extraVarMultSpec, extraVarPowSpec,
                              betaSpec, grid, series, variable, group, startTime, endTime, exo,
                              varianceInput, varCenter, settings, width, R_NilValue);
}
}
