// Log of one forward filter pass, replayed backwards into smoothed state moments at the output
// records (Bierman's modified Bryson-Frazier smoother in the joint space of state and averages).
#ifndef VELMORA_FILTER_MODIFIEDBRYSONFRAZIER_H
#define VELMORA_FILTER_MODIFIEDBRYSONFRAZIER_H

#include <vector>

#include "../common/MatrixLib.h"
#include "intervalMerge.h"
#include "recordInfo.h"

// Kinds of log entries, numbered like seriesPoint::type.
// A merge of kept intervals (5) has no point type of its own.
enum passType {
  passRemoval = 1,
  passTime = 2,
  passObservation = 3,
  passRecord = 4,
  passMerge = 5
};

struct transformInfo {
  arma::mat G;  // new average block = G x(t_prev)
  arma::mat E;  // new state = E x(t_prev)
};

struct observationInfo {
  bool instantaneous;
  arma::mat scaledCross;  // cross-covariance row divided by the innovation variance
  arma::mat gainT;
  arma::mat selectorT;
  double innovation;
  double innovationVar;
};

class modifiedBrysonFrazier {
 public:
  bool mOff = false;
  std::vector<observationInfo> mObservations;
  std::vector<transformInfo> mTransforms;
  std::vector<recordInfo> mRecords;
  std::vector<unsigned> mRemovedRows;
  std::vector<intervalMerge> mMerges;  // one per logged merge of kept intervals
  std::vector<passType> mPasses;

  void addObservation(bool instantaneous, const arma::mat& cross, const arma::mat& gain,
                      const arma::mat& selector, double innovation, double innovationVar);
  void smoothBackward(std::vector<double>& times, arma::cube& means, arma::cube& variances);
  void clear();  // empties every log; mOff stays

 private:
  arma::uword avgRowsAtEnd() const;
};

#endif
