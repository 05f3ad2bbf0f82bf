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

# A panel with random intercepts and slopes on time (and arms for the factor cases).
new_series_slopes <- function(random = ~ 1 + time) {
  at <- c(0, 1, 2.5, 4, 6, 8)
  times <- data.frame(series = rep(sprintf("s%02d", 1:24), each = 6), time = rep(at, 24),
                      arm = rep(c("a", "b"), each = 72))
  m <- ou_model(1, random = ~ 1 + time, error = "add")
  par <- c("drift[x1,x1]" = 0.7, "sigma[x1,x1]" = 1, "theta[x1]" = 10, "var_add[x1]" = 0.2,
           "psi[x1:(Intercept),x1:(Intercept)]" = 1.2, "psi[x1:time,x1:(Intercept)]" = 0.1,
           "psi[x1:time,x1:time]" = 0.3)
  d <- ou_simulate(m, par, times, seed = 7)
  d$arm <- times$arm
  ou_fit(ou_model(1, random = random, error = "add"), d, hessian = FALSE)
}

test_that("a new series with random slopes adds z' Psi z, and conditions as dense Gaussian", {
  fit <- new_series_slopes()
  nat <- ou_matrices(fit)
  A <- nat$drift[1, 1]
  V <- nat$stationary[1, 1]
  Psi <- nat$psi
  noise <- nat$var_add[[1]]
  # the population: an interval row sees the average design (1, mid-point) and the average state
  nd <- data.frame(series = c("n1", "n1", "n2"), time = c(5, NA, 0), start = c(NA, 1, NA),
                   end = c(NA, 3, NA))
  x <- A * 2
  avg <- V * 2 * (x - 1 + exp(-x)) / x^2
  Z <- rbind(c(1, 5), c(1, 2), c(1, 0))
  p <- predict(fit, nd, type = "observation", interval = "prediction")
  expect_equal(p$mean, rep(nat$theta[[1]], 3), tolerance = 1e-10)
  expect_equal(p$sd^2, c(V, avg, V) + rowSums((Z %*% Psi) * Z) + noise, tolerance = 1e-10)
  expect_identical(p$conditioned_on, rep("population", 3))
  # its own values: dense conditioning on cov = V exp(-A |s - t|) + z_s' Psi z_t + noise
  t_obs <- c(0, 1.5, 4, 7)
  y <- c(9, 12.5, 11, 14)
  t_new <- c(2, 9, 12)
  nd <- data.frame(series = "n3", time = c(t_obs, t_new), value = c(y, NA, NA, NA))
  p <- predict(fit, nd, type = "observation", interval = "confidence")
  cov_of <- function(s, t) V * exp(-A * abs(outer(s, t, "-"))) + cbind(1, s) %*% Psi %*% rbind(1, t)
  S <- cov_of(t_obs, t_obs) + diag(noise, 4)
  C <- cov_of(c(t_obs, t_new), t_obs)
  mu <- nat$theta[[1]]
  expect_equal(p$mean, as.vector(mu + C %*% solve(S, y - mu)), tolerance = 1e-8)
  expect_equal(p$sd^2, diag(cov_of(c(t_obs, t_new), c(t_obs, t_new))) -
                 rowSums((C %*% solve(S)) * C), tolerance = 1e-8)
  expect_identical(p$conditioned_on, rep("own data", 7))
})

test_that("random formulas give new rows the design learnt on the fitted rows", {
  # poly's basis from the fitted times, not the new ones
  fit <- new_series_slopes(~ poly(time, 2))
  basis <- poly(fit$obs$end, 2)
  nat <- ou_matrices(fit)
  t_new <- c(0.5, 3, 10)
  Z <- cbind(1, predict(basis, t_new))
  p <- predict(fit, data.frame(series = "n", time = t_new), type = "observation",
               interval = "confidence")
  expect_equal(p$sd^2, nat$stationary[1, 1] + rowSums((Z %*% nat$psi) * Z), tolerance = 1e-10)
  # a design of one term that is not the intercept: slopes alone
  fit <- new_series_slopes(~ 0 + time)
  nat <- ou_matrices(fit)
  p <- predict(fit, data.frame(series = "n", time = t_new), type = "observation",
               interval = "confidence")
  expect_equal(p$sd^2, nat$stationary[1, 1] + t_new^2 * nat$psi[1, 1], tolerance = 1e-10)
  # factor levels and contrasts of the fit; a level it has not seen is refused by name
  fit <- new_series_slopes(~ 1 + arm)
  nat <- ou_matrices(fit)
  expect_identical(rownames(nat$psi), c("x1:(Intercept)", "x1:armb"))
  p <- predict(fit, data.frame(series = c("n", "m"), time = 1, arm = c("b", "a")),
               type = "observation", interval = "confidence")
  Z <- rbind(c(1, 1), c(1, 0))
  expect_equal(p$sd^2, nat$stationary[1, 1] + rowSums((Z %*% nat$psi) * Z), tolerance = 1e-10)
  expect_error(predict(fit, data.frame(series = "n", time = 1, arm = "c")),
               "column 'arm' has level 'c' that the fit has not seen; its levels are 'a', 'b'")
  expect_error(predict(fit, data.frame(series = "s01", time = 1, arm = "c")), "level 'c'")
})

