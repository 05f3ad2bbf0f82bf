# Smoothed histories at the output times, at a parameter vector and at draws from the normal
# approximation of the estimate, against the exact conditional moments.

tol <- 1e-8  # relative, with the same absolute floor

hist_of <- function(h, p) vm_call("quorlet__hist", h, vm_par(h, p))
histrand_of <- function(h, p, ndraws) vm_call("quorlet__histrand", h, vm_par(h, p), ndraws)

fx <- vm_fixtures()

# The model with drift and diffusion fixed at their values: only the means are free, the
# Hessian of the objective is the (positive definite) information of the means.
means_only <- function(m, means) {
  nat <- m$natural()
  vm_update(m, drift = nat$A, diffusion = nat$L, par = m$par[means])
}

test_that("histories are the conditional moments of the state at the output times", {
  for (nm in c("ou2_series", "ou2_avg", "ou3_lhs", "ou3_start_exo")) {
    m <- fx[[nm]]
    h <- new_handle(m)
    res <- hist_of(h, m$par)
    expect_identical(names(res), c("hist.time", "hist.mean", "hist.sd"))
    ref <- bf_smooth(m)
    expect_length(res$hist.time, m$nSeries)
    for (s in seq_len(m$nSeries)) {
      expect_identical(res$hist.time[[s]], sort(m$outputTimes))
      expect_identical(dim(res$hist.mean[[s]]), as.integer(c(length(m$outputTimes), m$n)))
      expect_near(res$hist.mean[[s]], ref[[s]]$mean, tol)  # deviations from theta
      expect_near(res$hist.sd[[s]], ref[[s]]$sd, tol)
    }
  }
})

test_that("a series without data gets the unconditional moments; no output times, no histories", {
  m <- fx$ou2_series
  more <- vm_update(m, nSeries = 4)  # series 3 has output times only
  res <- hist_of(new_handle(more), m$par)
  nat <- m$natural()
  V <- bf_stationary(nat$A, nat$Sigma)
  expect_near(res$hist.mean[[4]], matrix(0, 3, 2), tol)
  expect_near(res$hist.sd[[4]], matrix(sqrt(diag(V)), 3, 2, byrow = TRUE), tol)
  expect_near(res$hist.mean[[2]], bf_smooth(m)[[2]]$mean, tol)

  none <- new_handle(vm_update(means_only(m, c("m1", "m2")), outputTimes = numeric(0)))
  for (res in list(hist_of(none, c(m1 = 0.2, m2 = -0.4)),
                   quiet(histrand_of(none, c(m1 = 0.2, m2 = -0.4), 3)))) {
    expect_identical(res$hist.time, rep(list(numeric(0)), 3))
    expect_identical(res$hist.mean, list())
    expect_identical(res$hist.sd, list())
  }
})

test_that("without draws the random histories are the histories", {
  m <- means_only(fx$ou2_avg, c("m1", "m2"))
  h <- new_handle(m)
  res <- quiet(histrand_of(h, m$par, 0))
  expect_identical(names(res), c("hist.time", "hist.mean", "hist.sd", "hist.mean.draws",
                                 "hist.sd.draws", "hist.par.draws"))
  expect_identical(res[1:3], hist_of(h, m$par))
  expect_identical(dim(res$hist.mean.draws[[1]]), c(4L, 2L, 0L))
  # the Hessian pass draws its bar at level 0
  out <- vm_output(histrand_of(new_handle(vm_update(m, screenWidth = 5L)), m$par, 0))
  expect_identical(as.character(out), "\n\nComputing Hessian...\n_____\n=====\n")
})

# Draw d is par + L z_d, L L' = (Hessian of the objective)^-1, z_d the next n standard normals of
# R's generator: the draws can be rebuilt from the seed.
rebuilt_draws <- function(h, par, ndraws, seed) {
  L <- t(chol(solve(quiet(vm_call("quorlet__hess", h, par)))))
  set.seed(seed)
  z <- matrix(rnorm(length(par) * ndraws), length(par))
  par + L %*% z
}

test_that("draws use R's generator: reproducible from the seed, which they advance", {
  m <- means_only(fx$ou2_series, c("m1", "m2"))
  h <- new_handle(m)
  par <- vm_par(h, m$par)
  set.seed(42)
  a <- quiet(histrand_of(h, par, 4))
  after <- runif(1)
  set.seed(42)
  b <- quiet(histrand_of(h, par, 4))
  expect_identical(a, b)
  set.seed(42)
  rnorm(length(par) * 4)
  expect_identical(runif(1), after)  # exactly n * ndraws normals were taken

  P <- rebuilt_draws(h, par, 4, 42)
  expect_near(a$hist.par.draws, P, tol)  # the drawn vectors come back with their histories
  for (d in 1:4) {
    hd <- hist_of(h, P[, d])
    for (s in 1:3) {
      expect_near(a$hist.mean.draws[[s]][, , d], hd$hist.mean[[s]], tol)
      expect_near(a$hist.sd.draws[[s]][, , d], hd$hist.sd[[s]], tol)
    }
  }
  for (s in 1:3) {  # hist.time, hist.mean and hist.sd hold the last draw
    expect_near(a$hist.mean[[s]], hd$hist.mean[[s]], tol)
    expect_near(a$hist.sd[[s]], hd$hist.sd[[s]], tol)
  }
  expect_identical(a$hist.time, hist_of(h, par)$hist.time)
})

test_that("draws spread with the inverse Hessian", {
  # The smoothed deviations from theta are linear in the means:
  # hist(p) = hist(par) + J (p - par), and the draws have covariance J V J', V = H^-1.
  m <- means_only(fx$ou2_avg, c("m1", "m2"))
  h <- new_handle(m)
  par <- vm_par(h, m$par)
  V <- solve(quiet(vm_call("quorlet__hess", h, par)))
  centre <- hist_of(h, par)$hist.mean[[1]][2, ]  # both components at the second output time
  J <- sapply(1:2, function(k) hist_of(h, par + 0.5 * (1:2 == k))$hist.mean[[1]][2, ] - centre) / 0.5
  ndraws <- 4000
  set.seed(7)
  res <- quiet(histrand_of(h, par, ndraws))
  X <- t(res$hist.mean.draws[[1]][2, , ])  # ndraws x 2
  target <- J %*% V %*% t(J)
  se <- sqrt(diag(target) / ndraws)
  expect_true(all(abs(colMeans(X) - centre) < 4 * se))
  rel <- 4 * sqrt(2 / ndraws)  # standard error of a variance estimate, relative
  expect_true(all(abs(diag(cov(X)) / diag(target) - 1) < rel))
  corr <- function(S) S[1, 2] / sqrt(S[1, 1] * S[2, 2])
  expect_lt(abs(corr(cov(X)) - corr(target)), 4 / sqrt(ndraws))
})

test_that("a Hessian that is not positive definite falls back to the pseudo-inverse", {
  # The offset of a group without observations leaves the objective flat in that direction:
  # the inverse fails, the pseudo-inverse is singular, and its Cholesky factor fails.
  m <- fx$ou2_groups
  flat <- vm_update(m, nGroups = 4, groupOffset = c(0, "g1", "g2", "g3"),
                    par = c(m$par, g3 = 0.1))
  h <- new_handle(flat)
  expect_error(quiet(histrand_of(h, flat$par, 2)), "chol(): decomposition failed", fixed = TRUE)
  expect_error(quiet(histrand_of(new_handle(m), m$par, -1)), "ndraws")
})
