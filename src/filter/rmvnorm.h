#ifndef VELMORA_FILTER_RMVNORM_H
#define VELMORA_FILTER_RMVNORM_H

#include "../common/MatrixLib.h"

// One draw from N(mean, cov); the standard normals come one by one from the host's generator.
arma::vec rmvnorm(arma::vec mean, arma::mat cov);

#endif
