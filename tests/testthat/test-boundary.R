# Drifts from 1e-300 to 1e3 and steps from 1e-300 to 1e6: the objective is finite or +Inf, never
# NaN; where it is finite the analytic gradient and Hessian are finite and agree with numDeriv
# (1e-6 and 1e-5 relative to the largest element) in every direction where numDeriv can resolve
# the change of the function it differentiates.

skip_if_not_installed("numDeriv")

tol_grad <- 1e-6
tol_hess <- 1e-5
rel_step <- 1e-4  # numDeriv's d, used for every parameter (no absolute step near zero)
nd_args <- list(d = rel_step, zero.tol = .Machine$double.xmin, r = 4, v = 2)

# Instants at 0, dt and 2 dt, an average over [2 dt, 3 dt], each with noise variance w.
boundary_data <- function(dt) {
  data.frame(series = 0, variable = c(0, 0, 0, 0), start = c(0, 1, 2, 2) * dt,
             end = c(0, 1, 2, 3) * dt, value = c(0.3, -0.2, 0.5, 0.1), w = 0.3)
}

boundary_model <- function(n, a, dt, stationary) {
  d <- boundary_data(dt)
  if (n == 1) {
    vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu",
             start = if (!stationary) "x0", level = -1,
             par = c(a = a, s = 1.1, mu = 0.1, x0 = 0.5)[c("a", "s", "mu", if (!stationary) "x0")],
             data = d)
  } else {
    d$variable <- c(0, 1, 1, 0)
    M <- matrix(c(1, -0.2, 0.3, 0.8), 2)
    vm_model(n = 2, drift = matrix(c("a11", "a21", "a12", "a22"), 2),
             diffusion = matrix(c("l1", 0.3, 0, 0.7), 2), theta = c("m1", 0),
             start = if (!stationary) c("x1", -0.4), level = -1,
             par = c(a11 = a * M[1, 1], a21 = a * M[2, 1], a12 = a * M[1, 2], a22 = a * M[2, 2],
                     l1 = 0.9, m1 = 0.2, x1 = 0.6)[c("a11", "a21", "a12", "a22", "l1", "m1",
                                                     if (!stationary) "x1")],
             data = d)
  }
}

# Forward differences in a drift entry x_i near 0, where a central step would leave the
# parameter space: steps h, h/2, h/4 combined by Richardson for an error of order h^3.
forward_slope <- function(fn, p, i, h) {
  f0 <- fn(p)
  D <- vapply(h / c(1, 2, 4), function(s) (fn(replace(p, i, p[i] + s)) - f0) / s, 0)
  (8 * D[3] - 6 * D[2] + D[1]) / 3
}

# The components (columns) whose change over numDeriv's step moves f by at least 1e-6 of its
# size: there the rounding of f stays far below the tolerances.
resolvable <- function(slope, x, fscale) abs(slope) * rel_step * abs(x) >= 1e-6 * fscale

check_point <- function(m, label, diagonal = character(0), dt = 1) {
  h <- new_handle(m)
  p <- unname(m$par)
  f <- vm_fun(h, p)
  expect_false(is.nan(f), label = paste(label, "objective"))
  expect_true(is.finite(f) || identical(f, Inf), label = paste(label, "objective finite or +Inf"))
  if (!is.finite(f)) return(invisible())
  g <- as.vector(vm_call("quorlet__grad", h, p))
  H <- vm_call("quorlet__hess", h, p)
  expect_true(all(is.finite(g)), label = paste(label, "gradient finite"))
  expect_true(all(is.finite(H)), label = paste(label, "Hessian finite"))
  if (!all(is.finite(g)) || !all(is.finite(H))) return(invisible())

  fn <- function(q) vm_fun(h, q)
  gr <- function(q) as.vector(vm_call("quorlet__grad", h, q))
  gn <- numDeriv::grad(fn, p, method.args = nd_args)
  keep <- resolvable(gn, p, max(1, abs(f)))
  if (any(keep)) {
    err <- max(abs(g - gn)[keep])
    expect_lte(err, tol_grad * max(abs(gn[keep])), label = paste(label, "gradient vs numDeriv"))
  }
  # Near a drift of 0 numDeriv's relative step cannot move f: forward steps of |A| dt = 1e-3
  diagonal <- match(diagonal, m$parNames)
  if (length(diagonal) && max(abs(p[diagonal])) < 1e-6) {
    h_fwd <- 1e-3 / dt
    for (i in diagonal) {
      slope <- forward_slope(fn, p, i, h_fwd)
      if (is.finite(slope) && abs(slope) * h_fwd >= 1e-6 * max(1, abs(f))) {
        expect_lte(abs(g[i] - slope), tol_grad * max(abs(c(slope, gn[keep]))),
                   label = paste(label, "drift slope vs forward differences"))
      }
    }
  }
  Hn <- numDeriv::jacobian(gr, p, method.args = nd_args)
  cols <- resolvable(apply(abs(Hn), 2, max), p, max(1, abs(g)))
  if (any(cols)) {
    err <- max(abs(H - Hn)[, cols])
    expect_lte(err, tol_hess * max(abs(Hn[, cols])), label = paste(label, "Hessian vs numDeriv"))
  }
}

test_that("objective, gradient and Hessian stay usable from tiny to large drifts and steps", {
  for (n in 1:2) for (a in c(1e-300, 1e-200, 1e-8, 1e-2, 1, 1e3)) {
    for (dt in c(1e-300, 1e-8, 1e-2, 1, 1e6)) {
      # the stationary start needs a stationary variance Sigma / (2 a) that its second
      # derivative in a, Sigma / a^3, does not overflow
      for (stationary in if (a >= 1e-2) c(FALSE, TRUE) else FALSE) {
        check_point(boundary_model(n, a, dt, stationary),
                    sprintf("n %d, drift %g, dt %g%s", n, a, dt, if (stationary) ", stationary" else ""),
                    diagonal = if (n == 1) "a" else c("a11", "a22"), dt = dt)
      }
    }
  }
})
