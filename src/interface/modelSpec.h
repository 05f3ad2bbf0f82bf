// The model as both native routes hand it to the one builder: quorlet__new reads it from its
// 27 positional arguments, velmora__model from one list by name. The routes differ in where
// they find each R object and in how an error names it; the conversions, checks and the build
// are shared, so that one model reads alike whichever route it came by.
#ifndef VELMORA_INTERFACE_MODELSPEC_H
#define VELMORA_INTERFACE_MODELSPEC_H

#include <array>
#include <string>
#include <vector>

#include "../common/MatrixLib.h"
#include "../model/inputSchedule.h"
#include "convert.h"

// The fields that both routes hold alike, each one R object.
enum modelField {
  fDerivStep, fGrainSize, fScreenWidth,
  fStart, fTheta, fOffset, fDrift, fLhs, fDiffusion, fVarAdd, fVarMult, fVarPow, fBeta,
  fSeries, fVariable, fGroup, fStartTime, fEndTime, fExo, fValue, fVariance, fVarCenter,
  fOutputTimes,
  kModelFields
};

struct modelFields {
  std::array<SEXP, kModelFields> value;
  // How an error names each field ("argument 3 (derivStep)", "element \"deriv_step\"");
  // `spec` the short names of the ten specification matrices in their entry errors.
  std::array<std::string, kModelFields> label;
  specNames spec;
};

struct modelSpecification {
  unsigned nSeries = 0, nGroups = 0;
  bool indexByGroup = false;
  int level = -1, width = 80, grainSize = 0;
  double derivStep = 0.0;
  SpecMatrices spec;
  arma::mat loadings, levels, design;  // empty when the model has none
  inputSchedule inputs;
  std::vector<int> series, variable, group;
  std::vector<double> startTime, endTime, value, variance, outputTimes;
  arma::vec varCenter;
  bool hasExo = false;
  arma::mat exo;
  // the diffuse start (attributes of the start specification), checked once the model is built
  bool hasStartKind = false, hasValueLogScale = false;
  std::vector<int> startKind;
  arma::vec valueLogScale;
  std::string startLabel;
};

// Converts and checks the shared fields into `m` (sizes and console level already read).
void readModelFields(const modelFields& f, modelSpecification& m);

// Builds the model and returns its handle, which carries the console level and width.
SEXP buildModel(const modelSpecification& m);

#endif
