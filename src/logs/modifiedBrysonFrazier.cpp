// Backward pass of Bierman's modified Bryson-Frazier smoother over the joint space of the current
// state x (n) and the stacked interval averages z (r). With the adjoints lambda = (lx, lz) and
// Lambda = [[Lxx, Lzx'], [Lzx, Lzz]], a record's smoothed moments are
//   mean = m - [P, C'] lambda,  cov = P - [P, C'] Lambda [P; C].
#include "modifiedBrysonFrazier.h"

#include <stdexcept>

#include "../transition/stepTerms.h"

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
  if (sel.isJoint()) {
    // a level and its component at once: gain and selector over (x, z)
    const arma::mat gain = arma::join_cols(e.ux, e.uz) / e.S;
    const arma::mat h = arma::join_rows(sel.hx(), sel.h());
    addObservation(false, arma::mat(), gain, h, e.v, e.S);
    mObservations.back().joint = true;
    return;
  }
  if (sel.onState || sel.onX()) {
    // a unit selector, or the loadings of an instant: both act on x alone
    arma::mat h(1, e.ux.n_rows, arma::fill::zeros);
    if (sel.onState) {
      h(0, sel.k) = 1.0;
    } else {
      h = sel.h();
    }
    addObservation(true, e.uz.t(), e.ux / e.S, h, e.v, e.S);
  } else {
    addObservation(false, e.ux.t(), e.uz / e.S, sel.h(), e.v, e.S);
  }
}

void modifiedBrysonFrazier::record(const recordInfo& r) {
  mRecords.push_back(r);
  mEntries.push_back(logEntry::record);
}

void modifiedBrysonFrazier::prediction(const predictionEvent& e) {
  mPredictions.push_back({e.point.observation, e.mean, e.var, e.uz, e.ux});
  mEntries.push_back(logEntry::prediction);
}

void modifiedBrysonFrazier::clear() {
  mObservations.clear();
  mTransforms.clear();
  mRecords.clear();
  mPredictions.clear();
  clearEntries();
}

namespace {

void inconsistentLog() {
  throw std::logic_error("smoothBackward(): log entry without its record");
}

// The update above on the stacked adjoints, for a selector over both x and z (T = Hj', B = Kj').
void jointObservationBackward(const observationInfo& o, arma::mat& lx, arma::mat& lz,
                              arma::mat& Lxx, arma::mat& Lzz, arma::mat& Lzx) {
  const arma::uword n = lx.n_rows, r = lz.n_rows;
  const arma::mat& T = o.selectorT;
  const arma::mat& B = o.gainT;
  const double S = o.innovationVar;
  arma::mat l = arma::join_cols(lx, lz);
  arma::mat L = arma::join_cols(arma::join_rows(Lxx, Lzx.t()), arma::join_rows(Lzx, Lzz));
  l -= T * (B * l) + T * (o.innovation / S);
  const arma::mat LK = L * B.t();  // Lambda Kj
  L += T * (B * LK) * T.t() - LK * T.t() - T * LK.t() + T * T.t() / S;
  lx = l.head_rows(n);
  lz = l.tail_rows(r);
  Lxx = L.submat(0, 0, n - 1, n - 1);
  Lzx = L.submat(n, 0, n + r - 1, n - 1);
  Lzz = L.submat(n, n, n + r - 1, n + r - 1);
}

}  // namespace

