# What the estimation takes from its inputs: shared parameters, parameter values for logLik,
# profiles, exact first observations with loadings, and means the data cannot identify.

lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))

test_that("shared ties its names in either order", {
  d <- vm_with_seed(3, {
    y <- cbind(arima.sim(list(ar = 0.7), 80), arima.sim(list(ar = 0.5), 80))
    data.frame(time = rep(1:80, 2), component = rep(c("x1", "x2"), each = 80),
               value = as.vector(y + 0.5 * y[, 2:1]))
  })
  pair <- c("drift[x1,x2]", "drift[x2,x1]")
  fits <- lapply(list(pair, rev(pair)), function(s) {
    ou_fit(ou_model(2, shared = list(s)), d, hessian = FALSE)
  })
  for (i in 1:2) {
    nat <- ou_matrices(fits[[i]])$drift_unscaled
    expect_equal(nat[1, 2], nat[2, 1])
    # the shared parameter is named after the first of its names
    expect_true(rev(pair)[3 - i] %in% names(coef(fits[[i]])))
    expect_false(rev(pair)[i] %in% names(coef(fits[[i]])))
  }
  expect_equal(fits[[1]]$loglik, fits[[2]]$loglik, tolerance = 1e-8)
})

test_that("logLik(par =) refuses duplicated and unknown names and values outside the space", {
  fit <- ou_fit(ou_model(1, error = "add"), lake)
  expect_error(logLik(fit, par = c("theta[x1]" = 570, "theta[x1]" = 580)),
               "par names 'theta\\[x1\\]' more than once")
  expect_error(logLik(fit, par = c("theta[x2]" = 570)), "'theta\\[x2\\]' that are not free")
  expect_error(logLik(fit, par = c("var_add[x1]" = -0.1)),
               "par gives 'var_add\\[x1\\]' values below its lower limit \\(0\\)")
  # at 0 itself the variance is a model
  expect_true(is.finite(logLik(fit, par = c("var_add[x1]" = 0))))
})

test_that("a profile that meets a higher log-likelihood than the fit stops and names the point", {
  fit <- suppressWarnings(ou_fit(ou_model(1), lake, control = list(maxeval = 3)))
  best <- ou_fit(ou_model(1), lake)
  skip_if(best$loglik - fit$loglik < 0.01, "the short fit reached the maximum")
  expect_error(confint(fit, method = "profile"),
               "higher than the fit's .*Refit from here with init = c\\(\"drift\\[x1,x1\\]\" = ")
})

test_that("an exact first observation with loadings is a known start only of a lone component", {
  d <- vm_with_seed(4, {
    tt <- 0:40
    a <- 10 + cumsum(c(0, rnorm(40)))
    b <- 3 + cumsum(c(0, rnorm(40)))
    data.frame(time = rep(tt, 2), component = rep(c("u", "v"), each = 41),
               value = c(a + b, a))
  })
  L <- matrix(c(1, 1, 1, 0), 2, byrow = TRUE, dimnames = list(c("u", "v"), c("a", "b")))
  m <- ou_model(c("a", "b"), drift = matrix(0, 2, 2), diffusion = "diagonal", start = "free",
                loadings = L, offsets = "none")
  # v = a fixes start[a]; u = a + b sees a combination of start components, which a start
  # without variance gives no density
  expect_error(ou_fit(m, d, hessian = FALSE), "sees a combination of start components")
  expect_message(fit <- ou_fit(m, d[d$component == "v" | d$time > 0, ], hessian = FALSE),
                 "start\\[a\\] = 10 is taken as known")
  expect_identical(names(fit$known_start), "start[a]")
  expect_true("start[b]" %in% names(coef(fit)))
})

test_that("a walk's mean is no parameter, and surplus means are fixed with a message", {
  m <- ou_model(c("walk", "ou"), drift = matrix(c(0, 0, 0, NA), 2), diffusion = "diagonal",
                start = "free", error = "add", groups = character(0))
  expect_false("theta[walk]" %in% m$structure$par_names)
  expect_true("theta[ou]" %in% m$structure$par_names)
  # theta beside a free offset for every group: one mean too many
  d <- data.frame(time = 1:40, value = sin(1:40 / 3), group = rep(c("g", "h"), 20))
  expect_message(f <- ou_fit(ou_model(1, offsets = "free"), d, columns = c(group = "group")),
                 "identify 2 means, but the model has 3 mean parameters .*fixing 'theta\\[x1\\]' at 0")
  expect_false("theta[x1]" %in% names(coef(f)))
  expect_true(isTRUE(f$hessian_pd))
})
