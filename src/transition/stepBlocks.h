// Step moments of a drift that, after a permutation of the components, is block triangular with
// a nilpotent block: random walks, integrated walks and trends beside stationary components,
// which may drift towards them (the coupling block A_12; the walks never drift towards them). The
// walk block's power series end after 2w - 1 terms (any product of w strictly triangular w x w
// matrices is zero), so they are its exact moments; the invertible block takes closed forms;
// the blocks that couple the two solve A_1 X + X A_2' = B, invertible as the spectra of A_1 and
// -A_2 (all zero) are apart. Without coupling, for each block pair (a, b), with
// Phi = int_0^dt E, Psi = int_0^dt Phi and the identities of the joint ODEs:
//   A_a Q_ab + Q_ab A_b' = S_ab - E_a S_ab E_b'
//   A_a C_ab + C_ab A_b' = S_ab Phi_b' - Phi_a S_ab E_b'                 (C = dt Cz)
//   A_a M_ab + M_ab A_b' = S_ab Psi_b' + Psi_a S_ab - Phi_a S_ab Phi_b'  (M = dt^2 Vavg)
// Nothing is inverted that is singular and nothing is doubled.
#ifndef VELMORA_FILTER_STEPBLOCKS_H
#define VELMORA_FILTER_STEPBLOCKS_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../params/OUparam.h"
#include "stepSeries.h"

struct driftBlocks {
  arma::uvec invertible;  // components of the invertible block (m of them, possibly none)
  arma::uvec walk;        // the nilpotent block, ordered so that its drift is strictly lower
                          // triangular; empty: the structure does not hold
  arma::mat A1, A2;       // the drift's blocks
  arma::mat lyapunovInv;  // inverse of kron(I, A_1) + kron(A_1, I)
  arma::mat crossInv;     // inverse of kron(I_w, A_1) + kron(A_2, I_m)
  double slowRate = 0.0;  // of A_1, as driftInverses measures it
  bool coupled = false;   // the invertible block drifts towards the walks (A_12 != 0)
  bool oneRate = false;   // A_1 is 1 x 1, A_2 = 0 and no coupling: independent walks beside one rate
  bool holds() const { return walk.n_elem > 0; }
  // Series terms after the first that the walk block needs to be exact (at least one, so that
  // a tape never reads a series as a closed form).
  int walkTerms() const;
};

// From the structural pattern of the drift (d x d, nonzero where the specification lets an
// entry be nonzero; empty: unknown) and its value. The structure holds when some components
// form connected groups of the pattern that are acyclic (no component drifts towards itself,
// directly or around a loop) and the remaining block has usable inverses.
driftBlocks findDriftBlocks(const arma::umat& pattern, const arma::mat& A);

stepMoments stepBlocks(const driftBlocks& b, const arma::mat& A, const arma::mat& Sigma,
                       double dt);
// The values of a step of two components, one rate beside one walk (driftBlocks::oneRate), into
// the four matrices in place: the same arithmetic as stepBlocks without the matrix library's
// temporaries, which at this size cost more than the forms. false (nothing written) for any
// other structure or size.
bool smallOneRateStep(const driftBlocks& b, const arma::mat& Sigma, double dt, arma::mat& G,
                      arma::mat& Qdt, arma::mat& Vavg, arma::mat& Cz);
stepMoments stepBlocksD(const driftBlocks& b, const arma::mat& A, const arma::mat& Sigma,
                        double dt, const arma::mat& dA, const arma::mat& dSigma);
stepMoments stepBlocksDD(const driftBlocks& b, const arma::mat& A, const arma::mat& Sigma,
                         double dt, const arma::mat& dAi, const arma::mat& dSigmai,
                         const arma::mat& dAj, const arma::mat& dSigmaj, const arma::mat& ddA,
                         const arma::mat& ddSigma);

// The reverse pass of a step length: <bar, d moments / d theta_k> for every record k, added to
// score (P x 1). Forward directions are cheaper here than a transposed pass: few records move
// the drift, and those that move the diffusion alone cost one evaluation of the values.
void stepBlocksBackward(const driftBlocks& b, const arma::mat& A, const arma::mat& Sigma,
                        double dt, const stepMoments& bar, const std::vector<OUparam>& dParams,
                        arma::mat& score);

#endif
