// Per-point scratch of the filter's operations, kept with the filter so that a step or an
// observation with derivatives reuses the vectors and matrices of the one before instead of
// allocating its own. Nothing in it carries over from one operation to the next.
#ifndef VELMORA_FILTER_FILTERSCRATCH_H
#define VELMORA_FILTER_FILTERSCRATCH_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../moments/Moments.h"
#include "../moments/observationSelector.h"
#include "../transition/stepSeries.h"

// Inputs and first-derivative step quantities of one record, computed once per step.
struct RecordStep {
  const stepMoments* seriesD;  // on a short step, the derivatives of the step moments
  const arma::mat* dA;
  const arma::mat* dSigma;
  const arma::mat* dAinv;
  const arma::mat* dKinv;
  const arma::mat* dV;  // of the stationary covariance
  const arma::mat* dm;  // entry values of the derivative moments
  const arma::mat* dP;
  const arma::mat* dC;
  arma::mat dE, dG, dQdt, dY, dVavg, dCz, dXc;  // dVavg = dY + dY' on a closed-form step
  arma::mat dPEt;  // d(P E') = dP E' + P dE'
  arma::mat dPGt;  // d(P G') = dP G' + P dG'
  arma::mat VdEt, dVEt;  // V dE' and dV E', which the pairs' d2(E V E') reuse
  arma::mat DdEt, dDEt;  // D dE' and dD E' with D = P - V, for the pairs' d2(E D E')
  arma::vec dHv, dCv;
};

// What the observation update reads from one set of moments (the value, a derivative or a
// pair): its cross u = (uz, ux) with y, and the matching derivative of the gain K = u / S.
struct crossTerms {
  arma::vec uz, ux, Kz, Kx;
};

struct filterScratch {
  std::vector<RecordStep> records;  // per record, of the step being taken
  std::vector<bool> stepFree;       // per record: moves neither drift nor diffusion (set once)
  std::vector<double> dv, dS, ds, ddv;  // per record (ddv per pair), of the observation
  std::vector<crossTerms> du;
  crossTerms u, dd;
  arma::rowvec weights;  // of an average, which its selector borrows
  arma::rowvec levelX;   // the x weights of an instant that also sees its level
  // of a loaded observation: the unit weights of each component's average, the selector rows
  // (the value's, then one per parameter that moves it), the selectors of those derivatives,
  // each component's selector in (z, x), and the entry moments for the logs
  arma::mat unitWeights;
  std::vector<arma::rowvec> loadedRows;
  std::vector<observationSelector> loadedSel;
  arma::mat basis;
  Moments entry;
  std::vector<bool> meanOnly;  // per record, of the observation: its set moves means only
};

#endif
