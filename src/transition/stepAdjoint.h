// The reverse pass of a step length: from the adjoints of its quantities (G, E, Qdt, Vavg, Cz,
// summed over its steps) to those of the drift, the diffusion and the drift's inverse. Each step
// method's reverse pass sits beside its forward code (stepSeries.cpp, stepDoubling.cpp,
// closedFormStep.cpp; the blocks' in stepBlocks.h) and transposes its formulas term by term, so
// the reverse and forward modes agree to rounding.
#ifndef VELMORA_TRANSITION_STEPADJOINT_H
#define VELMORA_TRANSITION_STEPADJOINT_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../matexp/eigenFrechet.h"
#include "stepMethod.h"

// Adjoints of the quantities that depend on the parameters alone, and the eigen basis of A'
// through which every step length maps the adjoint of its transition onto A.
struct baseAdjoints {
  arma::mat A, diffusion, Ainv;  // of the drift, the diffusion Sigma and the drift's inverse
  const eigenFrechet& transposed;
  baseAdjoints(arma::uword n, const eigenFrechet& dual)
      : A(n, n, arma::fill::zeros),
        diffusion(n, n, arma::fill::zeros),
        Ainv(n, n, arma::fill::zeros),
        transposed(dual) {}
};

// The adjoints of one length's quantities.
struct momentBars {
  const arma::mat &G, &E, &Qdt, &Vavg, &Cz;
};

// One step length as its tape keeps it, with the closed-form terms its reverse pass reads
// (E = exp(-A dt), q = F vec(Sigma), the vectors whose solves give Vavg and Cz).
struct lengthRecord {
  double dt;
  stepMethod method;
  int seriesTerms;  // powerSeries: its terms after the first
  bool hasAverage;  // the terms of the interval average (G on) were there
  const arma::mat &E, &ImE, &G, &Qdt;
  const arma::vec &q, &Hv, &Cv;
};

// Scratch of the series' reverse pass, reused over lengths and series.
struct stepAdjointWork {
  std::vector<arma::mat> term, Q, C;
  std::vector<double> s;
};

// y = Kinv b with Kinv the inverse of the drift's Kronecker sum: adds the drift's part of
// <ybar, dKinv b> to Abar and returns the adjoint of b.
arma::mat kinvAdjoint(const arma::mat& Kinv, const arma::vec& ybar, const arma::vec& b,
                      arma::uword n, arma::mat& Abar);

// E = exp(-A dt): adds <Eb, dE> to base.A.
void transitionBackward(const arma::mat& Eb, const arma::mat& A, double dt, baseAdjoints& base);

// The power series of a step of length dt with that many terms after the first.
void seriesBackward(double dt, int terms, const momentBars& in, const arma::mat& A,
                    const arma::mat& Sigma, baseAdjoints& base, stepAdjointWork& work);

// The doublings of a short step, then its series.
void doublingBackward(double dt, const momentBars& in, const arma::mat& A, const arma::mat& Sigma,
                      baseAdjoints& base, stepAdjointWork& work);

// Any length whose moments came from the series, the doubling or the closed forms (the blocks
// take their own reverse pass, stepBlocksBackward), the transition E included.
void lengthBackward(const lengthRecord& L, const momentBars& in, const arma::mat& A,
                    const arma::mat& Sigma, const arma::mat& Ainv, const arma::mat& Kinv,
                    baseAdjoints& base, stepAdjointWork& work);

#endif
