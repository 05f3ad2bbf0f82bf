#include "OUparam.h"

// The bounds-checked element access of the matrix library raises its own out-of-range error,
// which the entry point hands on to the user unchanged.

double OUparam::getVarCenter(unsigned group, unsigned variable) const {
  return varCenter(indexByGroup ? group : variable);
}

double OUparam::getExtraVarAdd(unsigned group, unsigned variable) const {
  return extraVarAdd(indexByGroup ? group : variable, 0);
}

double OUparam::getExtraVarMult(unsigned group, unsigned variable) const {
  return extraVarMult(indexByGroup ? group : variable, 0);
}

double OUparam::getExtraVarPow(unsigned group, unsigned variable) const {
  return extraVarPow(indexByGroup ? group : variable, 0);
}
