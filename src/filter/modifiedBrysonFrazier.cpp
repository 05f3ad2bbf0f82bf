// Backward pass of Bierman's modified Bryson-Frazier smoother over the joint space of the current
// state x (n) and the stacked interval averages z (r). With the adjoints lambda = (lx, lz) and
// Lambda = [[Lxx, Lzx'], [Lzx, Lzz]], a record's smoothed moments are
//   mean = m - [P, C'] lambda,  cov = P - [P, C'] Lambda [P; C].
#include "modifiedBrysonFrazier.h"

#include <stdexcept>

#include "OUprocess.h"

void modifiedBrysonFrazier::addObservation(bool instantaneous, const arma::mat& cross,
                                           const arma::mat& gain, const arma::mat& selector,
                                           double innovation, double innovationVar) {
  mObservations.push_back(
      {instantaneous, cross / innovationVar, gain.t(), selector.t(), innovation, innovationVar});
  mEntries.push_back(logEntry::observation);
}

void modifiedBrysonFrazier::step(const stepEvent& e) {
  mTransforms.push_back(transformInfo{e.terms.G, e.E});
  mEntries.push_back(logEntry::step);
  // A step that keeps no average is the full step and the removal of the one interval it
  // would have kept.
  if (!e.withAverage) removal(static_cast<unsigned>(e.E.n_rows));
}

// The active side's gain and the passive side's cross: an instant conditions x and moves z
// through C(., k); an average conditions z and moves x through h C.
void modifiedBrysonFrazier::observation(const observationEvent& e) {
  if (e.degenerate) return;
  const observationSelector& sel = e.selector;
  if (sel.onState) {
    arma::mat h(1, e.ux.n_rows, arma::fill::zeros);
    h(0, sel.k) = 1.0;
    addObservation(true, e.uz.t(), e.ux / e.S, h, e.v, e.S);
  } else {
    addObservation(false, e.ux.t(), e.uz / e.S, sel.h(), e.v, e.S);
  }
}

void modifiedBrysonFrazier::record(const recordInfo& r) {
  mRecords.push_back(r);
  mEntries.push_back(logEntry::record);
}

void modifiedBrysonFrazier::clear() {
  mObservations.clear();
  mTransforms.clear();
  mRecords.clear();
  clearEntries();
}

namespace {

void inconsistentLog() {
  throw std::logic_error("smoothBackward(): log entry without its record");
}

}  // namespace

// The adjoints start at zero at the end of the log, with z as large as it was there: the last
// record's rows, grown by every later time step and shrunk by every later removal (an output
// time inside an averaging interval leaves such entries behind it).
arma::uword modifiedBrysonFrazier::avgRowsAtEnd() const {
  const recordInfo& last = mRecords.back();
  long long rows = static_cast<long long>(last.avgMean.n_rows);
  const long long n = static_cast<long long>(last.stateMean.n_rows);
  std::size_t removal = mRemovedRows.size(), merge = merges();
  for (std::size_t k = mEntries.size(); k-- > 0 && mEntries[k] != logEntry::record;) {
    if (mEntries[k] == logEntry::step) rows += n;
    if (mEntries[k] == logEntry::removal) {
      if (removal == 0) inconsistentLog();
      rows -= static_cast<long long>(mRemovedRows[--removal]);
    }
    if (mEntries[k] == logEntry::merge) {
      if (merge == 0) inconsistentLog();
      --merge;
      rows -= static_cast<long long>(mergeAt(merge).oldRows() - mergeAt(merge).newRows());
    }
  }
  if (rows < 0) inconsistentLog();
  return static_cast<arma::uword>(rows);
}

