# Predictions of observations given all fitted data: forecasts against predict.arima, coverage of
# held-out observations, and the errors for new data the fit cannot place.
lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
fit <- ou_fit(ou_model(1), lake)

test_that("forecasts of LakeHuron equal predict.arima's on the same AR(1)", {
  ar <- stats::arima(LakeHuron, order = c(1, 0, 0), method = "ML", transform.pars = FALSE,
                     fixed = c(exp(-coef(fit)[["drift[x1,x1]"]]), coef(fit)[["theta[x1]"]]))
  ref <- stats::predict(ar, n.ahead = 10)
  p <- predict(fit, data.frame(time = 1973:1982), type = "observation")
  expect_named(p, c("series", "component", "time", "mean", "sd", "lower", "upper"))
  expect_equal(p$time, 1973:1982)
  expect_lt(max(abs(p$mean - ref$pred)), 1e-4)
  expect_lt(max(abs(p$sd - ref$se)), 1e-4)
  expect_equal(predict(fit, horizon = 10, type = "observation"), p)
  # without newdata: the fitted observations, here exact, so no uncertainty
  expect_equal(predict(fit, type = "observation")$mean, lake$value, tolerance = 1e-8)
  # an exact average the fit saw is known: its value, without uncertainty
  means <- data.frame(start = c(1875, 1880), end = c(1880, 1885),
                      value = c(mean(lake$value[1:5]), mean(lake$value[6:10])))
  fm <- ou_fit(ou_model(1), rbind(means, transform(lake[-(1:10), ], start = time, end = time)[
    c("start", "end", "value")]))
  pm <- predict(fm, means[c("start", "end")], type = "observation")
  expect_equal(pm$mean, means$value, tolerance = 1e-8)
  expect_lt(max(pm$sd), 1e-6)
})

test_that("prediction intervals cover held-out observations at the nominal rate", {
  # All parameters fixed: the fit is the known model, and each replicate costs one pass.
  m <- ou_model(1, error = "add", fixed = c("drift[x1,x1]" = 0.5, "sigma[x1,x1]" = 1,
                                            "theta[x1]" = 2, "var_add[x1]" = 0.3))
  set.seed(21)
  tt <- sort(runif(25, 0, 20))
  design <- data.frame(time = c(tt, 4.5, 12.25, NA, NA), start = c(rep(NA, 27), 8, 21),
                       end = c(rep(NA, 27), 10, 22.5), value = sin(1:29))  # placeholders
  held <- 26:29  # two instants inside, an average inside and one beyond the data
  f0 <- ou_fit(m, design[-held, ])
  design_fit <- ou_fit(m, design)
  level <- 0.9
  hits <- replicate(150, {
    sim <- simulate(design_fit)
    f <- ou_fit(m, transform(design[-held, ], value = sim$value[-held]))
    p <- predict(f, design[held, c("time", "start", "end")], type = "observation",
                 level = level)
    sim$value[held] >= p$lower & sim$value[held] <= p$upper
  })
  se <- sqrt(level * (1 - level) / length(hits))
  expect_lt(abs(mean(hits) - level), 4 * se)
  # confidence bands leave the measurement noise out
  pc <- predict(f0, design[held, c("time", "start", "end")], type = "observation",
                interval = "confidence")
  pp <- predict(f0, design[held, c("time", "start", "end")], type = "observation")
  expect_equal(pp$sd^2 - pc$sd^2, rep(0.3, 4), tolerance = 1e-6)
  ps <- predict(f0, design[held, c("time", "start", "end")], type = "state")
  expect_equal(ps$mean, pc$mean, tolerance = 1e-10)  # no offsets or covariates here
})

test_that("new observations carry their offset, covariate effect and noise", {
  m <- ou_model(1, groups = c("a", "b"), covariates = "z", error = "add")
  set.seed(22)
  d <- data.frame(time = rep(1:30, 2), group = rep(c("a", "b"), each = 30), z = rnorm(60))
  d$value <- 1 + 0.5 * d$z + (d$group == "b") * 2 + rnorm(60, sd = 0.5)
  f <- ou_fit(m, d, hessian = FALSE)
  nat <- ou_matrices(f)
  nd <- data.frame(time = c(31, 31), group = c("a", "b"), z = c(0, 1))
  po <- predict(f, nd, type = "observation")
  ps <- predict(f, nd, type = "state")
  expect_equal(po$mean - ps$mean, unname(nat$offset[, 1]) + c(0, 1) * nat$beta[[1]], tolerance = 1e-8)
  expect_equal(po$sd^2 - ps$sd^2, unname(nat$var_add[c("a", "b")]), tolerance = 1e-8)
  expect_error(predict(f, transform(nd, group = c("a", "c"))), "group 'c'")
  expect_error(predict(f, transform(nd, colour = 1)), "column 'colour'")
  expect_error(predict(f, nd[, c("time", "group")]), "covariate column 'z'")
  expect_error(predict(f, horizon = 3), "horizon needs a model without groups")
  # a series the fit has not seen is a new one of the population
  expect_identical(predict(fit, data.frame(time = 1, series = "other"))$conditioned_on,
                   "population")
})
