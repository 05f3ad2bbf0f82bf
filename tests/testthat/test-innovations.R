# One-step innovations of the native pass against the exact joint Gaussian of each series.
tol <- 1e-8  # relative, with the same absolute floor

innovations_of <- function(h, p) vm_call("velmora__innovations", h, vm_par(h, p))

fx <- vm_fixtures()

# Prediction of each observation from those the filter meets before it (time order within a
# series), by conditioning the joint Gaussian.
bf_one_step <- function(m) {
  out <- data.frame(predicted = rep(NA_real_, nrow(m$data)), S = NA_real_)
  for (s in seq_len(m$nSeries) - 1) {
    J <- bf_moments(m, s = s)
    d <- m$data[J$rows, ]
    o <- order(d$end, d$start, d$variable)
    for (k in seq_along(o)) {
      j <- o[k]
      prev <- o[seq_len(k - 1)]
      gain <- if (length(prev)) J$S[j, prev, drop = FALSE] %*% solve(J$S[prev, prev]) else 0
      out$predicted[J$rows[j]] <- J$mu[j] + if (length(prev)) gain %*% (J$y[prev] - J$mu[prev]) else 0
      out$S[J$rows[j]] <- J$S[j, j] - if (length(prev)) gain %*% J$S[prev, j] else 0
    }
  }
  out
}

test_that("innovations are the exact one-step predictions and add up to the log-likelihood", {
  for (nm in names(fx)) {
    m <- fx[[nm]]
    h <- new_handle(m)
    r <- innovations_of(h, m$par)
    expect_named(r, c("v", "S", "predicted", "degenerate", "logLik"))
    ll <- -vm_fun(h, m$par)
    expect_near(r$logLik, ll, tol, label = nm)
    expect_near(sum(-0.5 * (log(2 * pi) + log(r$S) + r$v^2 / r$S)), ll, tol, label = nm)
    ref <- bf_one_step(m)
    expect_near(r$predicted, ref$predicted, tol, label = nm)
    expect_near(r$S, ref$S, tol, label = nm)
    expect_near(r$v, m$data$value - ref$predicted, tol, label = nm)
    expect_false(any(r$degenerate))
  }
})

test_that("innovations follow the order of the data, and a degenerate observation is marked", {
  m <- fx$ou2_series
  perm <- rev(seq_len(nrow(m$data)))
  r <- innovations_of(new_handle(m), m$par)
  rp <- innovations_of(new_handle(vm_update(m, data = m$data[perm, ])), m$par)
  expect_equal(rp$v, r$v[perm], tolerance = tol)
  # The known start observed without noise: nothing to predict, so S = 0 and the update is skipped.
  d <- fx$ou1_start$data
  d$w[1] <- 0
  m0 <- vm_update(fx$ou1_start, data = d)
  r0 <- innovations_of(new_handle(m0), m0$par)
  expect_identical(r0$degenerate, c(TRUE, rep(FALSE, nrow(d) - 1)))
  expect_equal(r0$S[1], 0)
  expect_equal(r0$logLik, -vm_fun(new_handle(m0), m0$par), tolerance = tol)
})

test_that("a rejected parameter vector gives NA innovations; bad arguments are R errors", {
  m <- fx$ou1_stat
  h <- new_handle(m)
  r <- innovations_of(h, c(a = -1, s = 1, mu = 0))  # no mean reversion
  expect_identical(r$logLik, -Inf)
  expect_true(all(is.na(r$v)) && all(is.na(r$degenerate)))
  expect_error(vm_call("velmora__innovations", 1, m$par), "^Expecting an external pointer")
  expect_error(vm_call("velmora__innovations", h, "a"), "^Not compatible")
  expect_error(vm_call("velmora__innovations", h, numeric(0)), "incompatible")  # wrong length
})
