// velmora__model: the model read by name from one list, the route of the front end. Every
// element is checked for its kind under its own name before the shared reader converts it, so
// an error names the element; an element the list lacks or does not know is refused by name.
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Interface.h"
#include "convert.h"
#include "modelSpec.h"

namespace {

// Turns one named R list into a modelSpecification and builds the model from it. The table
// kElements drives the work: elementsOf matches the list against it by name and returns the values
// in table order, so position k in that vector always belongs to row k of the table. Rows with a
// shared field are then copied into modelFields for readModelFields, while rows marked -1 are read
// directly in the entry point. The name, duplicate, presence and kind checks all come before any
// conversion.
enum elementKind { kScalar, kInteger, kNumeric, kMatrix, kOptionalMatrix, kOptionalList };

struct element {
  const char* name;
  elementKind kind;
  int field;  // the shared field it fills, or -1 when this route reads it itself
};

// The elements of the specification; the optional ones (a NULL) may be left out.
const element kElements[] = {
    {"level", kScalar, -1},
    {"deriv_step", kScalar, fDerivStep},
    {"grain_size", kScalar, fGrainSize},
    {"screen_width", kScalar, fScreenWidth},
    {"n_series", kScalar, -1},
    {"n_groups", kScalar, -1},
    {"group_index", kScalar, -1},
    {"start_spec", kOptionalMatrix, fStart},
    {"theta_spec", kMatrix, fTheta},
    {"offset_spec", kMatrix, fOffset},
    {"drift_spec", kMatrix, fDrift},
    {"lhs_spec", kMatrix, fLhs},
    {"diffusion_spec", kMatrix, fDiffusion},
    {"var_add_spec", kMatrix, fVarAdd},
    {"var_mult_spec", kMatrix, fVarMult},
    {"var_pow_spec", kMatrix, fVarPow},
    {"beta_spec", kOptionalMatrix, fBeta},
    {"loadings", kOptionalMatrix, -1},
    {"levels", kOptionalMatrix, -1},
    {"design", kOptionalMatrix, -1},
    {"inputs", kOptionalList, -1},
    {"series", kInteger, fSeries},
    {"variable", kInteger, fVariable},
    {"group", kInteger, fGroup},
    {"start_time", kNumeric, fStartTime},
    {"end_time", kNumeric, fEndTime},
    {"exo", kOptionalMatrix, fExo},
    {"value", kNumeric, fValue},
    {"variance", kNumeric, fVariance},
    {"var_center", kNumeric, fVarCenter},
    {"output_times", kNumeric, fOutputTimes},
};

std::string labelOf(const char* name) { return std::string("element \"") + name + "\""; }

// Being optional covers two cases at once: the element may be absent from the list, and it may be
// present as NULL.
bool optional(elementKind kind) { return kind == kOptionalMatrix || kind == kOptionalList; }

void checkKind(SEXP x, const element& e) {
  if (Rf_isNull(x) && optional(e.kind)) return;
  // A factor is stored as integer codes, so it is excluded explicitly; logicals pass, which lets
  // group_index be given as TRUE or FALSE.
  const bool numeric = (Rf_isReal(x) || Rf_isInteger(x) || Rf_isLogical(x)) && !Rf_isFactor(x);
  const char* need = nullptr;
  switch (e.kind) {
    case kScalar:
      if (!numeric || Rf_xlength(x) != 1) need = "a number";
      break;
    case kInteger:
    case kNumeric:
      if (!numeric) need = "a numeric vector";
      break;
    case kMatrix:
      if (!numeric || !Rf_isMatrix(x)) need = "a numeric matrix";
      break;
    case kOptionalMatrix:
      if (!numeric || !Rf_isMatrix(x)) need = "a numeric matrix or NULL";
      break;
    case kOptionalList:
      if (TYPEOF(x) != VECSXP) need = "a list or NULL";
      break;
  }
  if (need != nullptr)
    throw std::invalid_argument("model specification: " + labelOf(e.name) + " must be " + need);
}

// The list's elements by the table's order; absent optional elements are NULL.
std::vector<SEXP> elementsOf(SEXP list) {
  if (TYPEOF(list) != VECSXP)
    throw std::invalid_argument("model specification: must be a named list");
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  const R_xlen_t n = Rf_xlength(list);
  const std::size_t nKnown = sizeof(kElements) / sizeof(kElements[0]);
  // Absent elements stay R_NilValue, the same value as an explicit NULL, so later code need not
  // tell the two apart. The pointers are borrowed from the caller's list, which keeps the elements
  // alive during the call.
  std::vector<SEXP> out(nKnown, R_NilValue);
  std::vector<bool> seen(nKnown, false);
  for (R_xlen_t i = 0; i < n; ++i) {
    // An unnamed element becomes the empty string, which matches no row of the table and so ends
    // in the refusal below, reported by its position counted from 1.
    const std::string name = Rf_isNull(names) ? std::string() : CHAR(STRING_ELT(names, i));
    std::size_t k = 0;
    while (k < nKnown && name != kElements[k].name) ++k;
    if (k == nKnown) {
      std::ostringstream msg;
      msg << "model specification: ";
      if (name.empty()) msg << "element " << i + 1 << " has no name";
      else msg << "unknown " << labelOf(name.c_str());
      msg << "; the elements are";
      for (std::size_t j = 0; j < nKnown; ++j) msg << (j ? ", " : " ") << kElements[j].name;
      throw std::invalid_argument(msg.str());
    }
    // Without the seen flags a repeated name would silently overwrite the earlier value.
    if (seen[k])
      throw std::invalid_argument("model specification: " + labelOf(name.c_str()) +
                                  " is given twice");
    seen[k] = true;
    out[k] = VECTOR_ELT(list, i);
  }
  for (std::size_t k = 0; k < nKnown; ++k) {
    // Runs only after the whole list has been matched, so an unknown or repeated name is reported
    // before a missing one.
    if (!seen[k] && !optional(kElements[k].kind))
      throw std::invalid_argument("model specification: " + labelOf(kElements[k].name) +
                                  " is missing");
    checkKind(out[k], kElements[k]);
  }
  return out;
}

// The search has no end test, so name must be one of the table's names, and x must be the vector
// that elementsOf returned.
SEXP elementNamed(const std::vector<SEXP>& x, const char* name) {
  std::size_t k = 0;
  while (std::string(kElements[k].name) != name) ++k;
  return x[k];
}

}  // namespace

