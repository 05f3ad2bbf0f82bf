# Arguments are checked before any work, and the obvious conversions of time series and
# durations are made rather than refused.
lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
lake_fit <- ou_fit(ou_model(1), lake)

test_that("a misspelled algorithm is refused early and briefly, with the nearest names", {
  err <- tryCatch(ou_fit(ou_model(1), lake, algorithm = "NLOPT_LD_LBGFS"), error = identity)
  expect_match(conditionMessage(err), "unknown algorithm 'NLOPT_LD_LBGFS' \\(did you mean 'NLOPT_LD_LBFGS'")
  expect_lt(nchar(conditionMessage(err)), 400)
  # refused before the data are looked at
  expect_error(ou_fit(ou_model(1), "not data", algorithm = "lbfgs"), "unknown algorithm 'lbfgs'")
  expect_error(ou_fit(ou_model(1), lake, algorithm = c("a", "b")), "algorithm must be one name")
  expect_error(ou_fit(ou_model(1), "not data", time_unit = "fortnights"), "time_unit must be one of")
  f <- ou_fit(ou_model(1), lake, algorithm = "NLOPT_LN_SBPLX")
  expect_equal(f$loglik, lake_fit$loglik, tolerance = 1e-4)
})

test_that("time_unit with numeric times is an error; ts data and difftime times are converted", {
  expect_error(ou_fit(ou_model(1), lake, time_unit = "years"),
               "time_unit applies to Date, POSIXct and difftime times, but column 'time' holds numbers")
  from_ts <- ou_fit(ou_model(1), LakeHuron)
  expect_equal(from_ts$loglik, lake_fit$loglik, tolerance = 1e-8)
  expect_equal(coef(from_ts), coef(lake_fit), tolerance = 1e-6)
  # two columns are two components, named by the columns
  two <- ts(cbind(a = as.numeric(LakeHuron), b = rev(as.numeric(LakeHuron))), start = 1875)
  f2 <- ou_fit(ou_model(c("a", "b"), drift = "diagonal", diffusion = "diagonal"), two)
  expect_equal(sort(unique(f2$obs$component)), c("a", "b"))
  expect_equal(nobs(f2), 2 * length(LakeHuron))
  expect_error(ou_fit(ou_model(3), two), "the ts object has 2 columns but the model has 3")
  # durations in hours: rates per hour by default, per day when asked
  hours <- transform(lake, time = as.difftime(time - 1875, units = "hours"))
  fh <- ou_fit(ou_model(1), hours)
  expect_equal(coef(fh), coef(lake_fit), tolerance = 1e-4)
  fd <- ou_fit(ou_model(1), hours, time_unit = "days")
  expect_equal(coef(fd)[["drift[x1,x1]"]], 24 * coef(lake_fit)[["drift[x1,x1]"]], tolerance = 1e-4)
  p <- predict(fh, times = as.difftime(c(2.5, 10), units = "hours"))
  expect_s3_class(p$time, "difftime")
  expect_equal(as.numeric(p$time, units = "hours"), c(2.5, 10))
})
