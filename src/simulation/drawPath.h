// One path of one series on its own grid: the states at the grid times and the averages over the
// grid intervals, drawn in time order with the filter as a sequential sampler.
#ifndef VELMORA_SIMULATION_DRAWPATH_H
#define VELMORA_SIMULATION_DRAWPATH_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../params/OUparam.h"

// param carries the series' own mean (and start) as one column. inst is d x nT, avg d x (nT - 1).
// The filter is trimmed to the current point after every step, so the cost is linear in nT.
void drawPath(const OUparam& param, const std::vector<double>& grid, arma::mat& inst,
              arma::mat& avg);

// Adds to a path drawn by drawPath the exact mean of the inputs that drive the state: zero before
// the first event, held inputs (param.input times their values) driving the mean between events,
// impulses jumping it at their times (a state at an event's time is the one after it). times
// are the series' events in time order and values their columns (k x events, NaN: a held input
// unchanged, an impulse absent). Inputs move means alone, so the draws need not know of them.
void addInputMean(const OUparam& param, const std::vector<double>& grid,
                  const std::vector<double>& times, const arma::mat& values, arma::mat& inst,
                  arma::mat& avg);

// The parameter record of series s: theta (and a start given per series) reduced to the series'
// column; members shared by all series are used for every one.
OUparam seriesParam(const OUparam& all, unsigned s);

#endif
