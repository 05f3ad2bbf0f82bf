# Loaded observed variables in the front end: their covariate effects, the state behind them,
# their points on the plot, and an exact observation seen twice.

loaded_fit_data <- function(seed = 8, n = 40) {
  set.seed(seed)
  L <- matrix(c(1, NA, NA), 3, 1, dimnames = list(c("a", "b", "c"), "f"))
  m <- ou_model("f", loadings = L, error = "add", groups = c("a", "b", "c"))
  d <- ou_simulate(m, par = c(0.5, 1, 0, 1, -1, 0.1, 0.2, 0.1, 0.8, -1.2),
                   times = data.frame(time = sort(runif(n, 0, 15)),
                                      component = sample(c("a", "b", "c"), n, replace = TRUE)),
                   seed = seed)
  d$x <- rnorm(n)
  list(L = L, d = d)
}

test_that("covariate effects per observed variable equal shared effects of zeroed columns", {
  s <- loaded_fit_data()
  d <- s$d
  d$value <- d$value + ifelse(d$component == "b", 0.7, ifelse(d$component == "c", -0.4, 0)) * d$x
  d$x_b <- d$x * (d$component == "b")
  d$x_c <- d$x * (d$component == "c")
  own <- ou_model("f", loadings = s$L, error = "add", groups = c("a", "b", "c"),
                  covariates = list(b = "x", c = "x"))
  zeroed <- ou_model("f", loadings = s$L, error = "add", groups = c("a", "b", "c"),
                     covariates = c("x_b", "x_c"))
  a <- suppressWarnings(ou_fit(own, d[setdiff(names(d), c("x_b", "x_c"))]))
  b <- suppressWarnings(ou_fit(zeroed, d[setdiff(names(d), "x")]))
  expect_identical(grep("^beta", names(coef(a)), value = TRUE), c("beta[b:x]", "beta[c:x]"))
  # the same likelihood at the same values, whatever each optimiser reached
  expect_equal(as.numeric(logLik(b, par = unname(coef(a)))), as.numeric(logLik(a)),
               tolerance = 1e-8)
  expect_error(ou_model("f", loadings = s$L, covariates = list(f = "x")),
               "named by observed variables \\(the row names of loadings\\) \\('a', 'b', 'c'\\)")
})

test_that("the state behind loaded rows is the smoothed state at their instants", {
  s <- loaded_fit_data()
  fit <- suppressWarnings(ou_fit(ou_model("f", loadings = s$L, error = "add",
                                          groups = c("a", "b", "c")), s$d))
  new <- data.frame(time = c(16, 7.3, 3), component = c("c", "b", "a"))
  p <- predict(fit, new, type = "state")
  h <- predict(fit, times = sort(new$time))
  expect_identical(p$variable, new$component)
  expect_identical(p$component, rep("f", 3))
  expect_equal(p$mean, h$mean[match(new$time, h$time)], tolerance = 1e-10)
  expect_equal(p$sd, h$sd[match(new$time, h$time)], tolerance = 1e-10)
  expect_error(predict(fit, data.frame(start = 1, end = 2, component = "a"), type = "state"),
               "with loadings gives the state at instants; row\\(s\\) 1 of newdata")
})

test_that("the plot draws a variable that loads on one component on its scale", {
  s <- loaded_fit_data()
  fit <- suppressWarnings(ou_fit(ou_model("f", loadings = s$L, error = "add",
                                          groups = c("a", "b", "c")), s$d))
  pn <- velmora:::vm_plot_panels(fit, fit$obs)
  L <- ou_matrices(fit)$loadings
  expect_identical(pn$panel, rep("f", nrow(fit$obs)))
  expect_equal(pn$scale, unname(1 / L[match(fit$obs$component, rownames(s$L)), 1]))
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 600, height = 450)
  drawn <- plot(fit)
  grDevices::dev.off()
  expect_gt(file.size(path), 3000)
  expect_identical(unique(drawn$component), "f")
})

test_that("an exact loaded observation seen twice adds nothing", {
  # no observation noise (group -1, w = 0): after the first observation of l2 x its variance
  # is exhausted, and the repeat finds S = 0
  once <- data.frame(series = 0, variable = c(1, 2, 0), start = c(0.5, 1.2, 2.0),
                     end = c(0.5, 1.2, 2.0), value = c(0.4, -0.3, 0.1), group = -1, w = 0)
  twice <- once[c(1, 1, 2, 3), ]
  # (from a stationary start: from a given start the first observation leaves a variance of
  # rounding size rather than zero, loaded or not, and the repeat is not seen as exact)
  m1 <- vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu", level = -1,
                 loadings = matrix(list(1, "l2", "l3"), 3, 1),
                 par = c(a = 0.8, s = 1.1, mu = 0.1, l2 = -0.7, l3 = 1.3), data = once)
  m2 <- vm_update(m1, data = twice)
  h1 <- new_handle(m1)
  h2 <- new_handle(m2)
  expect_same_passes(h1, h2, m1$par)
  # and both are the dense Gaussian of the observations seen once
  expect_near(vm_fun(h1, m1$par), -bf_loglik(m1), 1e-10)
})

test_that("a misspecified two-factor fit whose second factor is nearly white noise passes", {
  # AR(1) factors at exponential spacings: the fit's second rate runs to about 1300, where the
  # gradient overflowed (a fast decay beside a slow one over a long step) and the Hessian's
  # smallest eigenvalue, that of the rate, looked singular beside the others
  d <- vm_with_seed(6, {
    tt <- cumsum(rexp(200))
    f <- cbind(as.numeric(arima.sim(list(ar = 0.8), 200)),
               as.numeric(arima.sim(list(ar = 0.3), 200)))
    lo <- cbind(c(1, 0.8, 0.5, 0, 0.4, 0.7), c(0, 0.3, 1, 1, -0.6, 0.2))
    y <- f %*% t(lo) + matrix(rnorm(1200, 0, 0.4), 200)
    data.frame(time = rep(tt, 6), component = rep(paste0("v", 1:6), each = 200),
               value = as.vector(y))
  })
  L <- matrix(NA, 6, 2, dimnames = list(paste0("v", 1:6), c("f1", "f2")))
  L[1, ] <- c(1, 0)
  L[4, ] <- c(0, 1)
  m <- ou_model(c("f1", "f2"), drift = "diagonal", diffusion = "diagonal", loadings = L,
                error = "add", theta = c(NA, 0))
  fit <- ou_fit(m, d)
  expect_true(fit$checks$passed)
  # above the white-noise limit of f2 (rate and noise to infinity, -1186.645)
  expect_gt(fit$loglik, -1186.623)
})
