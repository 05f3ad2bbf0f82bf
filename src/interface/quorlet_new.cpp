// quorlet__new: converts and checks the 27 arguments, sets the console settings and returns the
// model handle. A failure anywhere releases what was built: the model is owned by a unique_ptr
// until the handle takes it.
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <stdexcept>

#include "../common/Console.h"
#include "Interface.h"
#include "convert.h"
#include "../driver/diffuseStart.h"


namespace {

void readExtensionSpecs(SEXP x, arma::mat& loadingsSpec, arma::mat& levelSpec,
                        arma::mat& levelDesign, inputSchedule& inputs) {
  if (Rf_isMatrix(x)) {
    loadingsSpec = RtoMatrixFromSEXP(x);
    return;
  }
  if (TYPEOF(x) != VECSXP) {
    (void)Rcpp::NumericVector(x);
    return;
  }
  const Rcpp::List specs(x);
  const Rcpp::CharacterVector names =
      specs.hasAttribute("names") ? Rcpp::CharacterVector(specs.names()) : Rcpp::CharacterVector();
  for (R_xlen_t i = 0; i < specs.size(); ++i) {
    const std::string name = i < names.size() ? std::string(names[i]) : std::string();
    if (name == "loadings") {
      loadingsSpec = optionalMatrix(specs[i], "argument 14", "loadings");
    } else if (name == "levels") {
      levelSpec = optionalMatrix(specs[i], "argument 14", "levels");
    } else if (name == "design") {
      levelDesign = optionalMatrix(specs[i], "argument 14", "design");
    } else if (name == "inputs") {
      if (!Rf_isNull(specs[i])) inputs = readInputs(specs[i], "argument 14");
    } else {
      throw std::invalid_argument(
          "argument 14: a list holds the elements \"loadings\", \"levels\", \"design\" and "
          "\"inputs\" "
          "only");
    }
  }
}

}  // namespace

