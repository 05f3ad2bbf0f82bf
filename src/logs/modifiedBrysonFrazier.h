// Log of one forward filter pass, replayed backwards into smoothed state moments at the output
// records (Bierman's modified Bryson-Frazier smoother in the joint space of state and averages).
#ifndef VELMORA_FILTER_MODIFIEDBRYSONFRAZIER_H
#define VELMORA_FILTER_MODIFIEDBRYSONFRAZIER_H

#include <vector>

#include "../common/MatrixLib.h"
#include "filterLog.h"
#include "../moments/intervalMerge.h"
#include "../moments/recordInfo.h"

struct transformInfo {
  arma::mat G;  // new average block = G x(t_prev)
  arma::mat E;  // new state = E x(t_prev)
};

struct observationInfo {
  bool instantaneous;  // the selector acts on x alone (otherwise on z alone, or on both: joint)
  arma::mat scaledCross;  // cross-covariance row divided by the innovation variance
  arma::mat gainT;
  arma::mat selectorT;
  double innovation;
  double innovationVar;
  bool joint = false;  // gainT and selectorT span (x, z)
};

// A prediction point as logged: the prior mean and variance of its signal and its cross u.
struct predictionInfo {
  std::size_t index;  // the point's `observation`
  double mean, var;
  arma::vec uz, ux;
};

// The smoothed mean and variance of a prediction point's signal.
struct smoothedPrediction {
  std::size_t index;
  double mean, var;
};

class modifiedBrysonFrazier : public replayLog {
 public:
  std::vector<observationInfo> mObservations;
  std::vector<transformInfo> mTransforms;
  std::vector<recordInfo> mRecords;
  std::vector<predictionInfo> mPredictions;
  // Rows of the random levels at the head of z: appended to every record's smoothed state.
  arma::uword mLead = 0;

  void addObservation(bool instantaneous, const arma::mat& cross, const arma::mat& gain,
                      const arma::mat& selector, double innovation, double innovationVar);
  // The gains are replayed: the filter keeps G of every step and never conditions in place.
  bool needsFullUpdate() const override { return true; }
  void step(const stepEvent& e) override;
  void observation(const observationEvent& e) override;
  void record(const recordInfo& r) override;
  void prediction(const predictionEvent& e) override;
  // predictions, when given, receives the smoothed signal of every prediction point, last first.
  void smoothBackward(std::vector<double>& times, arma::cube& means, arma::cube& variances,
                      std::vector<smoothedPrediction>* predictions = nullptr);
  void clear();  // empties every log

 private:
  arma::uword avgRowsAtEnd() const;
  void appendLevels(const recordInfo& rec, const arma::mat& lx, const arma::mat& lz,
                    const arma::mat& Lxx, const arma::mat& Lzz, const arma::mat& Lzx,
                    arma::mat& mean, arma::mat& cov) const;
};

#endif
