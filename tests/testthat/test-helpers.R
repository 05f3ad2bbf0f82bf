# The shared test references checked against closed forms and base R, so that the tests built on
# them compare the library with something known to be right.

tol <- 1e-10  # relative, with the same absolute floor

test_that("constructor arguments follow the layout of the specification matrices", {
  m <- vm_model(
    n = 2, nSeries = 2, nGroups = 2,
    drift = matrix(c("a", 0.5, "b", "a"), 2), diffusion = matrix(c("l1", "l2", 9, 3), 2),
    theta = c("m", -1), groupOffset = c(0, "g"), extraVarAdd = c("v", 0.1),
    extraVarMult = c(1, 2), extraVarPow = c("-p", 1), varCenter = c(1, 2), beta = "g",
    par = c(m = 1, g = 2, a = 3, b = 4, l1 = 5, l2 = 6, v = 7, p = 8),
    data = data.frame(series = c(0, 1), variable = c(1, 0), time = c(0.5, 1), value = c(2, 3),
                      group = c(1, -1), w = c(0.3, 0)),
    exo = matrix(c(1.5, 2.5), 2), outputTimes = 2:3, level = 3, screenWidth = 40
  )
  a <- m$args
  expect_identical(names(a), vm_arg_names)
  expect_identical(m$parNames, c("m", "g", "a", "b", "l1", "l2", "v", "p"))
  # rows: elements in column-major order; columns: 8 parameters, then the constant
  expect_identical(a$thetaSpec, rbind(c(1, rep(0, 8)), c(rep(0, 8), -1)))
  expect_identical(a$driftSpec, rbind(c(0, 0, 1, 0, 0, 0, 0, 0, 0), c(rep(0, 8), 0.5),
                                      c(0, 0, 0, 1, 0, 0, 0, 0, 0), c(0, 0, 1, rep(0, 6))))
  # lower triangle row by row: L(0,0), L(1,0), L(1,1)
  expect_identical(a$diffusionSpec, rbind(c(0, 0, 0, 0, 1, 0, 0, 0, 0),
                                          c(0, 0, 0, 0, 0, 1, 0, 0, 0), c(rep(0, 8), 3)))
  expect_identical(a$extraVarPowSpec, rbind(c(rep(0, 7), -1, 0), c(rep(0, 8), 1)))
  expect_identical(a$betaSpec, rbind(c(0, 1, rep(0, 7))))
  expect_identical(a$lhsSpec[, 9], c(1, 0, 0, 1))
  expect_null(a$startSpec)
  expect_identical(a$control, c(0L, 0L, 0L, 4L))
  expect_identical(a$settings, c(2, 0, 2, 0))
  expect_identical(a$outputTimes, c(2, 3))
  expect_identical(a$startTime, a$endTime)
  nat <- m$natural()
  expect_identical(nat$L, matrix(c(5, 6, 0, 3), 2))
  expect_equal(nat$Sigma, nat$L %*% t(nat$L))
  expect_equal(nat$A, matrix(c(3, 0.5, 4, 3), 2))
  expect_identical(nat$extraVarPow, c(-8, 1))
  expect_identical(nat$beta, 2)
})

test_that("the matrix exponential agrees with the eigen decomposition", {
  cases <- list(
    matrix(0.3, 1, 1),
    matrix(c(-2, 1, 0.5, -3), 2),
    matrix(c(1.2, -0.4, 0.3, 0.1, 0.9, -0.7, 0.2, 0.5, 2.5), 3) * 4,
    matrix(c(0, -1, 1, 0), 2) * 3  # complex eigenvalues
  )
  for (M in cases) {
    e <- eigen(M)
    ref <- Re(e$vectors %*% diag(exp(e$values), nrow(M)) %*% solve(e$vectors))
    expect_near(bf_expm(M), ref, 1e-12)
  }
})

test_that("the stationary covariance solves the Lyapunov equation", {
  A <- matrix(c(1.2, -0.3, 0.5, 0.9), 2)
  Sigma <- matrix(c(0.64, 0.24, 0.24, 0.45), 2)
  V <- bf_stationary(A, Sigma)
  expect_near(A %*% V + V %*% t(A), Sigma, 1e-12)
})

