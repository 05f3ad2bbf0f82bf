// What the reverse-mode gradient needs from one forward pass of the filter: per step length the
// step quantities, per time step the entry moments that multiply the step's transition, per
// observation its selector, Cov(x, observation), innovation and variance, and the removals.
// Written by the filter's operations as one of its logs; read backwards by adjointScore.
//
// The matrices of the records are consecutive slices of three arrays, one per kind, and a
// record holds its offset; clear() keeps every array's capacity, so a filter reused from series
// to series writes its tape without allocating once it has seen its longest series. A length
// seen lately (lengthIndex) shares its entry and its copy of the step quantities.
#ifndef VELMORA_FILTER_ADJOINTTAPE_H
#define VELMORA_FILTER_ADJOINTTAPE_H

#include <cstddef>
#include <vector>

#include "../common/MatrixLib.h"
#include "filterLog.h"
#include "../moments/intervalMerge.h"
#include "lengthIndex.h"
#include "../model/seriesPoint.h"
#include "../transition/stepMethod.h"

struct stepTerms;

// One step length; its step quantities sit at `at` in the lengths' array (see tapeLengthView).
struct tapeLength {
  double dt;
  stepMethod method;  // how G and the step moments were computed
  int seriesTerms;    // powerSeries: its terms after the first
  bool hasAverage;  // the terms of the interval average (G on) are there
  std::size_t at;
};

// A time step: the entry state mean m and the columns of the joint covariance of (z, x) that
// belong to the state, [C; P] (rows x n, rows = r + n), at `at` in the steps' array. A step
// without its average advances the state alone (then z is empty).
struct tapeStep {
  std::size_t length;  // index into mLengths
  bool average;
  arma::uword rows;
  std::size_t at;
};

// An observation y = g'(z, x) + noise: the selector g is the unit vector of one state component
// (instantaneous) or the overlap weights on z (averages); u = Cov((z, x), y) without the noise.
// The weights (nWeights, none for instants) and then u (nU, none when degenerate) sit at `at`
// in the observations' array.
struct tapeObservation {
  const seriesPoint* point;
  bool degenerate;    // no conditioning; the innovation is a unit-variance penalty
  arma::uword index;  // instantaneous: position of the component in (z, x)
  arma::uword nWeights, nU;
  std::size_t at;
  double v, S;
  std::size_t loaded;  // index into the tape's loaded observations, or none
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
};

// With loadings (weights then span all of (z, x)): the entry mean and covariance of (z, x) and
// the selector of each state component, through which the loadings are differentiated. Kept
// apart so that the records of the common observations stay small on long series.
struct tapeLoaded {
  arma::vec mu;
  arma::mat Sigma, basis;
};

class adjointTape : public replayLog {
 public:
  arma::uword mDim = 0;  // n, set by the first step
  std::vector<tapeLength> mLengths;
  std::vector<tapeStep> mSteps;
  std::vector<tapeObservation> mObservations;
  std::vector<tapeLoaded> mLoaded;
  // Inputs: the held values of the steps that had any (step index, offset into mInputData) in
  // step order, and the offset of each impulse's values.
  struct heldStep {
    std::size_t step, at;
  };
  std::vector<heldStep> mHeldSteps;
  std::vector<std::size_t> mImpulses;
  std::vector<double> mInputData;

  void step(const stepEvent& e) override;
  void impulse(const arma::vec& v) override;
  void observation(const observationEvent& e) override;
  void clear();
  // Exchanges everything two tapes hold, memory included: a model keeps tapes between passes.
  void swap(adjointTape& other);

  const double* lengthData(const tapeLength& L) const { return mLengthData.data() + L.at; }
  const double* stepData(const tapeStep& s) const { return mStepData.data() + s.at; }
  const double* observationData(const tapeObservation& o) const { return mObsData.data() + o.at; }
  const double* zeros() const { return mZeros.data(); }  // 5 n^2, for lengths without average
  // Memory the tape holds (its capacity), in bytes.
  std::size_t bytes() const;
  // Room for the reverse pass's adjoints of the lengths. Kept with the tape, which a model keeps
  // between its passes: a fresh array of a long series' size faults in its pages on every call.
  std::vector<double>& lengthBars() const { return mBars; }

 private:
  std::vector<double> mLengthData, mStepData, mObsData, mZeros;
  mutable std::vector<double> mBars;
  lengthIndex mIndex;
};

// The step quantities of one length, as matrices over the tape's memory (valid while the tape
// does not grow).
struct tapeLengthView {
  arma::mat E;
  arma::vec q;               // exp(-A dt), F vec(Sigma)
  arma::mat ImE, G, Qdt;     // I - E, G, Qdt
  arma::vec Hv, Cv;          // the vectors whose Lyapunov solves give Vavg and Cz
  tapeLengthView(const adjointTape& tape, const tapeLength& L);
};

// The entry moments of one step: m (n) and [C; P] (rows x n).
struct tapeStepView {
  arma::vec m;
  arma::mat cross;
  tapeStepView(const adjointTape& tape, const tapeStep& s);
};

// The weights (empty for an instant) and u (empty when degenerate) of one observation.
struct tapeObservationView {
  arma::rowvec weights;
  arma::vec u;
  const tapeLoaded* loaded;  // null without loadings
  tapeObservationView(const adjointTape& tape, const tapeObservation& o);
};

#endif
