// The step quantities of one filter by step length: those of the last length, and those of the
// lengths that came back. A length seen once is only remembered (irregular times pay one short
// lookup per step); one seen again is kept with its quantities.
#ifndef VELMORA_FILTER_STEPLENGTHCACHE_H
#define VELMORA_FILTER_STEPLENGTHCACHE_H

#include <limits>
#include <vector>

#include "../common/MatrixLib.h"
#include "../transition/stepSeries.h"
#include "../transition/stepTerms.h"

// Everything a step needs that depends on its length alone: the transition E, F = I - kron(E, E)
// (formed only when derivatives are carried), the step terms and the derivatives of the
// transition (one per record, one per pair); on a short step those of G, Qdt, Vavg and Cz from
// their series.
struct stepCacheEntry {
  double dt = std::numeric_limits<double>::infinity();
  arma::mat E, F;
  stepTerms terms;
  std::vector<arma::mat> dE, ddE;
  std::vector<stepMoments> seriesD, seriesDD;
  bool seriesStateOnly = false;  // seriesD and seriesDD without their average parts
};

class stepLengthCache {
 public:
  // The quantities of length current.dt (a NaN length never matches).
  stepCacheEntry current;

  // true when current holds dt's quantities: they were the last, or a kept entry is copied in.
  bool recall(double dt);
  // After current was computed afresh: its length is remembered, and kept once it came back.
  void remember();
  // The kept entry of current's length takes the terms current has completed since recall.
  void storeCompleted();
  // Forgets every length.
  void clear() { *this = stepLengthCache(); }

  const std::vector<double>& seen() const { return mSeen; }
  const std::vector<stepCacheEntry>& kept() const { return mKept; }

 private:
  std::vector<double> mSeen;
  std::vector<stepCacheEntry> mKept;
};

#endif
