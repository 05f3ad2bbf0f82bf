# An OU process observed exactly at unit steps is an AR(1) with coefficient exp(-drift): its
# maximised log-likelihood is that of stats::arima(order = c(1, 0, 0), method = "ML").
tol_ll <- 1e-4
tol_par <- 1e-3

lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
fit <- ou_fit(ou_model(1), lake)

test_that("the exact OU fit of LakeHuron equals the ML AR(1) fit", {
  ar <- stats::arima(LakeHuron, order = c(1, 0, 0), method = "ML")
  expect_lt(abs(as.numeric(logLik(fit)) - ar$loglik), tol_ll)
  a <- coef(fit)[["drift[x1,x1]"]]
  s <- coef(fit)[["sigma[x1,x1]"]]
  expect_equal(a, -log(ar$coef[["ar1"]]), tolerance = tol_par)
  expect_equal(coef(fit)[["theta[x1]"]], ar$coef[["intercept"]], tolerance = tol_par)
  # innovation variance of the AR(1): the stationary variance s^2 / (2a) times 1 - phi^2
  expect_equal(s^2 / (2 * a) * (1 - exp(-2 * a)), ar$sigma2, tolerance = tol_par)
  expect_true(fit$convergence$converged)
  expect_true(fit$hessian_pd)
})

test_that("numeric, Date and POSIXct times give the same fit in their units", {
  day <- 86400
  origin <- as.POSIXct("1970-01-01", tz = "UTC")
  cases <- list(
    # times, time_unit, factor from per-year rates to per-unit rates
    list(as.Date(lake$time * 7, origin = "1970-01-01"), "weeks", 1),
    list(as.Date(lake$time, origin = "1970-01-01"), "days", 1),
    list(origin + lake$time * day, "days", 1),
    list(origin + lake$time * day, "hours", 1 / 24),
    list(origin + lake$time * 60, "secs", 1 / 60)
  )
  for (case in cases) {
    f <- ou_fit(ou_model(1), transform(lake, time = case[[1]]), time_unit = case[[2]])
    expect_equal(f$loglik, fit$loglik, tolerance = tol_ll)
    expect_equal(coef(f)[["drift[x1,x1]"]], case[[3]] * coef(fit)[["drift[x1,x1]"]],
                 tolerance = tol_par)
    expect_equal(coef(f)[["theta[x1]"]], coef(fit)[["theta[x1]"]], tolerance = tol_par)
    p <- predict(f, times = case[[1]][c(3, 5)])
    expect_s3_class(p$time, class(case[[1]])[1])
    expect_equal(p$mean, lake$value[c(3, 5)], tolerance = 1e-8)
  }
})

test_that("single-series blocks and the numerical gradient reach the same optimum", {
  for (control in list(list(grain_size = 1), list(deriv_step = 1e-4))) {
    f <- ou_fit(ou_model(1), lake, control = control)
    expect_equal(f$loglik, fit$loglik, tolerance = tol_ll)
    expect_equal(coef(f), coef(fit), tolerance = tol_par)
  }
})
