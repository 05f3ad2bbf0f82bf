// The C++ tests set up a filter's moments and times by hand; nothing else writes them.
#ifndef VELMORA_TESTS_FILTERTESTACCESS_H
#define VELMORA_TESTS_FILTERTESTACCESS_H

#include <vector>

#include "filter/OUprocess.h"

struct filterTestAccess {
  static filterState& state(OUprocess& p) { return p.mState; }
  static const filterState& state(const OUprocess& p) { return p.mState; }
  static stepLengthCache& steps(OUprocess& p) { return p.mSteps; }
  static std::vector<double>& times(OUprocess& p) { return p.mTimes; }
};

inline filterState& stateOf(OUprocess& p) { return filterTestAccess::state(p); }
inline const filterState& stateOf(const OUprocess& p) { return filterTestAccess::state(p); }
inline std::vector<double>& timesOf(OUprocess& p) { return filterTestAccess::times(p); }

#endif
