# A series the fit has not seen is a new draw from the fitted population: without values of its
# own, its predictions are the population's (theta and the fixed effects; the stationary state,
# the level's Psi and the noise); with values in newdata, those conditioned on them.

new_series_panel <- function() {
  m <- ou_model(1, random = "level", error = "add", covariates = ~ arm)
  at <- c(0, 1, 2.5, 3, 5, 8)
  times <- data.frame(series = rep(sprintf("s%02d", 1:30), each = 6), time = rep(at, 30),
                      arm = rep(c("a", "b"), each = 90))
  par <- c("drift[x1,x1]" = 0.5, "sigma[x1,x1]" = 1, "theta[x1]" = 10, "var_add[x1]" = 0.2,
           "beta[armb]" = 2, "psi[x1,x1]" = 1.5)
  ou_fit(m, ou_simulate(m, par, times, seed = 3))
}

fit <- new_series_panel()
nat <- ou_matrices(fit)
A <- nat$drift[1, 1]
V <- nat$stationary[1, 1]
Psi <- nat$psi[1, 1]

test_that("a new series without values gets the population prediction of its closed form", {
  nd <- data.frame(series = c("n1", "n1", "n2"), time = c(4, NA, 0), start = c(NA, 1, NA),
                   end = c(NA, 3, NA), arm = c("b", "b", "a"))
  x <- A * 2
  avg <- V * 2 * (x - 1 + exp(-x)) / x^2
  mean <- nat$theta[[1]] + c(1, 1, 0) * nat$beta[["armb"]]
  signal <- c(V, avg, V) + Psi
  for (interval in c("confidence", "prediction")) {
    p <- predict(fit, nd, type = "observation", interval = interval)
    expect_equal(p$mean, mean, tolerance = 1e-10)
    expect_equal(p$sd^2, signal + if (interval == "prediction") nat$var_add[[1]] else 0,
                 tolerance = 1e-10)
    expect_identical(p$conditioned_on, rep("population", 3))
  }
  # the state alone, and the series' level beside it: theta and Psi, nothing learnt yet
  s <- predict(fit, nd[c(1, 3), ], type = "state")
  expect_equal(s$mean, rep(nat$theta[[1]], 2), tolerance = 1e-10)
  expect_equal(s$sd^2, rep(V, 2), tolerance = 1e-10)
  expect_equal(s$level, c(0, 0))
  expect_equal(s$level_sd^2, rep(Psi, 2), tolerance = 1e-10)
})

test_that("a new series with values is conditioned on them as dense Gaussian conditioning is", {
  noise <- nat$var_add[[1]]
  t_obs <- c(0, 1.5, 4)
  y <- c(9, 12.5, 11)
  t_new <- c(2, 6, 1.5)
  nd <- data.frame(series = "n3", time = c(t_obs, t_new), arm = "a", value = c(y, NA, NA, NA))
  p <- predict(fit, nd, type = "observation", interval = "confidence")
  cov_of <- function(s, t) V * exp(-A * abs(outer(s, t, "-"))) + Psi
  S <- cov_of(t_obs, t_obs) + diag(noise, 3)
  C <- cov_of(c(t_obs, t_new), t_obs)
  mu <- nat$theta[[1]]
  expect_equal(p$mean, as.vector(mu + C %*% solve(S, y - mu)), tolerance = 1e-9)
  expect_equal(p$sd^2, V + Psi - rowSums((C %*% solve(S)) * C), tolerance = 1e-9)
  expect_identical(p$conditioned_on, rep("own data", 6))
  # the same data under the name of a fitted series give that series' predictions
  own <- fit$obs[fit$obs$series == "s02", ]
  nd <- data.frame(series = c("s02", "copy", "copy", "copy"), time = c(7, 7, 2, 9),
                   arm = "a", value = NA)
  copy <- data.frame(series = "copy", time = own$end, arm = "a", value = own$value)
  p <- predict(fit, rbind(nd, copy), type = "observation")
  expect_equal(p$mean[2:4], predict(fit, transform(nd[2:4, -4], series = "s02"),
                                    type = "observation")$mean, tolerance = 1e-9)
  expect_equal(p$mean[1], p$mean[2], tolerance = 1e-9)
  expect_equal(p$sd[1], p$sd[2], tolerance = 1e-9)
  expect_identical(p$conditioned_on[1:5], c("fit", rep("own data", 4)))
  expect_error(predict(fit, transform(nd, value = "1")), "must be numeric")
})

test_that("a new series of a diffuse model needs values that identify its start", {
  walk <- data.frame(series = rep(c("a", "b"), each = 40), time = rep(1:40, 2),
                     value = c(cumsum(sin(1:40)), 5 + cumsum(cos(1:40))))
  fit <- ou_fit(ou_model(1, drift = matrix(0), error = "add"), walk)
  nd <- data.frame(series = "w", time = 41:42)
  expect_error(predict(fit, nd, type = "observation"),
               "the start of 'x1' is diffuse .* new series 'w' without 1 observation of its own")
  copy <- rbind(transform(walk[walk$series == "a", ], series = "w"),
                data.frame(series = "w", time = 41:42, value = NA))
  p <- predict(fit, copy, type = "observation")
  expect_equal(p$mean[41:42], predict(fit, transform(nd, series = "a"),
                                      type = "observation")$mean, tolerance = 1e-8)
  expect_error(predict(ou_fit(ou_model(1, per_series_offsets = TRUE, error = "add"), walk),
                       nd), "offset of its own")
})

test_that("new series of two components and interval averages follow the likelihood route", {
  m <- ou_model(c("a", "b"), random = "level", psi = "diagonal", error = "add",
                covariates = list(a = ~ arm, b = "z"))
  n <- 12
  grid <- expand.grid(time = c(0, 1.5, 3, 4.5, 7), component = c("a", "b"),
                      series = sprintf("s%02d", seq_len(n)), stringsAsFactors = FALSE)
  grid$arm <- ifelse(grid$series < "s07", "x", "y")
  grid$z <- sin(seq_len(nrow(grid)))
  par <- c("drift[a,a]" = 0.8, "drift[b,a]" = -0.3, "drift[a,b]" = 0.1, "drift[b,b]" = 0.6,
           "sigma[a,a]" = 1, "sigma[b,a]" = 0.3, "sigma[b,b]" = 0.8, "theta[a]" = 2,
           "theta[b]" = -1, "var_add[a]" = 0.1, "var_add[b]" = 0.2, "beta[a:army]" = 1,
           "beta[b:z]" = 0.5, "psi[a,a]" = 0.7, "psi[b,b]" = 0.4)
  fit <- ou_fit(m, ou_simulate(m, par, grid, seed = 5), hessian = FALSE)
  nd <- data.frame(series = "n", component = c("a", "b", "b", "a", "b"),
                   time = c(0.5, NA, 2, NA, 6), start = c(NA, 0, NA, 3, NA),
                   end = c(NA, 1.5, NA, 5, NA), arm = "y", z = c(NA, 0.3, -0.2, NA, 1),
                   value = c(2.5, -0.4, NA, NA, NA))
  p <- predict(fit, nd, type = "observation", interval = "confidence")
  nf <- velmora:::vm_new_series_fit(fit, nd, fit$columns)
  ref <- likelihood_route_predictive(nf$fit, nf$obs)
  expect_equal(p$mean, ref$signal, tolerance = 1e-7)
  expect_equal(p$sd^2, ref$signal_var, tolerance = 1e-7)
  expect_identical(unique(p$conditioned_on), "own data")
})