# n = 1, A = a, Sigma = s2: k(t - u) = V exp(-a |t - u|) with V = s2 / (2 a); a fixed start m0 at
# t0 subtracts V exp(-a (t - t0)) exp(-a (u - t0)) and gives the mean m0 exp(-a (t - t0)).
# Interval averages: h'' = exp(-a |x|) with h(x) = (exp(-a |x|) + a |x| - 1) / a^2.
ou1_reference <- function(a, s2, start, end, t0 = NULL, m0 = 0) {
  V <- s2 / (2 * a)
  h <- function(x) (exp(-a * abs(x)) + a * abs(x) - 1) / a^2
  h1 <- function(x) sign(x) * (1 - exp(-a * abs(x))) / a
  g <- function(s, e) {  # average of exp(-a (t - t0)) over [s, e]
    if (e > s) (exp(-a * (s - t0)) - exp(-a * (e - t0))) / (a * (e - s)) else exp(-a * (e - t0))
  }
  m <- length(start)
  S <- matrix(0, m, m)
  for (i in 1:m) for (j in 1:m) {
    si <- start[i]; ei <- end[i]; sj <- start[j]; ej <- end[j]
    Li <- ei - si; Lj <- ej - sj
    S[i, j] <- V * if (Li > 0 && Lj > 0) {
      (h(ei - sj) - h(si - sj) - h(ei - ej) + h(si - ej)) / (Li * Lj)
    } else if (Li > 0) {
      (h1(ej - si) - h1(ej - ei)) / Li
    } else if (Lj > 0) {
      (h1(ei - sj) - h1(ei - ej)) / Lj
    } else {
      exp(-a * abs(ei - ej))
    }
  }
  mu <- numeric(m)
  if (!is.null(t0)) {
    gs <- mapply(g, start, end)
    S <- S - V * outer(gs, gs)
    mu <- m0 * gs
  }
  list(mu = mu, S = S)
}

test_that("n = 1 joint moments match the closed forms, stationary and from a fixed start", {
  start <- c(0.2, 0.5, 0.5, 1.0, 1.3, 2.0, 2.4)
  end <- c(0.2, 1.5, 0.5, 2.2, 1.3, 2.0, 3.0)  # overlapping, nested and disjoint intervals
  w <- c(0.1, 0.2, 0, 0.3, 0.15, 0.05, 0.25)
  d <- data.frame(series = 0, variable = 0, start = start, end = end, value = 0, w = w)
  cases <- list(
    list(start = NULL, out = numeric(0)),
    list(start = "x0", out = numeric(0)),
    list(start = "x0", out = 0.05)  # an earlier output time moves the start
  )
  for (cs in cases) {
    m <- vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu", start = cs$start,
                  par = c(x0 = 1.7, mu = 0.4, a = 0.9, s = 1.3)[c(!is.null(cs$start), TRUE, TRUE, TRUE)],
                  data = d, outputTimes = cs$out)
    bf <- bf_moments(m)
    t0 <- if (is.null(cs$start)) NULL else min(c(start, cs$out))
    ref <- ou1_reference(0.9, 1.3^2, start, end, t0 = t0, m0 = 1.7 - 0.4)
    expect_near(bf$mu, ref$mu + 0.4, tol)
    expect_near(bf$S, ref$S + diag(w), tol)
  }
})

