// The model builder that both native routes share, and quorlet__new, the positional route: it
// reads its 27 arguments into the model specification. A failure anywhere releases what was
// built: the model is owned by a unique_ptr until the handle takes it.
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <stdexcept>

#include "../common/Console.h"
#include "Interface.h"
#include "convert.h"
#include "modelSpec.h"
#include "../driver/diffuseStart.h"

void readModelFields(const modelFields& f, modelSpecification& m) {
  const auto& x = f.value;
  m.derivStep = Rcpp::as<double>(x[fDerivStep]);
  // A NaN or infinite step would make every difference NaN, and the analytic choice is 0.
  if (!(m.derivStep >= 0.0) || !std::isfinite(m.derivStep)) {
    std::ostringstream msg;
    msg << f.label[fDerivStep] << " is " << m.derivStep
        << "; it must be a finite number, 0 or more (0 selects analytic derivatives)";
    throw std::invalid_argument(msg.str());
  }
  m.grainSize = Rcpp::as<int>(x[fGrainSize]);

  m.spec = readSpecs(x[fStart], x[fTheta], x[fOffset], x[fDrift], x[fLhs], x[fDiffusion],
                     x[fVarAdd], x[fVarMult], x[fVarPow], x[fBeta], f.spec);
  // The filter measures the one start column of every series from theta; with a theta column
  // per series that difference has no shape, so refuse here rather than on the first pass.
  const arma::uword nState = static_cast<arma::uword>(
      std::lround(std::sqrt(static_cast<double>(m.spec.drift.n_rows))));
  if (m.spec.hasStart && m.spec.theta.n_rows > nState) {
    std::ostringstream msg;
    msg << f.label[fStart] << ": a start state is one column shared by all series, but "
        << f.label[fTheta] << " has " << m.spec.theta.n_rows << " rows, a mean per series ("
        << nState << " state components); per-series means need a stationary start "
        << "(startSpec NULL)";
    throw std::invalid_argument(msg.str());
  }

  m.startTime = toDoubles(x[fStartTime]);
  m.endTime = toDoubles(x[fEndTime]);
  m.value = toDoubles(x[fValue]);
  m.variance = toDoubles(x[fVariance]);
  m.varCenter = RtoMatrixCol(Rcpp::NumericVector(x[fVarCenter]));
  m.series = toInts(x[fSeries]);
  m.variable = toInts(x[fVariable]);
  m.group = toInts(x[fGroup]);

  // covariates are used only when both their coefficients and their values are given
  m.hasExo = !Rf_isNull(x[fBeta]) && !Rf_isNull(x[fExo]);
  m.exo = m.hasExo ? RtoMatrixFromSEXP(x[fExo])
                   : arma::mat(m.value.size(), m.spec.beta.n_rows, arma::fill::zeros);

  m.outputTimes = toDoubles(x[fOutputTimes]);
  m.width = screenWidthFrom(x[fScreenWidth], f.label[fScreenWidth]);

  // A diffuse start: the start specification carries the kind of each component's start (it
  // is theta's, so that the deviation from theta starts at zero).
  m.startLabel = f.label[fStart];
  const SEXP kinds = Rf_getAttrib(x[fStart], Rf_install("start_kind"));
  m.hasStartKind = !Rf_isNull(kinds);
  if (!m.hasStartKind) return;
  m.startKind = toInts(kinds);
  const SEXP units = Rf_getAttrib(x[fStart], Rf_install("value_log_scale"));
  m.hasValueLogScale = !Rf_isNull(units);
  if (!m.hasValueLogScale) return;
  if (!Rf_isReal(units))
    throw std::invalid_argument(m.startLabel + ": attribute value_log_scale is not a numeric "
                                "vector");
  m.valueLogScale = arma::vec(REAL(units), static_cast<arma::uword>(Rf_xlength(units)));
}

