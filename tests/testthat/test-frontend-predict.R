# Smoothed histories on the state scale, their bands and parameter uncertainty.
tol <- 1e-10
tol_mc <- 0.01  # relative Monte Carlo error of 60 parameter draws

lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
gap <- lake[-(35:65), ]  # 1909 to 1939 unobserved
fit <- ou_fit(ou_model(1), gap)
times <- seq(1880, 1960, by = 2.5)

test_that("predict is the native history shifted by theta", {
  p <- predict(fit, times = times)
  h <- velmora:::vm_call("quorlet__hist", velmora:::vm_handle(fit, times), unname(coef(fit)))
  expect_equal(p$time, h[["hist.time"]][[1]])
  expect_equal(p$mean, as.vector(h[["hist.mean"]][[1]]) + coef(fit)[["theta[x1]"]],
               tolerance = tol)
  expect_equal(p$sd, as.vector(h[["hist.sd"]][[1]]), tolerance = tol)
  expect_equal(p$upper - p$mean, stats::qnorm(0.975) * p$sd, tolerance = tol)
  expect_named(p, c("series", "component", "time", "mean", "sd", "lower", "upper"))
})

test_that("bands widen where data are sparse and parameter uncertainty widens them further", {
  set.seed(11)
  p <- predict(fit, times = times, draws = 60)
  in_gap <- p$time > 1915 & p$time < 1933
  dense <- p$time < 1905 | p$time > 1945
  expect_gt(min(p$sd[in_gap]), 2 * max(p$sd[dense]))
  expect_true(all(p$sd_total >= p$sd * (1 - tol_mc)))
  expect_gt(mean(p$sd_total[in_gap] / p$sd[in_gap]), 1 + tol_mc)
  expect_equal(p$upper - p$mean, stats::qnorm(0.975) * p$sd_total, tolerance = tol)
})

test_that("the parameter draws are those of the native history sampler", {
  handle <- velmora:::vm_handle(fit, times)
  par <- unname(coef(fit))
  set.seed(12)
  r <- velmora:::vm_call("quorlet__histrand", handle, par, 3)
  set.seed(12)
  z <- matrix(rnorm(3 * length(par)), length(par))
  last <- par + t(chol(vcov(fit))) %*% z[, 3]
  h <- velmora:::vm_call("quorlet__hist", handle, as.vector(last))
  expect_equal(h[["hist.mean"]][[1]], r[["hist.mean"]][[1]], tolerance = 1e-8)
  expect_equal(dim(r[["hist.mean.draws"]][[1]]), c(length(times), 1, 3))
})

test_that("predict keeps the fit's output times, series and components", {
  m <- ou_model(c("a", "b"), series = c("s", "t"), drift = "diagonal")
  set.seed(13)
  d <- data.frame(series = rep(c("s", "t"), each = 40), component = rep(c("a", "b"), 40),
                  time = rep(1:40, 2), value = rnorm(80))
  f <- ou_fit(m, d, output_times = c(5.5, 10.5))
  expect_equal(nrow(f$history), 2 * 2 * 2)
  expect_identical(predict(f), f$history)
  one <- predict(f, times = 4, series = "t", components = "b")
  expect_equal(one[, c("series", "component", "time")],
               data.frame(series = "t", component = "b", time = 4))
  expect_equal(one$mean, d$value[d$series == "t" & d$time == 4 & d$component == "b"],
               tolerance = 1e-8)
})
