// The gradient of the objective (minus the log-likelihood) at a call's parameters: analytic from
// the reverse-mode pass, or Richardson differences when the model has a positive step. The
// gradient entry point and the fused one share it, so their gradients agree to the bit.
#ifndef VELMORA_INTERFACE_OBJECTIVEGRADIENT_H
#define VELMORA_INTERFACE_OBJECTIVEGRADIENT_H

#include "Interface.h"

// With logLik non-null it also receives the log-likelihood: from the same pass when analytic,
// from one more plain pass when numerical.
arma::mat objectiveGradient(ModelCall& call, double* logLik);

#endif