SEXP buildModel(const modelSpecification& m) {
  // console settings: kept with the handle for its calls, and the default of the calls that
  // take no handle (the end-of-optimisation mark)
  debugLevel = m.level;
  screenWidth = m.width;
  screenUse = 0;

  const SpecMatrices& spec = m.spec;
  std::unique_ptr<OUsuper> model(new OUsuper(
      m.series, m.nSeries, m.nGroups, m.variable, m.group, m.startTime, m.endTime, m.exo,
      m.value, m.variance, m.varCenter, spec.hasStart, m.hasExo, m.indexByGroup, spec.start,
      spec.theta, spec.groupOffset, spec.drift, spec.lhs, spec.diffusion, spec.extraVarAdd,
      spec.extraVarMult, spec.extraVarPow, spec.beta, m.derivStep,
      static_cast<unsigned>(m.grainSize), m.outputTimes, m.loadings, m.levels, m.inputs,
      m.design));

  if (m.hasStartKind) {
    const std::size_t nState = static_cast<std::size_t>(
        std::lround(std::sqrt(static_cast<double>(spec.drift.n_rows))));
    if (m.startKind.size() != nState)
      throw std::invalid_argument(m.startLabel + ": attribute start_kind needs one entry per "
                                  "state component");
    model->startKind.set_size(m.startKind.size());
    for (std::size_t k = 0; k < m.startKind.size(); ++k) {
      const int kind = m.startKind[k];
      if (kind != static_cast<int>(kStartDiffuse) && kind != static_cast<int>(kStartStationary))
        throw std::invalid_argument(m.startLabel + ": attribute start_kind holds 1 (diffuse) or "
                                    "2 (stationary)");
      model->startKind(k) = static_cast<arma::uword>(kind);
    }
    if (m.hasValueLogScale) {
      model->valueLogScale = m.valueLogScale;
      if (!model->valueLogScale.is_finite())
        throw std::invalid_argument(m.startLabel + ": attribute value_log_scale is not finite");
      for (int v : m.variable)
        if (v < 0 || static_cast<arma::uword>(v) >= model->valueLogScale.n_elem)
          throw std::invalid_argument(m.startLabel + ": attribute value_log_scale needs one "
                                      "entry per observed variable");
    }
  }

  // the handle owns the model from here on
  ModelHandle handle(model.release(), true, modelHandleTag(), consoleSettings(m.level, m.width));
  return handle;
}

namespace {

// Argument 14, once a vector the core never read: the loadings specification when it is a
// matrix, or a list of the loadings and the random-level specifications (elements "loadings"
// and "levels", each a matrix or NULL), for random coefficients beyond levels their design
// (element "design": observations x terms) and the inputs that drive the state (element
// "inputs"); a plain vector keeps its old meaning.
void readExtensionSpecs(SEXP x, modelSpecification& m) {
  if (Rf_isMatrix(x)) {
    m.loadings = RtoMatrixFromSEXP(x);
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
      m.loadings = optionalMatrix(specs[i], "argument 14", "loadings");
    } else if (name == "levels") {
      m.levels = optionalMatrix(specs[i], "argument 14", "levels");
    } else if (name == "design") {
      m.design = optionalMatrix(specs[i], "argument 14", "design");
    } else if (name == "inputs") {
      if (!Rf_isNull(specs[i])) m.inputs = readInputs(specs[i], "argument 14");
    } else {
      throw std::invalid_argument(
          "argument 14: a list holds the elements \"loadings\", \"levels\", \"design\" and "
          "\"inputs\" only");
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
  (void)Rcpp::NumericVector(sPar);
  modelSpecification m;
  // sizes and switches: number of series, (unused), number of groups, indexing by group
  Rcpp::NumericVector sizes(sSizes);
  const double sizeSeries = sizes.at(0);
  const double sizeGroups = sizes.at(2);
  m.indexByGroup = sizes.at(3) > 0;
  m.nSeries = countFrom(sizeSeries, "argument 25: element 1 (number of series)");
  m.nGroups = countFrom(sizeGroups, "argument 25: element 3 (number of groups)");

  Rcpp::IntegerVector control(sControl);
  m.level = 0;
  if (control.size() > 3) {
    if (control[3] == NA_INTEGER)
      throw std::invalid_argument("control element 4 (verbosity level + 1) is NA");
    m.level = control[3] - 1;
  }

  modelFields f;
  f.value = {sDerivStep, sGrainSize, sScreenWidth, sStartSpec, sThetaSpec, sGroupOffsetSpec,
             sDriftSpec, sLhsSpec, sDiffusionSpec, sExtraVarAddSpec, sExtraVarMultSpec,
             sExtraVarPowSpec, sBetaSpec, sSeries, sVariable, sGroup, sStartTime, sEndTime, sExo,
             sValue, sVarianceInput, sVarCenter, sOutputTimes};
  f.label[fDerivStep] = "argument 3 (derivStep)";
  f.label[fStart] = "argument 4 (startSpec)";
  f.label[fTheta] = "argument 5 (thetaSpec)";
  f.label[fScreenWidth] = "argument 26 (screenWidth)";
  f.spec = kSpecNames;
  readExtensionSpecs(sUnused, m);
  readModelFields(f, m);
  return buildModel(m);
  VELMORA_END
}
