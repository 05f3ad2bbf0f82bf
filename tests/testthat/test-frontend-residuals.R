# Residuals and fitted values of a fit: the one-step innovations of the filter, in the rows of
# the data, against base R's Kalman filter on the equivalent AR(1).
tol <- 1e-8

lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
fit <- ou_fit(ou_model(1), lake)

# An OU process at unit steps is the AR(1) x_t = phi x_{t-1} + e_t, phi = exp(-a), with
# Var(e) = s^2 (1 - phi^2) / (2a); arima's residuals are the innovations scaled by the square
# root of their variance in units of Var(e).
ar1_at <- function(fit) {
  a <- coef(fit)[["drift[x1,x1]"]]
  s <- coef(fit)[["sigma[x1,x1]"]]
  phi <- exp(-a)
  list(phi = phi, sigma2 = s^2 * (1 - phi^2) / (2 * a),
       arima = stats::arima(LakeHuron, order = c(1, 0, 0), method = "ML",
                            fixed = c(phi, coef(fit)[["theta[x1]"]]), transform.pars = FALSE))
}

test_that("standardized residuals equal arima's and raw ones KalmanRun's on the same AR(1)", {
  ref <- ar1_at(fit)
  expect_equal(residuals(fit), as.numeric(residuals(ref$arima)) / sqrt(ref$sigma2),
               tolerance = tol)
  run <- stats::KalmanRun(LakeHuron - coef(fit)[["theta[x1]"]],
                          stats::makeARIMA(ref$phi, numeric(0), numeric(0)))
  expect_equal(residuals(fit), as.numeric(run$resid) / sqrt(ref$sigma2), tolerance = tol)
  expect_equal(fitted(fit), lake$value - residuals(fit, type = "raw"), tolerance = tol)
})

test_that("residuals of data simulated from the fit are white", {
  # At the fitted values (all fixed, so the check does not depend on the optimiser).
  est <- coef(fit)
  exact <- ou_model(1, fixed = c("drift[x1,x1]" = est[[1]], "sigma[x1,x1]" = est[[2]],
                                 "theta[x1]" = est[[3]]))
  big <- ou_simulate(fit$model, est, data.frame(time = 1:1500), seed = 6)
  r <- residuals(ou_fit(exact, big))
  expect_gt(stats::Box.test(r, lag = 20, type = "Ljung-Box", fitdf = 0)$p.value, 0.01)
  expect_equal(mean(r), 0, tolerance = 4 / sqrt(1500))
  expect_equal(stats::sd(r), 1, tolerance = 4 / sqrt(2 * 1500))
})

test_that("dropped rows are NA in residuals and fitted values, as na.exclude leaves them", {
  holes <- lake
  holes$value[c(3, 50)] <- NA
  f <- suppressMessages(ou_fit(ou_model(1), holes))
  for (x in list(residuals(f), residuals(f, "raw"), fitted(f), fitted(f, "smoothed"))) {
    expect_length(x, nrow(lake))
    expect_identical(which(is.na(x)), c(3L, 50L))
  }
  # Exact observations: the smoothed signal is the observation itself.
  expect_equal(fitted(f, "smoothed")[-c(3, 50)], holes$value[-c(3, 50)], tolerance = tol)
})

test_that("smoothed fitted values of averages and noisy instants are the conditional means", {
  # Noise-free instants and one average: the average's smoothed value is the exact conditional
  # mean of the average given everything, here from the joint Gaussian of the brute force.
  m <- ou_model(1, error = "add", fixed = c("var_add[x1]" = 0.2))
  set.seed(8)
  d <- data.frame(time = c(0.5, 1.3, 2.2, 3.9, NA), start = c(NA, NA, NA, NA, 1),
                  end = c(NA, NA, NA, NA, 3), value = rnorm(5))
  f <- ou_fit(m, d, hessian = FALSE)
  nat <- ou_matrices(f)
  bm <- vm_model(n = 1, drift = nat$drift, diffusion = nat$sigma_factor, theta = nat$theta,
                 data = data.frame(series = 0, variable = 0, start = c(d$time[1:4], 1),
                                   end = c(d$time[1:4], 3), value = d$value, w = 0.2),
                 outputTimes = d$time[1:4])
  sm <- bf_smooth(bm)[[1]]
  expect_equal(fitted(f, "smoothed")[1:4], as.vector(sm$state), tolerance = 1e-7)
  # the average: a copy of it with independent noise has the average's conditional mean
  J <- bf_moments(vm_update(bm, data = rbind(bm$data, bm$data[5, ])))
  k <- 1:5
  cond <- J$mu[6] + J$S[6, k] %*% solve(J$S[k, k], J$y[k] - J$mu[k])
  expect_equal(fitted(f, "smoothed")[5], as.numeric(cond), tolerance = 1e-7)
})
