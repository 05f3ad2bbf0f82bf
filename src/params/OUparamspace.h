// The affine map from the optimiser's parameter vector to an OUparam, and its derivatives.
#ifndef VELMORA_PARAMS_OUPARAMSPACE_H
#define VELMORA_PARAMS_OUPARAMSPACE_H

#include <vector>

#include "../common/MatrixLib.h"
#include "OUparam.h"

class OUparamspace {
 public:
  unsigned nSeries;
  unsigned nGroups;
  bool hasStart;
  bool hasExo;
  bool indexByGroup;
  arma::vec varCenter;
  arma::mat startSpec;
  arma::mat thetaSpec;
  arma::mat groupOffsetSpec;
  arma::mat driftSpec;
  arma::mat lhsSpec;
  arma::mat diffusionSpec;
  arma::mat extraVarAddSpec;
  arma::mat extraVarMultSpec;
  arma::mat extraVarPowSpec;
  arma::mat betaSpec;
  // The loadings of the observed variables on the state, column-major (variables x d); zero
  // rows: every observation sees one state component.
  arma::mat loadingsSpec;
  // The Cholesky factor of Psi, the covariance of the random per-series coefficients, row by
  // row like the diffusion factor; no rows: none. Psi is q x q over the (component, term) pairs,
  // component by component, terms within (q = d with levels alone, d p with p terms each).
  arma::mat levelSpec;
  // The effects B of the inputs on the state, column-major (d x inputs); zero rows: no inputs.
  // inputImpulse: per input, 1 for an impulse, 0 for a held input.
  arma::mat inputSpec;
  arma::uvec inputImpulse;
  unsigned levelRows;  // q, 0 without random coefficients
  // Where the drift can be nonzero at all, from the zeros of the specifications (empty when a
  // left-hand side that is not diagonal mixes them); copied into every parameter record.
  arma::umat driftPattern;

  OUparamspace(unsigned nSeries, unsigned nGroups, bool hasStart, bool hasExo, bool indexByGroup,
               const arma::vec& varCenter, const arma::mat& startSpec, const arma::mat& thetaSpec,
               const arma::mat& groupOffsetSpec, const arma::mat& driftSpec,
               const arma::mat& lhsSpec, const arma::mat& diffusionSpec,
               const arma::mat& extraVarAddSpec, const arma::mat& extraVarMultSpec,
               const arma::mat& extraVarPowSpec, const arma::mat& betaSpec,
               const arma::mat& loadingsSpec = arma::mat(),
               const arma::mat& levelSpec = arma::mat(),
               const arma::mat& inputSpec = arma::mat(),
               const arma::uvec& inputImpulse = arma::uvec());

  // failed is set when the drift has an eigenvalue with negative real part.
  OUparam getParams(const arma::mat& par, bool& failed) const;
  OUparam getDParams(const arma::mat& par, unsigned k) const;
  OUparam getDDParams(const arma::mat& par, unsigned k, unsigned l) const;
  // Appends getDParams(par, k) for k in [kFrom, kTo) to first and, with pairs, getDDParams of
  // every pair i <= j of them (i outer) to second: what is shared is formed once.
  void getDerivativeRecords(const arma::mat& par, unsigned kFrom, unsigned kTo, bool pairs,
                            std::vector<OUparam>& first, std::vector<OUparam>& second) const;
};

// True when some eigenvalue of the square matrix M has a real part strictly below 0.
bool hasNegEigen(const arma::mat& M);

// Shapes shared by the map and its derivatives, so that both read a specification product alike.
namespace ouspec {

// x = (first column of par, 1): the last column of every specification is its constant part.
arma::mat withTrailingOne(const arma::mat& par);
// Integer part of sqrt(n).
unsigned squareSide(unsigned n);
// The column (column-major) as a square matrix of side squareSide(rows).
arma::mat toSquare(const arma::mat& column);
// d x d lower-triangular matrix filled row by row from l: l[0] = L(0,0), l[1] = L(1,0),
// l[2] = L(1,1), ...; entries beyond d(d+1)/2 are ignored, too few raise the bounds error.
arma::mat lowerByRows(const arma::mat& l, unsigned d);
// The loadings column as (rows / d) x d, or empty.
arma::mat loadingsMatrix(const arma::mat& column, unsigned d);
// The input effects column as d x (rows / d), or empty.
arma::mat inputMatrix(const arma::mat& column, unsigned d);
// The column as rows x nSeries when it holds one block of rows per series, else unchanged.
arma::mat perSeries(const arma::mat& column, unsigned rows, unsigned nSeries);

}  // namespace ouspec

#endif