test_that("n = 1 smoothed moments match conditioning of the closed-form joint Gaussian", {
  start <- c(0.0, 0.4, 1.1, 2.5)
  end <- c(0.0, 1.0, 1.1, 3.5)
  outT <- c(0.7, 1.1, 2.0)
  m <- vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu", start = "x0",
                par = c(x0 = -0.5, mu = 1, a = 0.6, s = 0.8),
                data = data.frame(series = 0, variable = 0, start = start, end = end,
                                  value = c(-0.2, 0.3, 0.9, 1.4), w = 0.2),
                outputTimes = rev(outT))
  ref <- ou1_reference(0.6, 0.64, c(start, outT), c(end, outT), t0 = 0, m0 = -1.5)
  o <- 1:4; q <- 5:7
  Soo <- ref$S[o, o] + diag(0.2, 4)
  gain <- ref$S[q, o] %*% solve(Soo)
  mean <- ref$mu[q] + gain %*% (c(-0.2, 0.3, 0.9, 1.4) - 1 - ref$mu[o])
  sd <- sqrt(diag(ref$S[q, q] - gain %*% ref$S[o, q]))
  bf <- bf_smooth(m)[[1]]
  expect_identical(bf$time, outT)
  expect_near(drop(bf$mean), drop(mean), tol)
  expect_near(drop(bf$state), drop(mean) + 1, tol)
  expect_near(drop(bf$sd), sd, tol)
})

test_that("n = 2 instants match the stationary covariance kernel exp(-A tau) V", {
  m <- vm_fixtures()$ou2_series
  nat <- m$natural()
  V <- bf_stationary(nat$A, nat$Sigma)
  e <- eigen(nat$A)
  E <- function(tau) Re(e$vectors %*% diag(exp(-e$values * tau)) %*% solve(e$vectors))
  bf <- bf_moments(m, s = 1)
  d <- m$data[bf$rows, ]
  k <- nrow(d)
  S <- matrix(0, k, k)
  for (i in 1:k) for (j in 1:k) {
    C <- if (d$end[i] >= d$end[j]) E(d$end[i] - d$end[j]) %*% V else V %*% t(E(d$end[j] - d$end[i]))
    S[i, j] <- C[d$variable[i] + 1, d$variable[j] + 1]
  }
  expect_near(bf$S, S + diag(d$w), tol)
  expect_near(bf$mu, c(0.2, -0.4)[d$variable + 1], tol)
})

test_that("the brute-force log-likelihood of regular instants agrees with KalmanLike", {
  y <- vm_with_seed(3, cumsum(rnorm(25, sd = 0.4)))
  for (R in c(0.3, 1e-3)) {
    m <- vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu",
                  par = c(a = 0.7, s = 0.9, mu = 0.25),
                  data = data.frame(series = 0, variable = 0, time = 1.5 + 0.4 * (0:24),
                                    value = y, w = R))
    expect_near(bf_loglik(m), bf_kalman_loglik(y - 0.25, 0.7, 0.81, 0.4, R), tol)
  }
})

test_that("the brute-force simulation draws from the joint distribution", {
  m <- vm_fixtures()$ou2_avg
  draws <- bf_simulate(m, seed = 5, nsim = 2000)
  bf <- bf_moments(m)
  se <- sqrt(diag(bf$S) / 2000)
  expect_true(all(abs(rowMeans(draws) - bf$mu) < 4 * se))
  expect_true(all(abs(apply(draws, 1, var) / diag(bf$S) - 1) < 4 * sqrt(2 / 2000)))
})

test_that("the numDeriv check accepts the analytic derivatives and catches a wrong one", {
  skip_if_not_installed("numDeriv")
  m <- vm_fixtures()$ou2_groups
  h <- silent(m)
  expect_success(expect_numderiv(h, m$par, tolForward = 1e-9))
  # the same check fed a gradient, then a Hessian, with one entry off by ten times the tolerance
  wrong <- function(name, f, tol) {
    off <- function(h, p) {
      x <- f(h, p)
      x[1] <- x[1] + 10 * tol * max(1, abs(x[1]))
      x
    }
    check <- expect_numderiv
    environment(check) <- list2env(stats::setNames(list(off), name),
                                   parent = environment(expect_numderiv))
    check
  }
  failures <- function(expr) {  # the messages of the failed expectations in expr
    out <- character(0)
    withCallingHandlers(expr, expectation = function(e) {
      if (!inherits(e, "expectation_success")) out[[length(out) + 1]] <<- conditionMessage(e)
      invokeRestart("continue_test")
    })
    out
  }
  expect_match(failures(wrong("grad_of", grad_of, 1e-6)(h, m$par)), "gradient")
  expect_match(failures(wrong("hess_of", hess_of, 1e-5)(h, m$par)), "Hessian")
})