extern "C" SEXP velmora__model(SEXP sSpec) {
  VELMORA_BEGIN
  const std::vector<SEXP> x = elementsOf(sSpec);
  // Only for kScalar elements: checkKind has already made sure that they are numeric and of length
  // one.
  const auto number = [&](const char* name) { return Rcpp::as<double>(elementNamed(x, name)); };
  modelSpecification m;
  m.nSeries = countFrom(number("n_series"), labelOf("n_series"));
  m.nGroups = countFrom(number("n_groups"), labelOf("n_groups"));
  m.indexByGroup = number("group_index") > 0;
  const int level = Rcpp::as<int>(elementNamed(x, "level"));
  if (level == NA_INTEGER) throw std::invalid_argument(labelOf("level") + " is NA");
  // Taken as it stands, whereas the positional route subtracts 1 from its control element: level 2
  // here matches a control value of 3 there.
  m.level = level;
  const char* where = "model specification";
  m.loadings = optionalMatrix(elementNamed(x, "loadings"), where, "loadings");
  m.levels = optionalMatrix(elementNamed(x, "levels"), where, "levels");
  m.design = optionalMatrix(elementNamed(x, "design"), where, "design");
  const SEXP inputs = elementNamed(x, "inputs");
  if (!Rf_isNull(inputs)) m.inputs = readInputs(inputs, where);

  modelFields f;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const int field = kElements[k].field;
    if (field < 0) continue;
    f.value[field] = x[k];
    // The label goes with the value, so an error raised in readModelFields names the list element,
    // such as element "deriv_step", instead of an argument number.
    f.label[field] = labelOf(kElements[k].name);
  }
  // The order must match the ten specifications that readModelFields passes to readSpecs, start
  // first and beta last; otherwise an error would name the wrong element.
  const int specField[10] = {fStart, fTheta, fOffset, fDrift, fLhs,
                             fDiffusion, fVarAdd, fVarMult, fVarPow, fBeta};
  for (int k = 0; k < 10; ++k) f.spec[k] = f.label[specField[k]];
  readModelFields(f, m);
  return buildModel(m);
  VELMORA_END
}
