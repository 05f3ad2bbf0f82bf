// Dump of the parameter record of a parameter vector, for tracing an optimisation.
#include <ostream>

#include "../common/Host.h"
#include "OUsuper.h"

void OUsuper::printParams(const arma::mat& params) const {
  bool failed = false;
  const OUparam p = paramSpace.getParams(params, failed);
  std::ostream& out = velmora::host::console();
  if (failed) {
    out << std::endl << "Failed to set parameters." << std::endl << std::endl;
    return;
  }
  out << std::endl << (p.hasStart ? "Start" : "No start") << std::endl;
  // Pointers keep the braced list from copying the eight matrices. They are printed without
  // labels, so their order here is what identifies them in the output.
  for (const arma::mat* m : {&p.start, &p.theta, &p.groupOffset, &p.drift, &p.diffusion,
                             &p.extraVarAdd, &p.extraVarMult, &p.extraVarPow})
    out << *m << std::endl;
  out << (p.hasExo ? "Exo" : "No exo") << std::endl;
  out << p.beta << std::endl;
  // Loadings appear only when present, whereas beta above is printed even after "No exo".
  if (p.hasLoadings()) out << "Loadings" << std::endl << p.loadings << std::endl;
  out << std::endl;
}