void modifiedBrysonFrazier::smoothBackward(std::vector<double>& times, arma::cube& means,
                                           arma::cube& variances) {
  if (mRecords.empty()) return;
  const std::size_t N = mRecords.size();
  const recordInfo& lastRecord = mRecords.back();
  means.resize(lastRecord.stateMean.n_rows, lastRecord.stateMean.n_cols, N);
  variances.resize(lastRecord.stateCov.n_rows, lastRecord.stateCov.n_cols, N);
  times.resize(N);

  const arma::uword r = avgRowsAtEnd();
  arma::mat lx(arma::size(lastRecord.stateMean), arma::fill::zeros);
  arma::mat lz(r, lastRecord.stateMean.n_cols, arma::fill::zeros);
  arma::mat Lxx(arma::size(lastRecord.stateCov), arma::fill::zeros);
  arma::mat Lzz(r, r, arma::fill::zeros);
  arma::mat Lzx(r, lastRecord.stateCov.n_cols, arma::fill::zeros);

  while (!mEntries.empty()) {
    switch (mEntries.back()) {
      case logEntry::observation: {
        if (mObservations.empty()) inconsistentLog();
        const observationInfo& o = mObservations.back();
        const double S = o.innovationVar;
        if (S > 0) {
          const arma::mat& A = o.scaledCross;
          const arma::mat& B = o.gainT;
          const arma::mat& T = o.selectorT;
          const double v = o.innovation;
          // lambda <- (I - Kj Hj)' lambda - Hj' v/S; Lambda <- (I - Kj Hj)' Lambda (I - Kj Hj)
          // + Hj' Hj / S, with Hj selecting the observed quantity and Kj the joint gain.
          if (o.instantaneous) {
            lx -= T * (B * lx);
            if (lz.n_rows > 0) lx -= T * (A * lz);
            lx -= T * v / S;
            Lxx -= (Lxx * B.t()) * T.t();
            if (lz.n_rows > 0) {
              Lxx -= Lzx.t() * A.t() * T.t();
              Lzx -= (Lzx * B.t() + Lzz * A.t()) * T.t();
            }
            Lxx -= T * (B * Lxx);
            if (lz.n_rows > 0) Lxx -= T * (A * Lzx);
            Lxx += T * T.t() / S;
          } else {
            lz -= T * (B * lz);
            lz -= T * (A * lx);
            lz -= T * v / S;
            Lzz -= T * (B * Lzz + A * Lzx.t());
            Lzx -= T * (B * Lzx + A * Lxx);
            Lzz -= (Lzz * B.t() + Lzx * A.t()) * T.t();
            Lzz += T * T.t() / S;
          }
        }
        mObservations.pop_back();
        break;
      }
      case logEntry::step: {
        if (mTransforms.empty()) inconsistentLog();
        const transformInfo& tr = mTransforms.back();
        const arma::mat& G = tr.G;
        const arma::mat& E = tr.E;
        const arma::uword n = E.n_rows;
        const arma::uword r = lz.n_rows;
        // Going forward x_new = E x and the new block of z = G x.
        lx = E.t() * lx + G.t() * lz.tail_rows(n);
        const arma::uword rk = r - n;
        lz.resize(rk, lz.n_cols);
        const arma::mat Zl = Lzx.tail_rows(n);
        const arma::mat Zll = Lzz(arma::span(rk, r - 1), arma::span(rk, r - 1));
        Lxx = E.t() * Lxx * E + G.t() * Zl * E + E.t() * Zl.t() * G + G.t() * Zll * G;
        if (rk > 0) {
          Lzx = Lzx.head_rows(rk) * E + Lzz(arma::span(0, rk - 1), arma::span(rk, r - 1)) * G;
        } else {
          Lzx.set_size(0, E.n_cols);
        }
        Lzz.resize(rk, rk);
        mTransforms.pop_back();
        break;
      }
      case logEntry::removal: {
        if (mRemovedRows.empty()) inconsistentLog();
        const arma::uword m = mRemovedRows.back();
        // Dropped intervals carry no information backwards: zero adjoint rows in front.
        lz = arma::join_cols(arma::mat(m, lz.n_cols, arma::fill::zeros), lz);
        Lzx = arma::join_cols(arma::mat(m, Lzx.n_cols, arma::fill::zeros), Lzx);
        arma::mat grown(m + Lzz.n_rows, m + Lzz.n_cols, arma::fill::zeros);
        if (Lzz.n_elem > 0) grown(m, m, arma::size(Lzz)) = Lzz;
        Lzz = std::move(grown);
        mRemovedRows.pop_back();
        break;
      }
      case logEntry::merge: {
        if (merges() == 0) inconsistentLog();
        // forward z <- M z, so lambda_z <- M' lambda_z and Lambda <- M' Lambda M on z
        const intervalMerge& m = mergeAt(merges() - 1);
        m.rowsTransposed(lz);
        m.rowsTransposed(Lzx);
        m.bothTransposed(Lzz);
        popMerge();
        break;
      }
      case logEntry::record: {
        if (mRecords.empty()) inconsistentLog();
        const recordInfo& rec = mRecords.back();
        const std::size_t k = mRecords.size() - 1;
        const arma::mat& Pm = rec.stateCov;
        const arma::mat& C = rec.avgStateCov;
        means.slice(k) = rec.stateMean - Pm * lx - C.t() * lz;
        variances.slice(k) =
            Pm - Pm * Lxx * Pm - C.t() * Lzx * Pm - Pm * Lzx.t() * C - C.t() * Lzz * C;
        times[k] = rec.time;
        mRecords.pop_back();
        break;
      }
      default:
        break;
    }
    mEntries.pop_back();
  }
  clear();
}
