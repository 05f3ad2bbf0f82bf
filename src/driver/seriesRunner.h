// Schedules the series of one pass: one after the other on the calling thread, or blocks of
// series on the calling thread and threads - 1 of the host's worker threads, the calling thread
// (R's) alone reporting progress, polling for an interrupt and combining the results in series
// order as the blocks complete.
#ifndef VELMORA_DRIVER_SERIESRUNNER_H
#define VELMORA_DRIVER_SERIESRUNNER_H

#include "OUsuper.h"
#include "ProgressBar.h"
#include "seriesPass.h"

struct SeriesSchedule {
  unsigned threads = 1;
  // Series per task. 0 chooses blocks of about equal work and runs a pass whose estimated work
  // (passWork) is below serialWork on the calling thread alone: too short to gain from threads.
  unsigned seriesPerTask = 0;
  double serialWork = 4000.0;
};

// Estimated cost of the pass, in units of about a tenth of a microsecond: per point, a state
// update of cubic cost in the dimension, once for the value and once per derivative record.
double passWork(const OUsuper& model, const PassSetup& setup);

// The schedule the host allows for this model: its thread setting and the model's grain size.
SeriesSchedule hostSchedule(const OUsuper& model);

// Runs every series of the model and adds the results to reduction in series order; bar (or
// null) advances by the points each series handled. The values do not depend on the schedule.
// Returns false when a series failed numerically (the reduction then holds the series before
// it). An interrupt (on the calling thread) or an exception of a series stops every worker at its
// next point and leaves after they have all returned.
bool runSeries(const OUsuper& model, const PassSetup& setup, PassReduction& reduction,
               ProgressBar* bar, const SeriesSchedule& schedule);

#endif
