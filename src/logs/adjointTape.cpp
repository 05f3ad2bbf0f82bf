#include "adjointTape.h"

#include <algorithm>
#include <utility>

#include "../transition/stepTerms.h"

namespace {

void append(std::vector<double>& out, const arma::mat& X) {
  out.insert(out.end(), X.memptr(), X.memptr() + X.n_elem);
}

// The reverse pass reads E and q of every length, and I - E, G, Qdt, Hv and Cv only of one
// whose average is kept: n^2 doubles each, in that order, the last five only with the average.
std::size_t lengthSize(std::size_t nn, bool hasAverage) { return (hasAverage ? 7 : 2) * nn; }

void writeLength(double* to, const arma::mat& E, const stepTerms& t) {
  const std::size_t nn = E.n_elem;
  const auto put = [&](const arma::mat& X) {
    to = X.n_elem == nn ? std::copy_n(X.memptr(), nn, to) : std::fill_n(to, nn, 0.0);
  };
  put(E);
  put(t.q);
  if (!t.hasAverage) return;
  put(t.ImE);
  put(t.G);
  put(t.Qdt);
  put(t.Hv);
  put(t.Cv);
}

double* ptr(const double* p) { return const_cast<double*>(p); }

}  // namespace

void adjointTape::step(const stepEvent& e) {
  const double dt = e.dt;
  const stepTerms& t = e.terms;
  const arma::mat& E = e.E;
  const arma::uword n = E.n_rows;
  const std::size_t nn = n * n;
  mDim = n;
  // Equal lengths share one entry, so their adjoints are mapped to the parameters once; the
  // quantities are copied only for a new length, or for one first seen without its average.
  std::size_t index = mIndex.find(dt);
  if (index == lengthIndex::none) {
    index = mLengths.size();
    mLengths.push_back(
        tapeLength{dt, t.method, t.seriesTerms, t.hasAverage, mLengthData.size()});
    mLengthData.resize(mLengthData.size() + lengthSize(nn, t.hasAverage));
    writeLength(mLengthData.data() + mLengths.back().at, E, t);
    mIndex.insert(dt, index);
  } else if (e.withAverage && !mLengths[index].hasAverage) {
    // a length first seen without its average moves to a slot with room for it
    tapeLength& L = mLengths[index];
    L.method = t.method;
    L.seriesTerms = t.seriesTerms;
    L.hasAverage = t.hasAverage;
    L.at = mLengthData.size();
    mLengthData.resize(mLengthData.size() + lengthSize(nn, t.hasAverage));
    writeLength(mLengthData.data() + L.at, E, t);
  }
  if (mZeros.size() < 5 * nn) mZeros.assign(5 * nn, 0.0);

  const Moments& M = e.entry;
  const arma::uword r = M.C.n_rows;
  if (e.held) {
    mHeldSteps.push_back(heldStep{mSteps.size(), mInputData.size()});
    append(mInputData, *e.held);
  }
  const std::size_t at = mStepData.size();
  mSteps.push_back(tapeStep{index, e.withAverage, r + n, at});
  // m, then [C; P] column by column, in one growth of the array
  mStepData.resize(at + n + (r + n) * n);
  double* to = std::copy_n(M.m.memptr(), n, mStepData.data() + at);
  for (arma::uword j = 0; j < n; ++j) {
    to = std::copy_n(M.C.colptr(j), r, to);
    to = std::copy_n(M.P.colptr(j), n, to);
  }
  mEntries.push_back(logEntry::step);
}

void adjointTape::impulse(const arma::vec& v) {
  mImpulses.push_back(mInputData.size());
  append(mInputData, v);
  mEntries.push_back(logEntry::impulse);
}

// An instant is recorded by its position in (z, x), an average by its weights on z, an
// instant that sees a random level by its weights on (z, x), an observation of a loaded
// variable by its weights on (z, x) and its entry moments.
void adjointTape::observation(const observationEvent& e) {
  const observationSelector& sel = e.selector;
  const arma::uword index = sel.onState ? e.uz.n_rows + sel.k : 0;
  // A loaded observation keeps its weights on all of (z, x) and its entry moments, through
  // which the loadings are differentiated.
  const bool loaded = e.basis && e.entry;
  arma::rowvec joint;
  if (loaded) {
    joint = sel.joint(e.entry->z.n_rows, e.entry->m.n_rows);
  } else if (sel.isJoint()) {
    joint = sel.joint(e.uz.n_rows, sel.hx().n_elem);
  }
  const bool full = loaded || sel.isJoint();
  const arma::rowvec* weights = full ? &joint : (sel.onState ? nullptr : &sel.h());
  const arma::uword nWeights = weights ? weights->n_elem : 0;
  const arma::uword nU = e.degenerate ? 0 : e.uz.n_elem + e.ux.n_elem;
  mObservations.push_back(tapeObservation{&e.point, e.degenerate, index, nWeights, nU,
                                          mObsData.size(), e.v, e.S,
                                          loaded ? mLoaded.size() : tapeObservation::none});
  if (nWeights > 0) append(mObsData, *weights);
  if (nU > 0) {
    append(mObsData, e.uz);
    append(mObsData, e.ux);
  }
  if (loaded) {
    const Moments& M = *e.entry;
    mLoaded.push_back(tapeLoaded{
        arma::join_cols(M.z, M.m),
        arma::join_cols(arma::join_rows(M.W, M.C), arma::join_rows(M.C.t(), M.P)), *e.basis});
  }
  mEntries.push_back(logEntry::observation);
}

