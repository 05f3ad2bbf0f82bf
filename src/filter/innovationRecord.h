// One observation's one-step prediction as the filter meets it: the innovation, its variance and
// the predicted observation mean (value - v), for residual diagnostics.
#ifndef VELMORA_FILTER_INNOVATIONRECORD_H
#define VELMORA_FILTER_INNOVATIONRECORD_H

#include <cstddef>
#include <vector>

#include "seriesPoint.h"

struct innovationRecord {
  std::size_t observation;  // position in the model's data
  double v;
  double S;
  double predicted;
  bool degenerate;  // S > 0 fails: the observation conditions nothing
};

// The optional hook of the observation updates: a null log records nothing.
inline void recordInnovation(std::vector<innovationRecord>* log, const seriesPoint& point,
                             double v, double S) {
  if (log == nullptr) return;
  log->push_back(innovationRecord{point.observation, v, S, point.value - v, !(S > 0)});
}

#endif
