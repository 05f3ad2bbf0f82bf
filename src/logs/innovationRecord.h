// One observation's one-step prediction as the filter meets it: the innovation, its variance and
// the predicted observation mean (value - v), for residual diagnostics.
#ifndef VELMORA_FILTER_INNOVATIONRECORD_H
#define VELMORA_FILTER_INNOVATIONRECORD_H

#include <cstddef>
#include <vector>

#include "filterLog.h"
#include "../model/seriesPoint.h"

struct innovationRecord {
  std::size_t observation;  // position in the model's data
  double v;
  double S;
  double predicted;
  bool degenerate;  // S > 0 fails: the observation conditions nothing
};

// The log of innovations: every observation's, degenerate ones included, into a borrowed list.
class innovationLog : public filterLog {
 public:
  std::vector<innovationRecord>* mOut = nullptr;

  void observation(const observationEvent& e) override {
    mOut->push_back(
        innovationRecord{e.point.observation, e.v, e.S, e.point.value - e.v, !(e.S > 0)});
  }
};

#endif
