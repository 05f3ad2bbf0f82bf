# Random walks and trends from a free start, fitted through the front end, against the maximum of
# their dense joint-Gaussian likelihood written from the covariances of Brownian motion
# (min(s, t)) and of its integral (a^2 b / 2 - a^3 / 6 for a <= b), the start profiled out by
# generalised least squares.

dense_profile <- function(y, X, S) {
  U <- chol(S)
  Xw <- backsolve(U, X, transpose = TRUE)
  yw <- backsolve(U, y, transpose = TRUE)
  r <- yw - Xw %*% qr.coef(qr(Xw), yw)
  -0.5 * (length(y) * log(2 * pi) + 2 * sum(log(diag(U))) + sum(r^2))
}

dense_max <- function(loglik, init) {
  f <- function(p) tryCatch(-loglik(exp(p)), error = function(e) Inf)
  o <- stats::optim(init, f, control = list(reltol = 1e-14, maxit = 5000))
  o <- stats::optim(o$par, f, method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
  -o$value
}

test_that("the local level model on the Nile reaches the dense maximum", {
  nile <- data.frame(time = as.numeric(time(datasets::Nile)), value = as.numeric(datasets::Nile))
  m <- ou_model(1, drift = matrix(0), start = "free", error = "add")
  # the start at y1 and var_add towards 0 would be unbounded: the fit says so
  expect_warning(fit <- ou_fit(m, nile), "unbounded")
  # the mean of a random walk is its start: theta reaches no observation
  expect_identical(names(coef(fit)), c("sigma[x1,x1]", "start[x1]", "var_add[x1]"))
  tau <- nile$time - nile$time[1]
  loglik <- function(p) dense_profile(nile$value, matrix(1, length(tau)),
                                      p[1] * outer(tau, tau, pmin) + diag(p[2], length(tau)))
  est <- coef(fit)
  expect_equal(loglik(c(est[["sigma[x1,x1]"]]^2, est[["var_add[x1]"]])),
               as.numeric(logLik(fit)), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(fit)), dense_max(loglik, log(c(1000, 15000))),
               tolerance = 1e-4 / 640)
})

test_that("a local linear trend on irregular times reaches the dense maximum", {
  tt <- vm_with_seed(3, sort(runif(60, 0, 30)))
  tau <- tt - tt[1]
  a <- outer(tau, tau, pmin)
  b <- outer(tau, tau, pmax)
  cov_of <- function(p) p[1] * a + p[2] * (a^2 * b / 2 - a^3 / 6) + diag(p[3], length(tau))
  X <- cbind(1, tau)
  y <- vm_with_seed(4, drop(X %*% c(2, 0.3) + t(chol(cov_of(c(0.25, 0.01, 0.3)))) %*%
                              rnorm(length(tau))))
  d <- data.frame(time = tt, component = "level", value = y)
  m <- ou_model(c("level", "slope"), drift = matrix(c(0, 0, -1, 0), 2), diffusion = "diagonal",
                theta = c(0, 0), start = "free", error = "add")
  expect_warning(fit <- ou_fit(m, d), "unbounded")
  # the noise of the slope, which is never observed, is no parameter
  expect_identical(names(coef(fit)),
                   c("sigma[level,level]", "sigma[slope,slope]", "start[level]", "start[slope]",
                     "var_add[level]"))
  est <- coef(fit)
  p_fit <- c(est[["sigma[level,level]"]]^2, est[["sigma[slope,slope]"]]^2,
             est[["var_add[level]"]])
  loglik <- function(p) dense_profile(y, X, cov_of(p))
  expect_equal(loglik(p_fit), as.numeric(logLik(fit)), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(fit)), dense_max(loglik, log(p_fit)),
               tolerance = 1e-4 / abs(as.numeric(logLik(fit))))
})

test_that("a stationary start with a random-walk drift is refused with its reason", {
  expect_error(ou_model(1, drift = matrix(0), start = "stationary"),
               "positive real parts.*start = \"diffuse\", \"free\"")
  expect_error(ou_model(2, drift = matrix(c(0, 0, -1, 0), 2), start = "stationary"),
               "positive real parts")
})

test_that("simulated trends have the moments of the integrated random walk", {
  m <- ou_model(c("level", "slope"), drift = matrix(c(0, 0, -1, 0), 2), diffusion = "diagonal",
                theta = c(0, 0), start = "free", series = 3000, groups = character(0))
  par <- c("sigma[level,level]" = 0.5, "sigma[slope,slope]" = 0.3, "start[level]" = 1,
           "start[slope]" = 0.2)
  sim <- ou_simulate(m, par, times = c(0, 2), seed = 8)
  x <- sim$value[sim$component == "level" & sim$time == 2]
  # level(2) = 1 + 0.2 * 2 + W1(2) + int_0^2 W2: variance 0.25 * 2 + 0.09 * 2^3 / 3
  v <- 0.25 * 2 + 0.09 * 8 / 3
  expect_lt(abs(mean(x) - 1.4), 4 * sqrt(v / length(x)))
  expect_lt(abs(var(x) - v), 4 * v * sqrt(2 / length(x)))
})

test_that("a diffuse trend on austres reaches its maximum in any time unit", {
  # The dense reference: log p(y_3, ..., y_n | y_1, y_2) with the level and slope at the first
  # time flat. Its maximum lies at var_add = 0 (the profile falls as the noise grows); the fit's
  # floor of var_add keeps it within 1e-3 of it. Before, the scales came from the spread of the
  # trend, and the fit stopped at -327.94 with sigma[level] on its bound.
  y <- as.numeric(datasets::austres)
  tau <- as.numeric(time(datasets::austres)) - as.numeric(time(datasets::austres))[1]
  a <- outer(tau, tau, pmin)
  b <- outer(tau, tau, pmax)
  X <- cbind(1, tau)
  cond <- function(p) {
    V <- p[1] * a + p[2] * (a^2 * b / 2 - a^3 / 6) + diag(p[3], length(tau))
    B <- X[-(1:2), ] %*% solve(X[1:2, ])
    C <- V[-(1:2), -(1:2)] - B %*% V[1:2, -(1:2)] - V[-(1:2), 1:2] %*% t(B) +
      B %*% V[1:2, 1:2] %*% t(B)
    r <- y[-(1:2)] - B %*% y[1:2]
    U <- chol(C)
    -0.5 * (length(r) * log(2 * pi) + 2 * sum(log(diag(U))) +
              sum(backsolve(U, r, transpose = TRUE)^2))
  }
  o <- stats::optim(log(c(250, 1100)), function(q) -cond(c(exp(q), 0)),
                    control = list(reltol = 1e-14))
  m <- ou_model(c("level", "slope"), drift = matrix(c(0, 0, -1, 0), 2), diffusion = "diagonal",
                theta = c(0, 0), error = "add")
  for (u in c(1, 4, 365.25)) {
    fit <- ou_fit(m, data.frame(time = u * (tau + 1971.25), component = "level", value = y))
    expect_true(fit$checks$passed)
    expect_near(fit$loglik, -o$value, 1e-3, label = paste("time unit", u))
  }
  # a start with sigma[level] at its bound, whose curvature off the bound climbs, is no estimate
  fit <- suppressMessages(ou_fit(m, data.frame(time = tau, component = "level", value = y),
                                 init = c("sigma[level,level]" = 1e-6,
                                          "sigma[slope,slope]" = 44.76,
                                          "var_add[level]" = 24.27)))
  expect_near(fit$loglik, -o$value, 1e-3)
})
