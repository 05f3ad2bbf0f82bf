// The events of one forward pass, as the filter's operations announce them, and the interface
// of whatever records them: the smoother's log, the reverse-mode tape and the innovations
// record. Each log keeps what its own backward pass or report needs.
#ifndef VELMORA_FILTER_FILTERLOG_H
#define VELMORA_FILTER_FILTERLOG_H

#include <cstddef>
#include <vector>

#include "../common/MatrixLib.h"
#include "../moments/Moments.h"
#include "../moments/intervalMerge.h"
#include "../moments/observationSelector.h"
#include "../moments/recordInfo.h"
#include "../model/seriesPoint.h"

struct stepTerms;

// The kinds of entries a log replays backwards.
enum class logEntry { removal, step, observation, record, merge, prediction, impulse };

// A time step of length dt from the entry moments; withAverage: the step keeps its interval
// average (z grows by one block), otherwise only the state advances.
struct stepEvent {
  double dt;
  const stepTerms& terms;
  const arma::mat& E;  // exp(-A dt)
  const Moments& entry;
  bool withAverage;
  // The held inputs' values over the step when some are not zero (their effects move the
  // means by F B u and K B u / dt, inputTerms.h); null otherwise.
  const arma::vec* held = nullptr;
};

// An observation y = h (z, x) + noise with innovation v and variance S; u = (uz, ux) is
// Cov((z, x), y) without the noise (ux only when S > 0). A degenerate one (S not positive)
// conditions nothing.
struct observationEvent {
  const seriesPoint& point;
  const observationSelector& selector;
  bool degenerate;
  const arma::vec& uz;
  const arma::vec& ux;
  double v, S;
  // With loadings: the entry moments and the selector of each state component in (z, x).
  const Moments* entry = nullptr;
  const arma::mat* basis = nullptr;
  // With first-derivative records: the innovation's derivative along each.
  const std::vector<double>* dv = nullptr;
};

// A prediction point: the signal y = h (z, x) of an observation that is not made, with its mean
// and variance given the data so far and u = (uz, ux) = Cov((z, x), y).
struct predictionEvent {
  const seriesPoint& point;
  double mean, var;
  const arma::vec& uz;
  const arma::vec& ux;
};

class filterLog {
 public:
  // A log that replays the gains needs G of every step and the full observation update.
  virtual bool needsFullUpdate() const { return false; }
  virtual void step(const stepEvent&) {}
  virtual void removal(unsigned /*rows*/) {}
  virtual void merge(const intervalMerge&) {}
  virtual void observation(const observationEvent&) {}
  virtual void record(const recordInfo&) {}  // an output time
  virtual void prediction(const predictionEvent&) {}
  // An impulse v of the inputs: the state jumped by B v (the means alone).
  virtual void impulse(const arma::vec& /*v*/) {}

 protected:
  ~filterLog() = default;
};

// A log that is replayed backwards: the order of its entries and the removals and merges of the
// interval stack, which both replaying logs keep alike. Merges go into slots that later merges
// overwrite (copy assignment reuses the slot's vectors), so a log reused from series to series
// stops allocating for them.
class replayLog : public filterLog {
 public:
  std::vector<logEntry> mEntries;
  std::vector<unsigned> mRemovedRows;

  void removal(unsigned rows) override {
    mRemovedRows.push_back(rows);
    mEntries.push_back(logEntry::removal);
  }
  void merge(const intervalMerge& m) override {
    if (mMergeCount < mMerges.size()) {
      mMerges[mMergeCount] = m;
    } else {
      mMerges.push_back(m);
    }
    ++mMergeCount;
    mEntries.push_back(logEntry::merge);
  }
  std::size_t merges() const { return mMergeCount; }
  const intervalMerge& mergeAt(std::size_t i) const { return mMerges[i]; }

 protected:
  ~replayLog() = default;
  void popMerge() { --mMergeCount; }
  void clearEntries() {
    mEntries.clear();
    mRemovedRows.clear();
    mMergeCount = 0;
  }

  std::vector<intervalMerge> mMerges;  // the first mMergeCount are logged
  std::size_t mMergeCount = 0;
};

#endif