extern "C" SEXP quorlet__new(SEXP sPar, SEXP sControl, SEXP sDerivStep, SEXP sStartSpec,
                             SEXP sThetaSpec, SEXP sGroupOffsetSpec, SEXP sDriftSpec,
                             SEXP sLhsSpec, SEXP sDiffusionSpec, SEXP sExtraVarAddSpec,
                             SEXP sExtraVarMultSpec, SEXP sExtraVarPowSpec, SEXP sBetaSpec,
                             SEXP sUnused, SEXP sSeries, SEXP sVariable, SEXP sGroup,
                             SEXP sStartTime, SEXP sEndTime, SEXP sExo, SEXP sValue,
                             SEXP sVarianceInput, SEXP sVarCenter, SEXP sOutputTimes, SEXP sSizes,
                             SEXP sScreenWidth, SEXP sGrainSize) {
  VELMORA_BEGIN
  // 1. sizes and switches
  Rcpp::NumericVector par(sPar);
  (void)par;
  Rcpp::NumericVector sizes(sSizes);
  const double sizeSeries = sizes.at(0);
  const double sizeGroups = sizes.at(2);
  const bool indexByGroup = sizes.at(3) > 0;
  const unsigned nSeries = countFrom(sizeSeries, "argument 25: element 1 (number of series)");
  const unsigned nGroups = countFrom(sizeGroups, "argument 25: element 3 (number of groups)");

  // 2. control, step, grain
  Rcpp::IntegerVector control(sControl);
  const double derivStep = Rcpp::as<double>(sDerivStep);
  // A NaN or infinite step would make every difference NaN, and the analytic choice is 0.
  if (!(derivStep >= 0.0) || !std::isfinite(derivStep)) {
    std::ostringstream msg;
    msg << "argument 3 (derivStep) is " << derivStep
        << "; it must be a finite number, 0 or more (0 selects analytic derivatives)";
    throw std::invalid_argument(msg.str());
  }
  const int grainSize = Rcpp::as<int>(sGrainSize);

  // 3-5. specifications
  const SpecMatrices spec =
      readSpecs(sStartSpec, sThetaSpec, sGroupOffsetSpec, sDriftSpec, sLhsSpec, sDiffusionSpec,
                sExtraVarAddSpec, sExtraVarMultSpec, sExtraVarPowSpec, sBetaSpec);
  // The filter measures the one start column of every series from theta; with a theta column
  // per series that difference has no shape, so refuse here rather than on the first pass.
  const arma::uword nState =
      static_cast<arma::uword>(std::lround(std::sqrt(static_cast<double>(spec.drift.n_rows))));
  if (spec.hasStart && spec.theta.n_rows > nState) {
    std::ostringstream msg;
    msg << "argument 4 (startSpec): a start state is one column shared by all series, but "
        << "argument 5 (thetaSpec) has " << spec.theta.n_rows << " rows, a mean per series ("
        << nState << " state components); per-series means need a stationary start "
        << "(startSpec NULL)";
    throw std::invalid_argument(msg.str());
  }

  // 6. per-observation vectors. Argument 14, once a vector the core never read, carries the
  // loadings specification when it is a matrix, and a list of the loadings and the random-level
  // specifications (elements "loadings" and "levels", each a matrix or NULL), for random
  // coefficients beyond levels their design (element "design": observations x terms) and the
  // inputs that drive the state (element "inputs"); a plain vector keeps its old meaning.
  arma::mat loadingsSpec, levelSpec, levelDesign;
  inputSchedule inputs;
  readExtensionSpecs(sUnused, loadingsSpec, levelSpec, levelDesign, inputs);
  const std::vector<double> startTime = toDoubles(sStartTime);
  const std::vector<double> endTime = toDoubles(sEndTime);
  const std::vector<double> value = toDoubles(sValue);
  const std::vector<double> varianceInput = toDoubles(sVarianceInput);
  const arma::vec varCenter = RtoMatrixCol(Rcpp::NumericVector(sVarCenter));
  const std::vector<int> series = toInts(sSeries);
  const std::vector<int> variable = toInts(sVariable);
  const std::vector<int> group = toInts(sGroup);

  // 7. covariates are used only when both their coefficients and their values are given
  bool hasExo = false;
  arma::mat exo(value.size(), spec.beta.n_rows, arma::fill::zeros);
  if (!Rf_isNull(sBetaSpec) && !Rf_isNull(sExo)) {
    exo = RtoMatrixFromSEXP(sExo);
    hasExo = true;
  }

  // 8. output times
  const std::vector<double> outputTimes = toDoubles(sOutputTimes);

  // 9. console settings: kept with the handle for its calls, and the default of the calls that
  // take no handle (the end-of-optimisation mark)
  int level = 0;
  if (control.size() > 3) {
    if (control[3] == NA_INTEGER)
      throw std::invalid_argument("control element 4 (verbosity level + 1) is NA");
    level = control[3] - 1;
  }
  const int width = screenWidthFrom(sScreenWidth, "argument 26 (screenWidth)");
  debugLevel = level;
  screenWidth = width;
  screenUse = 0;

  // 10. the model
  std::unique_ptr<OUsuper> model(new OUsuper(
      series, nSeries, nGroups, variable, group, startTime, endTime, exo, value, varianceInput,
      varCenter, spec.hasStart, hasExo, indexByGroup, spec.start, spec.theta, spec.groupOffset,
      spec.drift, spec.lhs, spec.diffusion, spec.extraVarAdd, spec.extraVarMult,
      spec.extraVarPow, spec.beta, derivStep, static_cast<unsigned>(grainSize), outputTimes,
      loadingsSpec, levelSpec, inputs, levelDesign));

  // A diffuse start: the start specification carries the kind of each component's start (it
  // is theta's, so that the deviation from theta starts at zero).
  const SEXP kinds = Rf_getAttrib(sStartSpec, Rf_install("start_kind"));
  if (!Rf_isNull(kinds)) {
    const std::vector<int> kind = toInts(kinds);
    if (kind.size() != nState)
      throw std::invalid_argument("argument 4 (startSpec): attribute start_kind needs one entry "
                                  "per state component");
    model->startKind.set_size(kind.size());
    for (std::size_t k = 0; k < kind.size(); ++k) {
      if (kind[k] != static_cast<int>(kStartDiffuse) && kind[k] != static_cast<int>(kStartStationary))
        throw std::invalid_argument("argument 4 (startSpec): attribute start_kind holds 1 "
                                    "(diffuse) or 2 (stationary)");
      model->startKind(k) = static_cast<arma::uword>(kind[k]);
    }
    const SEXP units = Rf_getAttrib(sStartSpec, Rf_install("value_log_scale"));
    if (!Rf_isNull(units)) {
      if (!Rf_isReal(units))
        throw std::invalid_argument("argument 4 (startSpec): attribute value_log_scale is not "
                                    "a numeric vector");
      model->valueLogScale = arma::vec(REAL(units), static_cast<arma::uword>(Rf_xlength(units)));
      if (!model->valueLogScale.is_finite())
        throw std::invalid_argument("argument 4 (startSpec): attribute value_log_scale is not "
                                    "finite");
      for (int v : variable)
        if (v < 0 || static_cast<arma::uword>(v) >= model->valueLogScale.n_elem)
          throw std::invalid_argument("argument 4 (startSpec): attribute value_log_scale needs "
                                      "one entry per observed variable");
    }
  }

  // 11. the handle owns the model from here on
  ModelHandle handle(model.release(), true, modelHandleTag(), consoleSettings(level, width));
  return handle;
  VELMORA_END
}
