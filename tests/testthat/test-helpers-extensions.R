# The dense references for random levels and loadings against identities they must satisfy:
# a level integrated out by quadrature, and loadings that only rescale one component.

test_that("a random level is the likelihood integrated over the level", {
  d <- data.frame(series = rep(0:1, each = 5), variable = c(0, 1, 0, 1, 1, 1, 0, 0, 1, 0),
                  start = c(0, 0.5, 1, 1.2, 3, 0.2, 0.4, 1, 2, 2.5),
                  end = c(0, 1.5, 1, 2.2, 3, 0.2, 1.4, 1, 2, 4), value = c(1:10) / 7, w = 0.1)
  m <- vm_model(n = 2, nSeries = 2, drift = matrix(c(1.1, 0.2, -0.3, 0.7), 2), diffusion = c(0.6, 0.1, 0.5),
                theta = c("m1", "m2"), par = c(m1 = 0.3, m2 = 0.8), data = d)
  # rank one, Psi = u u': the level is u z with z standard normal, one integral per series
  u <- c(0.7, -0.4)
  per_series <- function(s) {
    ms <- vm_update(m, nSeries = 1, data = transform(d[d$series == s, ], series = 0))
    f <- function(z) vapply(z, function(zz) exp(bf_loglik(ms, m$par + u * zz)), 0) * dnorm(z)
    log(stats::integrate(f, -Inf, Inf, rel.tol = 1e-12)$value)
  }
  expect_equal(bf_random_level_loglik(m, tcrossprod(u)), per_series(0) + per_series(1),
               tolerance = 1e-9)
  expect_equal(bf_random_level_loglik(m, matrix(0, 2, 2)), bf_loglik(m), tolerance = 1e-12)
})

test_that("loadings of one component rescale its state", {
  d <- data.frame(series = 0, variable = c(0, 2, 1, 0, 2, 1), start = c(0, 0.3, 1, 1.5, 2, 3),
                  end = c(0, 1.3, 1, 2.5, 2, 4.5), value = c(0.2, 0.5, -0.1, 0.4, 0.9, 0.3),
                  w = 0.2)
  one <- function(dd, s, m) vm_model(n = 1, drift = 0.8, diffusion = s, theta = m, data = dd)
  l <- 1.7
  # every variable with the same loading l: one variable whose state is l x
  expect_equal(bf_loadings_loglik(one(d, 0.6, 0.4), matrix(l, 3, 1)),
               bf_loglik(one(transform(d, variable = 0), 0.6 * l, 0.4 * l)), tolerance = 1e-12)
  # a loading of 1 is the plain observation of the component
  e <- transform(d, variable = 0)
  expect_equal(bf_loadings_loglik(one(e, 0.6, 0.4), matrix(1, 1, 1)),
               bf_loglik(one(e, 0.6, 0.4)), tolerance = 1e-12)
})