void adjointTape::clear() {
  mIndex.clear();
  mLengths.clear();
  mLengthData.clear();
  mSteps.clear();
  mStepData.clear();
  mObservations.clear();
  mLoaded.clear();
  mObsData.clear();
  mHeldSteps.clear();
  mImpulses.clear();
  mInputData.clear();
  clearEntries();
}

void adjointTape::swap(adjointTape& other) {
  std::swap(mDim, other.mDim);
  mLengths.swap(other.mLengths);
  mSteps.swap(other.mSteps);
  mObservations.swap(other.mObservations);
  mLoaded.swap(other.mLoaded);
  mLengthData.swap(other.mLengthData);
  mStepData.swap(other.mStepData);
  mObsData.swap(other.mObsData);
  mHeldSteps.swap(other.mHeldSteps);
  mImpulses.swap(other.mImpulses);
  mInputData.swap(other.mInputData);
  mZeros.swap(other.mZeros);
  mBars.swap(other.mBars);
  std::swap(mIndex, other.mIndex);
  mEntries.swap(other.mEntries);
  mRemovedRows.swap(other.mRemovedRows);
  mMerges.swap(other.mMerges);
  std::swap(mMergeCount, other.mMergeCount);
}

std::size_t adjointTape::bytes() const {
  std::size_t b = sizeof(double) * (mLengthData.capacity() + mStepData.capacity() +
                                    mObsData.capacity() + mZeros.capacity() +
                                    mBars.capacity()) +
                  sizeof(tapeLength) * mLengths.capacity() + sizeof(tapeStep) * mSteps.capacity() +
                  sizeof(tapeObservation) * mObservations.capacity() +
                  sizeof(tapeLoaded) * mLoaded.capacity() +
                  sizeof(unsigned) * mRemovedRows.capacity() +
                  sizeof(logEntry) * mEntries.capacity() +
                  sizeof(intervalMerge) * mMerges.capacity() + mIndex.bytes() +
                  sizeof(heldStep) * mHeldSteps.capacity() +
                  sizeof(std::size_t) * mImpulses.capacity() +
                  sizeof(double) * mInputData.capacity();
  for (const intervalMerge& m : mMerges)
    b += sizeof(arma::uword) * m.run.capacity() + sizeof(double) * m.weight.capacity();
  return b;
}

// A length without its average shows zeros for the terms it does not hold.
tapeLengthView::tapeLengthView(const adjointTape& tape, const tapeLength& L)
    : E(ptr(tape.lengthData(L)), tape.mDim, tape.mDim, false, true),
      q(E.memptr() + E.n_elem, E.n_elem, false, true),
      ImE(L.hasAverage ? q.memptr() + E.n_elem : ptr(tape.zeros()), tape.mDim, tape.mDim, false,
          true),
      G(ImE.memptr() + E.n_elem, tape.mDim, tape.mDim, false, true),
      Qdt(G.memptr() + E.n_elem, tape.mDim, tape.mDim, false, true),
      Hv(Qdt.memptr() + E.n_elem, E.n_elem, false, true),
      Cv(Hv.memptr() + E.n_elem, E.n_elem, false, true) {}

tapeStepView::tapeStepView(const adjointTape& tape, const tapeStep& s)
    : m(ptr(tape.stepData(s)), tape.mDim, false, true),
      cross(m.memptr() + tape.mDim, s.rows, tape.mDim, false, true) {}

tapeObservationView::tapeObservationView(const adjointTape& tape, const tapeObservation& o)
    : weights(ptr(tape.observationData(o)), o.nWeights, false, true),
      u(weights.memptr() + o.nWeights, o.nU, false, true),
      loaded(o.loaded == tapeObservation::none ? nullptr : &tape.mLoaded[o.loaded]) {}
