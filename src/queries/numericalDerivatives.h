// Finite differences of minus the log-likelihood and their Richardson combinations.
#ifndef VELMORA_QUERIES_NUMERICALDERIVATIVES_H
#define VELMORA_QUERIES_NUMERICALDERIVATIVES_H

#include "../common/MatrixLib.h"
#include "../driver/OUsuper.h"

// (L(q - h e_i) - L(q + h e_i)) / (2h)
double numderiv(const OUsuper& model, const arma::mat& params, double h, unsigned i);
// (L(q) - L(q + h e_i)) / h: forward for h > 0, backward for h < 0
double numderivside(const OUsuper& model, const arma::mat& params, double h, unsigned i);
// mixed second difference with steps h in i and in j (i != j)
double numsecderiv(const OUsuper& model, const arma::mat& params, double h, unsigned i, unsigned j);
// pure second difference with step 2h
double numsecderivdiag(const OUsuper& model, const arma::mat& params, double h, unsigned i);

// Gradient of the objective, (4 D(h/2) - D(h)) / 3 per component, falling back to one-sided
// differences where that is not finite; traces at levels above 1.
arma::mat numericalGradient(const OUsuper& model, const arma::mat& params, double h);
// Hessian of the objective by the same extrapolation; exactly symmetric.
arma::mat numericalHessian(const OUsuper& model, const arma::mat& params, double h);

// The per-call mark of the gradient entry points: ":" at level 1, "." at level 0.
void gradientMark();

#endif
