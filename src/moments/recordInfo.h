// Snapshot of one series' filter moments at an output time, replayed by the smoother.
#ifndef VELMORA_FILTER_RECORDINFO_H
#define VELMORA_FILTER_RECORDINFO_H

#include "../common/MatrixLib.h"

struct recordInfo {
  double time;
  arma::mat stateMean;
  arma::mat avgMean;
  arma::mat stateCov;
  arma::mat avgCov;
  arma::mat avgStateCov;
};

#endif