// The adjoints start at zero at the end of the log, with z as large as it was there: the last
// record's rows, grown by every later time step and shrunk by every later removal (an output
// time inside an averaging interval leaves such entries behind it).
arma::uword modifiedBrysonFrazier::avgRowsAtEnd() const {
  // the rows of z at the last record or prediction, whichever the log holds later
  std::size_t last = mEntries.size();
  while (last-- > 0 && mEntries[last] != logEntry::record &&
         mEntries[last] != logEntry::prediction) {
  }
  const bool atRecord = mEntries[last] == logEntry::record;
  long long rows = static_cast<long long>(atRecord ? mRecords.back().avgMean.n_rows
                                                   : mPredictions.back().uz.n_rows);
  const long long n = static_cast<long long>(atRecord ? mRecords.back().stateMean.n_rows
                                                      : mPredictions.back().ux.n_rows);
  std::size_t removal = mRemovedRows.size(), merge = merges();
  for (std::size_t k = mEntries.size(); k-- > last + 1;) {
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

// The smoothed levels b (the head of z) below the state: with the joint mean (m, z) and
// covariance [[P, C'], [C, W]], mean_b = z_b - C_b lx - W_b. lz and
// cov_b = W_bb - S_b Lambda S_b' with S_b = [C_b, W_b.]; their covariance with x fills the
// off-diagonal blocks.
void modifiedBrysonFrazier::appendLevels(const recordInfo& rec, const arma::mat& lx,
                                         const arma::mat& lz, const arma::mat& Lxx,
                                         const arma::mat& Lzz, const arma::mat& Lzx,
                                         arma::mat& mean, arma::mat& cov) const {
  const arma::uword n = rec.stateMean.n_rows, L = mLead;
  const arma::mat& Pm = rec.stateCov;
  const arma::mat& C = rec.avgStateCov;
  const arma::mat Cb = C.head_rows(L);
  const arma::mat Wb = rec.avgCov.head_rows(L);
  const arma::mat xRow = arma::join_rows(Pm, C.t());  // [P, C']: Cov(x, (x, z))
  const arma::mat bRow = arma::join_rows(Cb, Wb);     // Cov(b, (x, z))
  const arma::mat Lam = arma::join_cols(arma::join_rows(Lxx, Lzx.t()), arma::join_rows(Lzx, Lzz));
  mean.resize(n + L, mean.n_cols);
  cov.resize(n + L, n + L);
  mean.tail_rows(L) = rec.avgMean.head_rows(L) - Cb * lx - Wb * lz;
  const arma::mat bx = Cb - bRow * Lam * xRow.t();
  cov.submat(n, 0, n + L - 1, n - 1) = bx;
  cov.submat(0, n, n - 1, n + L - 1) = bx.t();
  cov.submat(n, n, n + L - 1, n + L - 1) =
      rec.avgCov.submat(0, 0, L - 1, L - 1) - bRow * Lam * bRow.t();
}

void modifiedBrysonFrazier::smoothBackward(std::vector<double>& times, arma::cube& means,
                                           arma::cube& variances,
                                           std::vector<smoothedPrediction>* predictions) {
  if (mRecords.empty() && mPredictions.empty()) return;
  const std::size_t N = mRecords.size();
  const arma::uword n =
      N > 0 ? mRecords.back().stateMean.n_rows : mPredictions.back().ux.n_rows;
  if (N > 0) {
    const arma::uword rows = n + mLead;
    means.resize(rows, mRecords.back().stateMean.n_cols, N);
    variances.resize(rows, rows, N);
    times.resize(N);
  }

  const arma::uword r = avgRowsAtEnd();
  arma::mat lx(n, 1, arma::fill::zeros);
  arma::mat lz(r, 1, arma::fill::zeros);
  arma::mat Lxx(n, n, arma::fill::zeros);
  arma::mat Lzz(r, r, arma::fill::zeros);
  arma::mat Lzx(r, n, arma::fill::zeros);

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
          if (o.joint) {
            jointObservationBackward(o, lx, lz, Lxx, Lzz, Lzx);
          } else if (o.instantaneous) {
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
        // Dropped intervals carry no information backwards: zero adjoint rows in front (after
        // the levels).
        if (mLead > 0) {
          lz.insert_rows(mLead, m);
          Lzx.insert_rows(mLead, m);
          Lzz.insert_rows(mLead, m);
          Lzz.insert_cols(mLead, m);
        } else {
          lz = arma::join_cols(arma::mat(m, lz.n_cols, arma::fill::zeros), lz);
          Lzx = arma::join_cols(arma::mat(m, Lzx.n_cols, arma::fill::zeros), Lzx);
          arma::mat grown(m + Lzz.n_rows, m + Lzz.n_cols, arma::fill::zeros);
          if (Lzz.n_elem > 0) grown(m, m, arma::size(Lzz)) = Lzz;
          Lzz = std::move(grown);
        }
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
        if (mLead == 0) {
          means.slice(k) = rec.stateMean - Pm * lx - C.t() * lz;
          variances.slice(k) =
              Pm - Pm * Lxx * Pm - C.t() * Lzx * Pm - Pm * Lzx.t() * C - C.t() * Lzz * C;
        } else {
          arma::mat mean = rec.stateMean - Pm * lx - C.t() * lz;
          arma::mat cov =
              Pm - Pm * Lxx * Pm - C.t() * Lzx * Pm - Pm * Lzx.t() * C - C.t() * Lzz * C;
          appendLevels(rec, lx, lz, Lxx, Lzz, Lzx, mean, cov);
          means.slice(k) = mean;
          variances.slice(k) = cov;
        }
        times[k] = rec.time;
        mRecords.pop_back();
        break;
      }
      case logEntry::prediction: {
        if (mPredictions.empty()) inconsistentLog();
        // y's share of the record formulas: mean = my - u' lambda, var = Sy - u' Lambda u
        const predictionInfo& p = mPredictions.back();
        if (predictions) {
          double mean = p.mean - arma::dot(p.ux, lx);
          double var = p.var - arma::as_scalar(p.ux.t() * Lxx * p.ux);
          if (lz.n_rows > 0) {
            mean -= arma::dot(p.uz, lz);
            var -= arma::as_scalar(p.uz.t() * Lzz * p.uz) +
                   2.0 * arma::as_scalar(p.uz.t() * Lzx * p.ux);
          }
          predictions->push_back({p.index, mean, var});
        }
        mPredictions.pop_back();
        break;
      }
      default:
        break;
    }
    mEntries.pop_back();
  }
  clear();
}
