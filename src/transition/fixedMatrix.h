// Matrices of a size fixed at compile time, on the stack: the carrier of the step's routines for
// one and two state components, where the matrix library's bookkeeping (headers, size checks,
// temporaries on the heap) costs more than the arithmetic. Products run in the order the
// library's would, so both carriers agree to rounding.
#ifndef VELMORA_TRANSITION_FIXEDMATRIX_H
#define VELMORA_TRANSITION_FIXEDMATRIX_H

#include <cmath>
#include <type_traits>

#include "../common/MatrixLib.h"

// Every loop over a fixed size is unrolled: left as a loop (or a call) it costs more than the
// few multiplications it holds.
#if defined(__GNUC__) && !defined(__clang__)
#define VELMORA_UNROLL _Pragma("GCC unroll 16")
#elif defined(__clang__)
#define VELMORA_UNROLL _Pragma("clang loop unroll(full)")
#else
#define VELMORA_UNROLL
#endif

template <int R, int C = R>
struct fixedMatrix {
  double a[R * C];  // column-major, as the library's

  double& operator()(int i, int j) { return a[i + j * R]; }
  double operator()(int i, int j) const { return a[i + j * R]; }

  static fixedMatrix of(const double* x) {
    fixedMatrix out;
    VELMORA_UNROLL
    for (int e = 0; e < R * C; ++e) out.a[e] = x[e];
    return out;
  }
  static fixedMatrix of(const arma::mat& X) { return of(X.memptr()); }
  // Into X (resized only where its size differs: set_size is a call even where it stands).
  void into(arma::mat& X) const {
    if (X.n_rows != static_cast<arma::uword>(R) || X.n_cols != static_cast<arma::uword>(C))
      X.set_size(R, C);
    into(X.memptr());
  }
  void into(double* x) const {
    VELMORA_UNROLL
    for (int e = 0; e < R * C; ++e) x[e] = a[e];
  }

  fixedMatrix& operator+=(const fixedMatrix& b) {
    VELMORA_UNROLL
    for (int e = 0; e < R * C; ++e) a[e] += b.a[e];
    return *this;
  }
  fixedMatrix& operator-=(const fixedMatrix& b) {
    VELMORA_UNROLL
    for (int e = 0; e < R * C; ++e) a[e] -= b.a[e];
    return *this;
  }
};

template <int R, int K, int C>
inline fixedMatrix<R, C> operator*(const fixedMatrix<R, K>& x, const fixedMatrix<K, C>& y) {
  fixedMatrix<R, C> out;
  VELMORA_UNROLL
  for (int j = 0; j < C; ++j)
    VELMORA_UNROLL
    for (int i = 0; i < R; ++i) {
      double s = x(i, 0) * y(0, j);
      VELMORA_UNROLL
      for (int k = 1; k < K; ++k) s += x(i, k) * y(k, j);
      out(i, j) = s;
    }
  return out;
}

template <int R, int C>
inline fixedMatrix<R, C> operator*(fixedMatrix<R, C> x, double s) {
  VELMORA_UNROLL
  for (double& e : x.a) e *= s;
  return x;
}
template <int R, int C>
inline fixedMatrix<R, C> operator/(fixedMatrix<R, C> x, double s) {
  VELMORA_UNROLL
  for (double& e : x.a) e /= s;
  return x;
}
template <int R, int C>
inline fixedMatrix<R, C> operator+(fixedMatrix<R, C> x, const fixedMatrix<R, C>& y) {
  return x += y;
}
template <int R, int C>
inline fixedMatrix<R, C> operator-(fixedMatrix<R, C> x, const fixedMatrix<R, C>& y) {
  return x -= y;
}
template <int R, int C>
inline fixedMatrix<R, C> operator-(fixedMatrix<R, C> x) {
  VELMORA_UNROLL
  for (double& e : x.a) e = -e;
  return x;
}

template <int R, int C>
inline fixedMatrix<C, R> transpose(const fixedMatrix<R, C>& x) {
  fixedMatrix<C, R> out;
  VELMORA_UNROLL
  for (int j = 0; j < C; ++j)
    VELMORA_UNROLL
    for (int i = 0; i < R; ++i) out(j, i) = x(i, j);
  return out;
}

template <int N>
inline fixedMatrix<N> identityLike(const fixedMatrix<N>&) {
  fixedMatrix<N> out;
  VELMORA_UNROLL
  for (int j = 0; j < N; ++j)
    VELMORA_UNROLL
    for (int i = 0; i < N; ++i) out(i, j) = i == j ? 1.0 : 0.0;
  return out;
}

template <int R, int C>
inline fixedMatrix<R, 1> column(const fixedMatrix<R, C>& x, int j) {
  return fixedMatrix<R, 1>::of(x.a + j * R);
}
template <int R, int C>
inline fixedMatrix<1, C> row(const fixedMatrix<R, C>& x, int i) {
  fixedMatrix<1, C> out;
  VELMORA_UNROLL
  for (int j = 0; j < C; ++j) out.a[j] = x(i, j);
  return out;
}

// The largest absolute row sum, as the matrix library's infinity norm.
template <int N>
inline double infNorm(const fixedMatrix<N>& x) {
  double best = 0.0;
  VELMORA_UNROLL
  for (int i = 0; i < N; ++i) {
    double s = 0.0;
    VELMORA_UNROLL
    for (int j = 0; j < N; ++j) s += std::abs(x(i, j));
    if (std::isnan(s)) return s;
    if (s > best) best = s;
  }
  return best;
}

// Runs f(std::integral_constant<int, N>) for n = N = 1 or 2; false for any other size.
template <class F>
inline bool onFixedSize(arma::uword n, F&& f) {
  if (n == 1) {
    f(std::integral_constant<int, 1>());
    return true;
  }
  if (n == 2) {
    f(std::integral_constant<int, 2>());
    return true;
  }
  return false;
}

#endif
