// Parameter-dependent pieces of one observation shared by both observation updates: the adjusted
// value, the observation variance and their first and second parameter derivatives.
#ifndef VELMORA_FILTER_OBSERVATIONTERMS_H
#define VELMORA_FILTER_OBSERVATIONTERMS_H

#include <cmath>
#include <vector>

#include "../common/MatrixLib.h"
#include "../params/OUparam.h"
#include "observationVariance.h"
#include "../model/seriesPoint.h"

// Column of a per-series member for series s; the base record's column count decides, and a
// negative s (read as unsigned) falls back to column 0.
inline arma::uword seriesColumn(int s, arma::uword baseCols) {
  const arma::uword us = static_cast<unsigned>(s);
  return us < baseCols ? us : 0;
}

// One observation's score terms: with per-observation scores each observation opens a column of
// its own (the columns in use counted by `used`), otherwise the terms add to the running sum in
// column 0. The columns grow by doubling, their spare ones shed when the scores are read
// (OUprocess::trimScore): grown one at a time, N observations would copy the scores N times.
inline void openScoreColumn(arma::mat& score, bool perObs, arma::uword& used) {
  if (!perObs) return;
  if (used == score.n_cols) score.resize(score.n_rows, used < 8 ? 8 : 2 * used);
  if (score.n_rows > 0) score.col(used).zeros();  // no records: a column of no rows
  ++used;
}
inline void addScore(arma::mat& score, bool perObs, arma::uword used, arma::uword i, double U) {
  if (perObs) {
    score(i, used - 1) = U;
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
inline void addDegenerateObservation(double& logLik, arma::mat& score, arma::uword& scoreCols,
                                     arma::mat& hessian, bool perObs, double v,
                                     const std::vector<double>& dv,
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
  openScoreColumn(score, perObs, scoreCols);
  for (std::size_t i = 0; i < P; ++i) addScore(score, perObs, scoreCols, i, -dv[i] * v);
}

struct observationTerms {
  double a = 0.0;  // value minus theta, group offset and covariate effect
  double R = 0.0;  // observation variance
  std::vector<double> dInnov, dR;    // per parameter
  std::vector<double> ddInnov, ddR;  // per pair (i <= j, i outer), only with second derivatives

  observationTerms() = default;
  observationTerms(const OUparam& p, const std::vector<OUparam>& dParams,
                   const std::vector<OUparam>* ddParams, const seriesPoint& point) {
    assign(p, dParams, ddParams, point);
  }

  // The terms of another observation (the vectors keep their capacity).
  void assign(const OUparam& p, const std::vector<OUparam>& dParams,
              const std::vector<OUparam>* ddParams, const seriesPoint& point) {
    const unsigned k = static_cast<unsigned>(point.variable);
    const int g = point.group;
    const unsigned ug = static_cast<unsigned>(g);
    const bool hasGroup = g >= 0;
    const arma::uword cTheta = seriesColumn(point.series, p.theta.n_cols);
    const arma::uword cOffset = seriesColumn(point.series, p.groupOffset.n_cols);
    const bool hasExo = p.hasExo;
    const observationVariance noise(p, g, k, point.varianceInput);
    // The mean the observation sees: theta(k) of its component, or L[k, ] theta with loadings.
    const bool loaded = p.hasLoadings();
    const auto level = [&](const OUparam& L, const OUparam& T) {
      return loaded ? arma::dot(L.loadings.row(k), T.theta.col(cTheta)) : T.theta(k, cTheta);
    };
    // d a along one record, given the derivative of the level: a = y - level - offset - exo beta
    const auto along = [&](double dLevel, const OUparam& D) {
      double d = -dLevel;
      if (hasGroup) d -= D.groupOffset(ug, cOffset);
      if (hasExo) d -= arma::as_scalar(point.exo.row() * D.beta);
      return d;
    };
    const auto dA = [&](const OUparam& D) {
      return along(loaded ? level(p, D) + level(D, p) : D.theta(k, cTheta), D);
    };

    const std::size_t P = dParams.size();
    dInnov.resize(P);
    dR.resize(P);
    for (std::size_t i = 0; i < P; ++i) {
      dInnov[i] = dA(dParams[i]);
      dR[i] = noise.along(dParams[i], g, k);
    }
    ddInnov.clear();
    ddR.clear();
    if (ddParams) {
      ddInnov.resize(P * (P + 1) / 2);
      ddR.resize(P * (P + 1) / 2);
      std::size_t c = 0;
      for (std::size_t i = 0; i < P; ++i) {
        for (std::size_t j = i; j < P; ++j, ++c) {
          const OUparam& DD = (*ddParams)[c];
          ddInnov[c] = loaded ? along(level(p, DD) + level(DD, p) + level(dParams[i], dParams[j]) +
                                          level(dParams[j], dParams[i]),
                                      DD)
                              : dA(DD);
          ddR[c] = noise.along(dParams[i], dParams[j], DD, g, k);
        }
      }
    }

    assignValue(p, point);
  }

  // a and R alone (the per-parameter vectors are left as they are), in the order assign reads
  // them after its derivative terms. An ungrouped observation of one component without
  // covariates, the objective's hot path, is read where it is called; the rest out of line.
  void assignValue(const OUparam& p, const seriesPoint& point) {
    if (point.group >= 0 || p.hasLoadings() || p.hasExo) return assignGeneralValue(p, point);
    R = point.varianceInput;
    a = point.value -
        p.theta(static_cast<unsigned>(point.variable), seriesColumn(point.series, p.theta.n_cols));
  }

 private:
  void assignGeneralValue(const OUparam& p, const seriesPoint& point) {
    const unsigned k = static_cast<unsigned>(point.variable);
    const int g = point.group;
    const arma::uword cTheta = seriesColumn(point.series, p.theta.n_cols);
    R = g < 0 ? point.varianceInput : observationVariance(p, g, k, point.varianceInput).R;
    a = point.value - (p.hasLoadings() ? arma::dot(p.loadings.row(k), p.theta.col(cTheta))
                                       : p.theta(k, cTheta));
    if (g >= 0)
      a -= p.groupOffset(static_cast<unsigned>(g), seriesColumn(point.series, p.groupOffset.n_cols));
    if (p.hasExo) a -= arma::as_scalar(point.exo.row() * p.beta);
  }
};

#endif
