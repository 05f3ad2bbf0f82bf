// The in-place conditioning steps of the instants' hot path (addObservation.cpp), which the
// general update (observationUpdate.cpp) takes as well where it carries no derivatives.
#ifndef VELMORA_FILTER_OBSERVATIONUPDATE_H
#define VELMORA_FILTER_OBSERVATIONUPDATE_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../model/seriesPoint.h"
#include "../moments/Moments.h"

constexpr double kLog2Pi = 1.8378770664093456;

// m += K v, P -= K P(k, .), z += q' v / S, W -= q' q / S and C -= (K q)' with K = P(., k) / S and
// q = C(., k)', element by element with the same arithmetic as the matrix expressions but in
// place: the update of an instant without derivatives or smoother builds no temporaries. Its
// callers have read m(k) through the bounds test, so the loops read unchecked.
void conditionInPlace(Moments& M, arma::uword k, double v, double S, std::vector<double>& work);
// m += ux v / S, z += uz v / S, P -= ux ux' / S, W -= uz uz' / S, C -= uz ux' / S, in place,
// for crosses u = (uz, ux) the caller has formed.
void conditionByCross(Moments& M, const arma::vec& uz, const arma::vec& ux, double v, double S);
// The trace of an instant at the most verbose levels; degenerate: the unit-variance penalty.
void traceInstant(const seriesPoint& point, double a, double v, double S, double R,
                  const arma::mat& m, bool degenerate);

#endif
