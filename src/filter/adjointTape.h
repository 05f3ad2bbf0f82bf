// What the reverse-mode gradient needs from one forward pass of the filter: per step length the
// step quantities, per time step the entry moments that multiply the step's transition, per
// observation its selector, Cov(x, observation), innovation and variance, and the removals.
// Written by the filter's operations as one of its logs; read backwards by adjointScore.
#ifndef VELMORA_FILTER_ADJOINTTAPE_H
#define VELMORA_FILTER_ADJOINTTAPE_H

#include <deque>
#include <map>
#include <vector>

#include "../common/MatrixLib.h"
#include "filterLog.h"
#include "intervalMerge.h"
#include "seriesPoint.h"

struct stepTerms;

// One step length and what the adjoints of its step quantities need (the rest is recomputed).
struct tapeLength {
  double dt;
  int seriesTerms;  // > 0: G and the step moments came from their power series; kDoublingTerms:
                    // from their doubling
  bool hasAverage;  // the terms of the interval average (G on) are there
  arma::mat E;    // exp(-A dt)
  arma::mat ImE;  // I - E
  arma::mat G, Qdt;
  arma::vec q, Hv, Cv;  // F vec(Sigma), and the vectors whose Lyapunov solves give Vavg and Cz
};

// A time step: the entry state mean m and the columns of the joint covariance of (z, x) that
// belong to the state, [C; P]. A step without its average advances the state alone (then z is
// empty).
struct tapeStep {
  std::size_t length;  // index into mLengths
  bool average;
  arma::vec m;
  arma::mat cross;
};

// An observation y = g'(z, x) + noise: the selector g is the unit vector of one state component
// (instantaneous) or the overlap weights on z (averages); u = Cov((z, x), y) without the noise.
struct tapeObservation {
  const seriesPoint* point;
  bool degenerate;      // no conditioning; the innovation is a unit-variance penalty
  arma::uword index;    // instantaneous: position of the component in (z, x)
  arma::rowvec weights;  // averages: g on z (empty for instants)
  arma::vec u;
  double v, S;
};

class adjointTape : public replayLog {
 public:
  // Deques: a long series never asks for one large block, which the allocator would keep
  // for the rest of the session.
  std::deque<tapeLength> mLengths;
  std::deque<tapeStep> mSteps;
  std::deque<tapeObservation> mObservations;
  std::map<double, std::size_t> mLengthIndex;

  void step(const stepEvent& e) override;
  void observation(const observationEvent& e) override;
  void clear();
};

#endif
