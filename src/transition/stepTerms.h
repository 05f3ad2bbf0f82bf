// Quantities of a time step that depend on its length alone (and on the parameter record), so
// that they are kept with the transition and reused for equal steps; the logs read them too.
#ifndef VELMORA_FILTER_STEPTERMS_H
#define VELMORA_FILTER_STEPTERMS_H

#include "../common/MatrixLib.h"
#include "stepMethod.h"

struct stepTerms {
  arma::mat AinvT, ImE, G, ImG, Qdt, GSigma, SigmaAinvT, Vavg, Cz;
  arma::mat Y;   // Vavg = Y + Y' of a closed-form step
  arma::vec q;   // F vec(Sigma) = K vec(Qdt)
  arma::vec Hv;  // vec(Ainv (I - G) Sigma - G Sigma Ainv' + Qdt Ainv' / dt)
  arma::vec Cv;  // vec(Sigma G' - G Sigma E')
  stepMethod method = stepMethod::closedForm;  // how G and the moments were computed
  int seriesTerms = 0;      // powerSeries: G and the moments from that many series terms
  bool hasAverage = false;  // the terms from G on are there
  // from the series, the doubling or the blocks (every term at once)
  bool series() const { return method != stepMethod::closedForm; }
};

#endif