test_that("held inputs and impulses newdata gives a new series act on its mean", {
  d <- data.frame(series = rep(c("a", "b", "c"), each = 12), time = rep(0:11, 3),
                  dose = NA_real_)
  d$dose[c(3, 15, 29)] <- c(4, 6, 5)
  m <- ou_model(1, inputs = c(dose = "impulse"), random = "level", error = "add")
  par <- c("drift[x1,x1]" = 0.6, "sigma[x1,x1]" = 0.5, "theta[x1]" = 1, "var_add[x1]" = 0.1,
           "input[x1,dose]" = 1.5, "psi[x1,x1]" = 0.4)
  fit <- ou_fit(m, ou_simulate(m, par, d, seed = 2), hessian = FALSE)
  nat <- ou_matrices(fit)
  A <- nat$drift[1, 1]
  b <- nat$input[1, 1]
  nd <- data.frame(series = "n", time = c(1, 2, 4.5), dose = c(NA, 3, NA))
  p <- predict(fit, nd, type = "observation", interval = "confidence")
  expect_equal(p$mean, nat$theta[[1]] + c(0, 3 * b, 3 * b * exp(-A * 2.5)), tolerance = 1e-10)
  expect_equal(p$sd^2, rep(nat$stationary[1, 1] + nat$psi[1, 1], 3), tolerance = 1e-10)
})

test_that("a fit by groups predicts a new series from the level newdata gives it", {
  d <- data.frame(series = rep(sprintf("%s%d", rep(c("F", "M"), each = 4), 1:4), each = 8),
                  time = rep(c(0, 1, 2, 4, 5, 7, 8, 10), 8))
  d$Sex <- substr(d$series, 1, 1)
  m <- ou_model(1, random = "level", error = "add")
  d$value <- ou_simulate(m, c("drift[x1,x1]" = 0.8, "sigma[x1,x1]" = 1, "theta[x1]" = 2,
                              "var_add[x1]" = 0.2, "psi[x1,x1]" = 0.5), d, seed = 4)$value +
    ifelse(d$Sex == "M", 3, 0)
  fit <- ou_fit(ou_model(1, random = "level", error = "add",
                         by = list(Sex = c("theta", "drift"))), d, hessian = FALSE)
  nd <- data.frame(series = c("nF", "nM", "F1", "nM"), time = c(1, 2, 3, 6),
                   Sex = c("F", "M", "F", "M"))
  p <- predict(fit, nd, type = "observation", interval = "confidence")
  for (l in c("F", "M")) {
    nat <- ou_matrices(fit$by$groups[[l]])
    on <- which(nd$Sex == l & nd$series != "F1")
    expect_equal(p$mean[on], rep(nat$theta[[1]], length(on)), tolerance = 1e-10)
    expect_equal(p$sd[on]^2, rep(nat$stationary[1, 1] + nat$psi[1, 1], length(on)),
                 tolerance = 1e-10)
  }
  expect_identical(p$conditioned_on, c("population", "population", "fit", "population"))
  q <- predict(fit, nd[3, ], type = "observation", interval = "confidence")
  expect_equal(p[3, names(q)], q, ignore_attr = TRUE)
  expect_error(predict(fit, nd[, 1:2]), "'nF', 'nM' in newdata are not among the fit's series;.*give their Sex")
  expect_error(predict(fit, transform(nd[1:2, ], Sex = "X")), "the Sex 'X', not a level")
  expect_error(predict(fit, transform(nd, Sex = c("F", "M", "F", "F"))), "varies within new series 'nM'")
})
