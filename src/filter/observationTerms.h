// Parameter-dependent pieces of one observation shared by both observation updates: the adjusted
// value, the observation variance and their first and second parameter derivatives.
#ifndef VELMORA_FILTER_OBSERVATIONTERMS_H
#define VELMORA_FILTER_OBSERVATIONTERMS_H

#include <cmath>
#include <vector>

#include "../common/MatrixLib.h"
#include "../params/OUparam.h"
#include "seriesPoint.h"

// Column of a per-series member for series s; the base record's column count decides, and a
// negative s (read as unsigned) falls back to column 0.
inline arma::uword seriesColumn(int s, arma::uword baseCols) {
  const arma::uword us = static_cast<unsigned>(s);
  return us < baseCols ? us : 0;
}

// One observation's score terms: with per-observation scores each observation opens a column of
// its own, otherwise the terms add to the running sum in column 0.
inline void openScoreColumn(arma::mat& score, bool perObs) {
  if (perObs) score.resize(score.n_rows, score.n_cols + 1);
}
inline void addScore(arma::mat& score, bool perObs, arma::uword i, double U) {
  if (perObs) {
    score(i, score.n_cols - 1) = U;
  } else {
    score(i, 0) += U;
  }
}
// d/dp of -0.5 (ln S + v^2 / S), with ds = d(1/S).
inline double scoreTerm(double v, double S, double dv, double dS, double ds) {
  return -(v * dv / S + 0.5 * (dS / S + v * v * ds));
}

// An observation with no variance to condition on (S not positive, or not a number): the
// innovation v enters as a unit-variance penalty -0.5 v^2 and the moments stay as they are. dv
// holds its derivative per parameter, ddv (with second derivatives only) per pair.
inline void addDegenerateObservation(double& logLik, arma::mat& score, arma::mat& hessian,
                                     bool perObs, double v, const std::vector<double>& dv,
                                     const std::vector<double>* ddv) {
  logLik -= 0.5 * v * v;
  const std::size_t P = dv.size();
  if (ddv) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < P; ++i) {
      for (std::size_t j = i; j < P; ++j, ++c) {
        const double term = (*ddv)[c] * v + dv[i] * dv[j];
        hessian(i, j) -= term;
        if (i != j) hessian(j, i) -= term;
      }
    }
  }
  openScoreColumn(score, perObs);
  for (std::size_t i = 0; i < P; ++i) addScore(score, perObs, i, -dv[i] * v);
}

struct observationTerms {
  double a = 0.0;  // value minus theta, group offset and covariate effect
  double R = 0.0;  // observation variance
  std::vector<double> dInnov, dR;    // per parameter
  std::vector<double> ddInnov, ddR;  // per pair (i <= j, i outer), only with second derivatives

  // R = add + mult * c (w/c)^pow with group g >= 0 and w > 0; f = c (w/c)^pow, L = ln(w/c).
  observationTerms(const OUparam& p, const std::vector<OUparam>& dParams,
                   const std::vector<OUparam>* ddParams, const seriesPoint& point) {
    const unsigned k = static_cast<unsigned>(point.variable);
    const int g = point.group;
    const unsigned ug = static_cast<unsigned>(g);
    const double w = point.varianceInput;
    const bool hasGroup = g >= 0;
    const bool scaled = w > 0 && hasGroup;
    const arma::uword cTheta = seriesColumn(point.series, p.theta.n_cols);
    const arma::uword cOffset = seriesColumn(point.series, p.groupOffset.n_cols);
    const bool hasExo = p.hasExo;

    double f = 0.0;
    if (scaled) {
      const double c0 = p.getVarCenter(ug, k);
      const double pw = p.getExtraVarPow(ug, k);
      f = c0 * std::pow(w / c0, pw);
    }
    double L = 0.0, mult = 0.0;
    const std::size_t P = dParams.size();
    dInnov.resize(P);
    dR.resize(P);
    if (scaled && P > 0) {
      mult = p.getExtraVarMult(ug, k);
      L = std::log(w / p.getVarCenter(ug, k));
    }
    for (std::size_t i = 0; i < P; ++i) {
      const OUparam& D = dParams[i];
      double di = -D.theta(k, cTheta);
      if (hasGroup) di -= D.groupOffset(ug, cOffset);
      if (hasExo) di -= arma::as_scalar(point.exo * D.beta);
      dInnov[i] = di;
      if (!hasGroup) {
        dR[i] = 0.0;
      } else if (w > 0) {
        dR[i] = D.getExtraVarAdd(ug, k) + D.getExtraVarMult(ug, k) * f +
                L * D.getExtraVarPow(ug, k) * mult * f;
      } else {
        dR[i] = D.getExtraVarAdd(ug, k);
      }
    }

    if (ddParams) {
      ddInnov.resize(P * (P + 1) / 2);
      ddR.resize(P * (P + 1) / 2);
      std::size_t c = 0;
      for (std::size_t i = 0; i < P; ++i) {
        for (std::size_t j = i; j < P; ++j, ++c) {
          const OUparam& E = (*ddParams)[c];
          double dd = -E.theta(k, cTheta);
          if (hasGroup) dd -= E.groupOffset(ug, cOffset);
          if (hasExo) dd -= arma::as_scalar(point.exo * E.beta);
          ddInnov[c] = dd;
          if (!hasGroup) {
            ddR[c] = 0.0;
          } else if (w > 0) {
            const OUparam& Di = dParams[i];
            const OUparam& Dj = dParams[j];
            ddR[c] = E.getExtraVarAdd(ug, k) + E.getExtraVarMult(ug, k) * f +
                     L * Di.getExtraVarPow(ug, k) * Dj.getExtraVarMult(ug, k) * f +
                     L * E.getExtraVarPow(ug, k) * mult * f +
                     L * L * Di.getExtraVarPow(ug, k) * Dj.getExtraVarPow(ug, k) * mult * f +
                     L * Di.getExtraVarMult(ug, k) * Dj.getExtraVarPow(ug, k) * f;
          } else {
            ddR[c] = E.getExtraVarAdd(ug, k);
          }
        }
      }
    }

    a = point.value - p.theta(k, cTheta);
    if (hasGroup) a -= p.groupOffset(ug, cOffset);
    if (hasExo) a -= arma::as_scalar(point.exo * p.beta);
    R = hasGroup ? p.getExtraVarAdd(ug, k) + p.getExtraVarMult(ug, k) * f : w;
  }
};

#endif
