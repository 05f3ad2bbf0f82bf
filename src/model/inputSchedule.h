// The inputs that drive the state, as the model and the simulation receive them.
#ifndef VELMORA_MODEL_INPUTSCHEDULE_H
#define VELMORA_MODEL_INPUTSCHEDULE_H

#include <vector>

#include "../common/MatrixLib.h"

// Their effects' specification (d x k, column-major rows), which of them are impulses, and their
// events: series (0-based), time and the k values of each (a column per event; NaN: a held input
// unchanged, an impulse absent).
struct inputSchedule {
  arma::mat spec;
  arma::uvec impulse;
  std::vector<int> series;
  std::vector<double> time;
  arma::mat values;
  bool empty() const { return spec.n_rows == 0; }
};

#endif
