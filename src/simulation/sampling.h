// Draws from a filter's current joint Gaussian of (state, interval averages), conditioning the
// other block on the draw (sampling.cpp), for the simulation of paths.
#ifndef VELMORA_SIMULATION_SAMPLING_H
#define VELMORA_SIMULATION_SAMPLING_H

#include "../common/MatrixLib.h"
#include "../filter/OUprocess.h"

// The state drawn; the averages conditioned on it, the state's variance set to zero.
arma::mat sampleCurrent(OUprocess& filter);
// The averages drawn; the state conditioned on them, the averages' variance set to zero.
arma::mat sampleHist(OUprocess& filter);

#endif
