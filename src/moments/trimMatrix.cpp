// Index arithmetic is unsigned 32-bit on purpose: a block that is empty in either direction
// (including a wrapped-around extent whose product is 0) only resizes M.
#include "trimMatrix.h"

#include <cstdint>
#include <stdexcept>

void trimMatrix(arma::mat& M, unsigned r0, unsigned c0, unsigned r1, unsigned c1) {
  const std::uint32_t nr = static_cast<std::uint32_t>(r1) - static_cast<std::uint32_t>(r0);
  const std::uint32_t nc = static_cast<std::uint32_t>(c1) - static_cast<std::uint32_t>(c0);
  if (static_cast<std::uint32_t>(nr * nc) == 0) {
    M.set_size(nr, nc);
    return;
  }
  const unsigned lastRow = r1 - 1;
  const unsigned lastCol = c1 - 1;
  if (!(lastRow >= r0 && lastCol >= c0 && lastRow < M.n_rows && lastCol < M.n_cols))
    throw std::out_of_range("Mat::submat(): indices out of bounds or incorrectly used");
  arma::mat block = M.submat(r0, c0, lastRow, lastCol);
  M.steal_mem(block);
}

void trimMatrix(arma::mat& M, unsigned r0, unsigned c0) {
  trimMatrix(M, r0, c0, M.n_rows, M.n_cols);
}
