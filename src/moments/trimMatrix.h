#ifndef VELMORA_FILTER_TRIMMATRIX_H
#define VELMORA_FILTER_TRIMMATRIX_H

#include "../common/MatrixLib.h"

// Replaces M by its block of rows r0 .. r1-1 and columns c0 .. c1-1.
void trimMatrix(arma::mat& M, unsigned r0, unsigned c0, unsigned r1, unsigned c1);
// Drops the first r0 rows and the first c0 columns.
void trimMatrix(arma::mat& M, unsigned r0, unsigned c0);

#endif
