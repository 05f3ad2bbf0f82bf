// Merging adjacent kept interval averages. Blocks j of the stack z (n rows each, the averages
// over [t_j, t_(j+1)]) are grouped into runs; a run becomes one block, the length-weighted mean
//   z_run = sum_j (d_j / D) z_j,  d_j = t_(j+1) - t_j,  D = sum of the run's d_j.
// When no later observation starts inside a run, every later observation weighs the blocks of a
// run in proportion to their lengths, so it sees the same functional of the path: the merge is
// exact. It is a fixed linear map z -> M z (it depends on the times alone), so every moment and
// every derivative moment of z transforms by M; the smoother and any reverse pass apply M'.
#ifndef VELMORA_FILTER_INTERVALMERGE_H
#define VELMORA_FILTER_INTERVALMERGE_H

#include <vector>

#include "../common/MatrixLib.h"

struct intervalMerge {
  arma::uword n = 0;             // rows per block
  arma::uword lead = 0;          // rows before the first block (random levels), kept as they are
  std::vector<arma::uword> run;  // new block of each old block, non-decreasing from 0
  std::vector<double> weight;    // d_j / D of each old block

  // The map that merges the blocks between consecutive kept boundaries of times (the first and
  // the last element of times are always kept). keep(b) says whether times[b] stays a boundary.
  template <class Keep>
  static intervalMerge between(const std::vector<double>& times, arma::uword n, Keep keep) {
    intervalMerge m;
    m.assign(times, n, keep);
    return m;
  }
  // The same map into this one (its vectors keep their capacity).
  template <class Keep>
  void assign(const std::vector<double>& times, arma::uword n, Keep keep, arma::uword lead = 0);

  arma::uword oldRows() const { return lead + n * run.size(); }
  arma::uword newRows() const { return lead + (run.empty() ? 0 : n * (run.back() + 1)); }
  bool merges() const { return newRows() < oldRows(); }

  void rows(arma::mat& X) const;            // X <- M X
  void both(arma::mat& W) const;            // W <- M W M'
  void rowsTransposed(arma::mat& Y) const;  // Y <- M' Y
  void bothTransposed(arma::mat& L) const;  // L <- M' L M
};

template <class Keep>
void intervalMerge::assign(const std::vector<double>& times, arma::uword n_, Keep keep,
                           arma::uword lead_) {
  intervalMerge& m = *this;
  m.n = n_;
  m.lead = lead_;
  const std::size_t blocks = times.size() < 2 ? 0 : times.size() - 1;
  m.run.resize(blocks);
  m.weight.resize(blocks);
  arma::uword current = 0;
  for (std::size_t j = 0; j < blocks; ++j) {
    if (j > 0 && keep(j)) ++current;  // times[j] starts a new run
    m.run[j] = current;
    m.weight[j] = times[j + 1] - times[j];
  }
  // each length as its share of its run's length
  std::size_t j = 0;
  while (j < blocks) {
    std::size_t k = j;
    double total = 0.0;
    while (k < blocks && m.run[k] == m.run[j]) total += m.weight[k++];
    for (std::size_t i = j; i < k; ++i) m.weight[i] /= total;
    j = k;
  }
}

#endif
