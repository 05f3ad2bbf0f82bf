// The carriers of the filter's reverse pass and the adjoint of each of its operations, each
// defined beside its forward operation: observationBackward in addObservation.cpp, removalBackward
// in removeTime.cpp, mergeBackward in mergeIntervals.cpp, stepBackward in addTime.cpp and the
// inputs' adjoints in addInput.cpp. adjointScore.cpp runs them over a tape.
#ifndef VELMORA_FILTER_ADJOINTSTATE_H
#define VELMORA_FILTER_ADJOINTSTATE_H

#include <vector>

#include "../common/MatrixLib.h"
#include "../model/seriesPoint.h"
#include "../params/OUparam.h"
#include "../logs/adjointTape.h"
#include "../transition/inputTerms.h"
#include "../moments/intervalMerge.h"

// The adjoints of the joint mean and covariance, muBar and SigmaBar (kept symmetric).
struct adjointState {
  arma::vec muBar;
  arma::mat SigmaBar;
  // over memory that outlives the series (it would allocate once per series otherwise)
  explicit adjointState(std::vector<double>& scratch) : mScratch(scratch) {}
  // n doubles of scratch for an operation's reverse pass
  double* scratch(std::size_t n) {
    if (mScratch.size() < n) mScratch.resize(n);
    return mScratch.data();
  }

 private:
  std::vector<double>& mScratch;
};

// Adjoints of the step quantities of one step length, summed over its steps: five n x n
// matrices over the workspace at p.
struct lengthAdjoints {
  arma::mat G, E, Qdt, Vavg, Cz;
  lengthAdjoints(double* p, arma::uword n)
      : G(p, n, n, false, true), E(p + n * n, n, n, false, true),
        Qdt(p + 2 * n * n, n, n, false, true), Vavg(p + 3 * n * n, n, n, false, true),
        Cz(p + 4 * n * n, n, n, false, true) {}
};

// <X, Y> for members of equal shape; a member no observation uses may be empty.
inline double inner(const arma::mat& X, const arma::mat& Y) {
  return X.n_elem == 0 ? 0.0 : arma::accu(X % Y);
}

// Adjoints of the members that enter an observation directly, through its adjusted value
// a = y - theta - group offset - exo beta and its variance R (observationVariance).
struct directAdjoints {
  arma::mat theta, groupOffset, beta, add, mult, pow, loadings;

  explicit directAdjoints(const OUparam& p)
      : theta(arma::size(p.theta), arma::fill::zeros),
        groupOffset(arma::size(p.groupOffset), arma::fill::zeros),
        beta(p.hasExo ? arma::mat(arma::size(p.beta), arma::fill::zeros) : arma::mat()),
        add(arma::size(p.extraVarAdd), arma::fill::zeros),
        mult(arma::size(p.extraVarMult), arma::fill::zeros),
        pow(arma::size(p.extraVarPow), arma::fill::zeros),
        loadings(arma::size(p.loadings), arma::fill::zeros) {}

  // An observation's adjusted value a and variance R with adjoints aBar and RBar.
  void addObservation(const OUparam& p, const seriesPoint& point, double aBar, double RBar);

  double contract(const OUparam& D) const {
    return inner(theta, D.theta) + inner(groupOffset, D.groupOffset) + inner(beta, D.beta) +
           inner(add, D.extraVarAdd) + inner(mult, D.extraVarMult) + inner(pow, D.extraVarPow) +
           inner(loadings, D.loadings);
  }
};

// The observation's update read backwards: the adjoints of its value and variance in aBar, RBar.
void observationBackward(const tapeObservation& o, const tapeObservationView& ov, adjointState& s,
                         double& aBar, double& RBar, directAdjoints& direct);
// The removal of `rows` leading rows (after `lead` rows of random coefficients) read backwards.
void removalBackward(unsigned rows, arma::uword lead, adjointState& s);
// A merge of the kept intervals read backwards.
void mergeBackward(const intervalMerge& merge, arma::uword n, adjointState& s);
// A time step read backwards; its step quantities' adjoints add to those of its length at bars
// (laid out as lengthAdjoints).
void stepBackward(const adjointTape& tape, const tapeStep& step, arma::uword n, adjointState& s,
                  double* bars);

// The inputs' part of the reverse pass. A step driven by b = B u added F b to the state and
// K b / dt to its average: with their adjoints mue and mug after the step, B gains
// F' mue u' + K' mug u' / dt and (F, K) gain (mue b', mug b' / dt), which one Frechet derivative
// of the block exponential at M' maps onto A (<X, L(M, D)> = <L(M', X), D>). An impulse v
// gives B the adjoint of the state times v'.
class inputAdjoints {
 public:
  inputAdjoints(const OUparam& p, const adjointTape& tape)
      : mP(p), mTape(tape), mNext(tape.mHeldSteps.size()), mImpulse(tape.mImpulses.size()) {
    if (p.hasInputs()) mBbar.zeros(p.input.n_rows, p.input.n_cols);
  }

  void impulse(const adjointState& s);

  // Before the step's own reverse pass: muBar is that of the moments after the step. By hand:
  // on small states the library's temporaries would cost more than the step.
  void step(std::size_t index, const tapeStep& st, const adjointState& s, arma::uword n);

  void finish(arma::mat& Abar) const;

  double contract(const OUparam& D) const {
    return D.input.n_elem > 0 ? arma::accu(mBbar % D.input) : 0.0;
  }

 private:
  struct lengthTerms {
    double dt = -1.0;
    inputStepTerms terms;
    arma::mat Fbar, Kbar;
  };
  lengthTerms& termsOf(std::size_t length, double dt, arma::uword n);
  const OUparam& mP;
  const adjointTape& mTape;
  std::size_t mNext, mImpulse;
  arma::mat mBbar;
  std::vector<double> mB;  // b = B u of the step
  std::vector<lengthTerms> mLengths;
};

#endif
