# The objective (minus the log-likelihood) against the exact joint-Gaussian reference, its
# rejections and failures, a fit with a derivative-free optimiser, and the printed output.

tol <- 1e-9  # relative, with the same absolute floor

# A second point per fixture, away from the default values, that keeps the drift valid.
shifted_par <- function(m) {
  p <- m$par * (1 + 0.04 * sin(seq_along(m$par)))
  stopifnot(all(Re(eigen(m$natural(p)$A)$values) > 0))
  p
}

for (nm in names(fx <- vm_fixtures())) {
  test_that(paste("the objective is minus the exact log-likelihood:", nm), {
    m <- fx[[nm]]
    h <- new_handle(m)
    for (p in list(m$par, shifted_par(m))) {
      got <- vm_fun(h, p)
      expect_length(got, 1)
      expect_near(got, -bf_loglik(m, p), tol, label = nm)
    }
    expect_identical(vm_fun(h, m$par), vm_fun(h, m$par))  # the model does not change
  })
}

test_that("time layouts of instants, averages and output times agree with the reference", {
  ou1 <- function(start, end, out = numeric(0), variable = 0) {
    k <- length(start)
    vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu", par = c(a = 1, s = 1, mu = 0),
             data = data.frame(series = 0, variable = variable, start = start, end = end,
                               value = sin(seq_len(k)), w = 0.1),
             outputTimes = out)
  }
  ou2 <- function(start, end, out = numeric(0), variable = rep(0:1, length.out = length(start))) {
    k <- length(start)
    vm_model(n = 2, drift = matrix(c("a", 0.2, 0, "b"), 2), diffusion = c(1, 0.3, 0.8),
             theta = c(0, 1), par = c(a = 1.1, b = 0.6),
             data = data.frame(series = 0, variable = variable, start = start, end = end,
                               value = cos(seq_len(k)), w = 0.1),
             outputTimes = out)
  }
  cases <- list(
    ou1(c(0, 1, 0.5), c(0, 1, 1)),                        # an average ending at an instant
    ou1(c(0.5, 0, 0.5), c(1, 0, 2)),                      # two averages sharing a start
    ou1(c(0.2, 1), c(0.8, 1), out = 0.2),                 # an average starting at an output time
    ou1(c(0, 0.3), c(2, 1.5), out = c(0.5, 3)),           # nested averages around an output time
    ou2(c(0.2, 0.4, 0.4), c(1.1, 0.4, 0.4), out = c(0.5, 0.9), variable = c(0, 1, 0)),
    ou2(c(1, 0, 0.5), c(1, 2, 1.5), out = 1.2),           # averages over a later instant
    ou2(c(0, 0.5, 0.5, 2), c(3, 1, 1, 2), variable = c(1, 0, 1, 0))  # same interval, both parts
  )
  for (i in seq_along(cases)) {
    m <- cases[[i]]
    got <- tryCatch(vm_fun(new_handle(m), m$par), error = function(e) conditionMessage(e))
    expect_near(got, -bf_loglik(m), tol, label = paste("layout", i))
  }
})

# Averages over intervals much shorter than the mean-reversion time 1/a: references from the
# textbook moments of an OU average, evaluated by their power series (no cancellation).
test_that("short averaging intervals keep their digits", {
  a <- 0.1; s <- 1
  series <- function(u, coef) sum(vapply(0:30, coef, 0) * u^(0:30))
  # stationary: Var(avg over T) = V * 2 (u - 1 + e^-u) / u^2, V = s^2 / (2a), u = a T
  g_stat <- function(u) series(u, function(k) 2 * (-1)^k / factorial(k + 2))
  # mean of the average after a known start: (1 - e^-u) / u
  g_mean <- function(u) series(u, function(k) (-1)^k / factorial(k + 1))
  # variance of the average after a known start: s^2 f(u) / (a^3 T^2),
  # f(u) = sum_{k>=3} (-1)^k (2 - 2^(k-1)) u^k / k!
  f_known <- function(u) series(u, function(k) if (k < 3) 0 else (-1)^k * (2 - 2^(k - 1)) / factorial(k))
  V <- s^2 / (2 * a)
  for (dt in 10^-(0:6)) {
    u <- a * dt
    # an instant at 0 and an average over [1, 1 + dt], stationary start
    d <- data.frame(series = 0, variable = 0, start = c(0, 1), end = c(0, 1 + dt),
                    value = c(0.3, 0.5), w = c(0.1, 1e-6))
    m <- vm_model(n = 1, drift = "a", diffusion = "s", theta = 0, par = c(a = a, s = s), data = d)
    cv <- V * exp(-a) * g_mean(u)
    C <- matrix(c(V + 0.1, cv, cv, V * g_stat(u) + 1e-6), 2)
    ll <- -0.5 * (2 * log(2 * pi) + log(det(C)) + sum(d$value * solve(C, d$value)))
    expect_near(vm_fun(new_handle(m), m$par), -ll, 1e-12, label = paste("stationary, dt", dt))
    # an average over [0, dt] right after a known start x0 = 1, nearly without noise
    d1 <- data.frame(series = 0, variable = 0, start = 0, end = dt, value = 0.9, w = 1e-14)
    m1 <- vm_model(n = 1, drift = "a", diffusion = "s", theta = 0, start = 1,
                   par = c(a = a, s = s), data = d1)
    v1 <- s^2 * f_known(u) / (a^3 * dt^2) + 1e-14
    ll1 <- stats::dnorm(0.9, g_mean(u), sqrt(v1), log = TRUE)
    expect_near(vm_fun(new_handle(m1), m1$par), -ll1, 1e-9, label = paste("known start, dt", dt))
  }
})

test_that("a model with output times has the same objective as without them", {
  m <- vm_fixtures()$ou2_avg
  expect_near(vm_fun(new_handle(m), m$par),
              vm_fun(new_handle(m, outputTimes = numeric(0)), m$par), tol)
})

test_that("series outside the range and series without data are left out", {
  m <- vm_fixtures()$ou2_series
  d <- m$data
  extra <- data.frame(series = c(-1, 5, 7), variable = 0, start = 1, end = 1, value = 99,
                      group = -1, w = 0.1)
  m2 <- vm_update(m, nSeries = 5, data = rbind(d, extra))  # series 3 and 4 get no data
  expect_near(vm_fun(new_handle(m2), m$par), -bf_loglik(m), tol)
  expect_near(bf_loglik(m2), bf_loglik(m), tol)
})

test_that("regular instants agree with stats::KalmanLike", {
  y <- vm_with_seed(7, matrix(rnorm(60, sd = 0.5), 30))
  cases <- list(  # a, s (the diffusion factor), mu, dt, R
    list(a = 0.7, s = 0.9, mu = 0.25, dt = 0.4, R = 0.3),
    list(a = 2.5, s = 1.5, mu = -1, dt = 1.3, R = 1e-3)
  )
  for (cs in cases) {
    d <- data.frame(series = rep(0:1, each = 30), variable = 0,
                    time = rep(2 + cs$dt * (0:29), 2), value = as.vector(y), w = cs$R)
    m <- vm_model(n = 1, nSeries = 2, drift = "a", diffusion = "s", theta = "mu",
                  par = unlist(cs[c("a", "s", "mu")]), data = d)
    ref <- bf_kalman_loglik(y[, 1] - cs$mu, cs$a, cs$s^2, cs$dt, cs$R) +
      bf_kalman_loglik(y[, 2] - cs$mu, cs$a, cs$s^2, cs$dt, cs$R)
    expect_near(vm_fun(new_handle(m), m$par), -ref, tol)
  }
})

# n = 2 with 4 instants: the drift [[a, w], [-w, a]] has eigenvalues a +- i w, so a = 0 is not
# rejected but makes the Kronecker sum singular, a numerical failure inside the pass.
rot_model <- function(level = 0, screenWidth = 10L, ...) {
  vm_model(
    n = 2, drift = matrix(c("a", "-w", "w", "a"), 2), diffusion = c("s", 0, "s"),
    theta = c(0, 0), par = c(a = 1, w = 0.5, s = 0.8),
    data = data.frame(series = 0, variable = c(0, 1, 0, 1), time = c(0.5, 1, 1.5, 2.5),
                      value = c(0.3, -0.2, 0.1, 0.4), w = 0.1),
    level = level, screenWidth = screenWidth, ...
  )
}

test_that("rejected parameter vectors and failed passes give Inf", {
  ou1 <- vm_fixtures()$ou1_stat
  tri <- vm_model(n = 2, drift = matrix(c("a", 0, 0.3, "b"), 2), diffusion = c(1, 0, 1),
                  theta = c(0, 0), par = c(a = 1, b = 1), data = rot_model()$data)
  flip <- vm_update(ou1, lhs = "p", par = c(ou1$par, p = 1))
  cases <- list(
    list(ou1, c(a = -0.5, s = 1, mu = 0)),   # negative drift
    list(ou1, c(a = 0, s = 1, mu = 0)),      # zero determinant
    list(tri, c(a = 1, b = -0.5)),           # eigenvalues 1 and -0.5
    list(tri, c(a = 0, b = 1)),              # eigenvalues 0 and 1: zero determinant
    list(flip, c(a = 0.8, s = 1, mu = 0, p = -1)),  # A = P^-1 A0 = -0.8
    list(rot_model(level = -1), c(a = 0, w = 0.5, s = 0.8)),  # singular Kronecker sum
    # passes whose log-likelihood is not a number: no stationary variance, overflowing noise
    list(vm_update(ou1, level = -1), c(a = 5e-324, s = 1, mu = 0)),
    list(vm_update(ou1, level = -1), c(a = 0.8, s = 1e200, mu = 0))
  )
  for (cs in cases) {
    h <- new_handle(cs[[1]])
    expect_identical(vm_fun(h, cs[[2]]), Inf)
  }
  expect_false(is.infinite(vm_fun(new_handle(flip), c(a = 0.8, s = 1, mu = 0, p = 2))))
})

test_that("an exact average seen twice adds nothing, as a repeated exact instant", {
  # no observation noise (group -1, w = 0): after the first average over [0, 1] its variance is
  # exhausted, and the second finds S = 0
  once <- data.frame(series = 0, variable = 0, start = c(0, 2), end = c(1, 2),
                     value = c(0.4, -0.2), w = c(0, 0.3))
  twice <- once[c(1, 1, 2), ]
  for (start in list(NULL, "x0")) {
    m1 <- vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu", start = start, level = -1,
                   par = c(a = 0.8, s = 1.1, mu = 0.1, x0 = 0.5)[c("a", "s", "mu", start)],
                   data = once)
    m2 <- vm_update(m1, data = twice)
    h1 <- new_handle(m1)
    h2 <- new_handle(m2)
    expect_same_passes(h1, h2, m1$par)
  }
})

# One fixed start column cannot be set against a mean per series (a stationary start can).
test_that("a mean given per series with a fixed start is refused by the constructor", {
  m <- vm_fixtures()$ou2_series
  bad <- vm_update(m, theta = matrix(c("m1", "m2"), 2, 3), start = c(0, 0))
  expect_error(new_handle(bad), paste0("argument 4 (startSpec): a start state is one column ",
                                       "shared by all series, but argument 5 (thetaSpec) has 6 ",
                                       "rows, a mean per series (2 state components)"),
               fixed = TRUE)
  expect_near(vm_fun(new_handle(m), m$par), -bf_loglik(m), tol)  # still alive
})

test_that("the parameter vector is converted like an R numeric vector", {
  m <- vm_fixtures()$ou1_stat
  h <- new_handle(m)
  expect_identical(vm_call("quorlet__fun", h, c(1L, 1L, 2L)), vm_fun(h, c(1, 1, 2)))
  expect_error(vm_call("quorlet__fun", h, "a"), "Not compatible with requested type")
  expect_error(vm_call("quorlet__fun", h, c(1, 1)), "incompatible matrix dimensions")
})

test_that("a derivative-free fit recovers the parameters of simulated data", {
  skip_if_not_installed("nloptr")
  skip_if_not_installed("numDeriv")
  truth <- c(mu = 2, a = 0.8, s = 1.1)  # the model's parameter order
  times <- vm_with_seed(11, cumsum(rexp(300, 2)))
  d <- data.frame(series = 0, variable = 0, start = times, end = times, value = 0, w = 0.1)
  d$start[seq(5, 300, 5)] <- d$start[seq(5, 300, 5)] - 0.3  # some interval averages
  m <- vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu", par = truth, data = d)
  m <- vm_with_values(m, bf_simulate(m, seed = 12))
  h <- new_handle(m)
  expect_identical(m$parNames, names(truth))
  res <- nloptr::nloptr(c(1, 0.4, 0.6), function(p) vm_fun(h, p),
                        lb = c(-10, 0.01, 0.01), ub = c(10, 10, 10),
                        opts = list(algorithm = "NLOPT_LN_BOBYQA", xtol_rel = 1e-10,
                                    maxeval = 5000))
  expect_gt(res$status, 0)
  est <- setNames(res$solution, names(truth))
  # standard errors only scale the tolerance: the curvature of the objective serves
  se <- sqrt(diag(solve(numDeriv::hessian(function(p) vm_fun(h, p), est))))
  expect_true(all(abs(est - truth) < 4 * se))
  # the optimum of the reference likelihood: its central-difference gradient is flat on the
  # scale of the errors
  f <- function(p) bf_loglik(m, p)
  grad <- vapply(1:3, function(i) {
    e <- replace(numeric(3), i, 1e-4)
    (f(est + e) - f(est - e)) / 2e-4
  }, 0)
  expect_true(all(abs(grad) * se < 1e-3))
  expect_near(res$objective, -f(est), tol)
  expect_identical(as.character(vm_output(vm_call("quorlet__endopt", res$status))), "+")
})

test_that("printed output at each level is exact", {
  ok <- c(a = 1, w = 0.5, s = 0.8)
  fail <- c(a = 0, w = 0.5, s = 0.8)
  neg <- c(a = -1, w = 0.5, s = 0.8)
  bar <- function(what) paste0("\n\nComputing ", what, "...\n", strrep("_", 10), "\n",
                               strrep("=", 10), "\n")
  fun <- function(p) function(h) vm_fun(h, p)
  hess <- function(h) vm_call("quorlet__hess", h, vm_par(h, ok))
  partial <- function(h) vm_call("quorlet__partial", h, vm_par(h, ok))
  endopt <- function(code) function(h) vm_call("quorlet__endopt", code)
  cases <- list(
    # what, levels, printed
    list(fun(ok), -1:4, ""),
    list(fun(fail), -1, ""),
    list(fun(fail), 0:1, "!"),
    list(fun(fail), 2:4, "Runtime error in likelihood!\n"),
    list(fun(neg), -1:1, ""),
    list(fun(neg), 2, "Matrix not valid\n"),
    list(hess, -1, ""),
    list(hess, 0:1, bar("Hessian")),
    list(hess, 2, "Computing Hessian\n"),
    list(partial, c(-1, 0, 2), ""),
    list(partial, 1, bar("partial scores")),
    list(endopt(4L), -1, ""),
    list(endopt(4L), 0:1, "+"),
    list(endopt(0L), 0:1, "-"),
    list(endopt(-1L), 0:1, "-"),
    list(endopt(1L), 2:5, "found minimum\n"),
    list(endopt(-4L), 2:5, "nlopt failed!\n")
  )
  for (cs in cases) for (level in cs[[2]]) {
    h <- new_handle(rot_model(level = level))
    expect_identical(as.character(vm_output(cs[[1]](h))), cs[[3]],
                     label = sprintf("output at level %d", level))
  }
  # no screen width: the bar keeps its header and draws no marks
  h <- new_handle(rot_model(level = 0, screenWidth = 0L))
  expect_identical(as.character(vm_output(hess(h))), "\n\nComputing Hessian...\n\n\n")
})

test_that("high levels dump the drift, the parameters and one trace line per instant", {
  h <- new_handle(rot_model(level = 3))
  out <- vm_output(vm_fun(h, c(a = -1, w = 0.5, s = 0.8)))
  expect_match(out, "^\nMatrix not valid:")
  expect_match(out, "-1")
  out5 <- vm_output(vm_fun(new_handle(rot_model(level = 5)), c(a = 1, w = 0.5, s = 0.8)))
  expect_match(out5, "^\nNo start\n")
  expect_match(out5, "\nNo exo\n")
  out6 <- vm_output(vm_fun(new_handle(rot_model(level = 6)), c(a = 1, w = 0.5, s = 0.8)))
  lines <- strsplit(out6, "\n")[[1]]
  expect_identical(sum(startsWith(lines, "LL+: ")), 4L)
  expect_match(out6, "\nNo start\n")
})

test_that("larger state dimensions, solved in the drift's eigen basis or by the Kronecker sum, match the reference", {
  # real eigenvalues, a complex pair, and a nearly defective drift (a Jordan block perturbed by
  # 1e-9) that the eigen basis must leave to the Kronecker sum
  drifts <- list(
    real = diag(c(0.8, 1.3, 2.1, 0.6)) + 0.1 * upper.tri(diag(4)),
    complex = matrix(c(0.9, -0.7, 0.1, 0, 0.7, 0.9, 0, 0.2, 0, 0.1, 1.4, 0.3, 0.2, 0, -0.3, 1.1), 4),
    defective = matrix(c(1, 1, 0, 0, 0, 1 + 1e-9, 1, 0, 0, 0, 1 + 2e-9, 0, 0, 0, 0, 0.7), 4,
                       byrow = TRUE)
  )
  for (nm in names(drifts)) {
    A <- drifts[[nm]]
    stopifnot(all(Re(eigen(A)$values) > 0))
    names_A <- sprintf("a%d", seq_len(16))
    m <- vm_with_seed(21, {
      tt <- sort(runif(40, 0, 12))
      len <- ifelse(seq_along(tt) %% 3 == 0, runif(40, 0.2, 1.5), 0)
      vm_model(n = 4, drift = matrix(names_A, 4),
               diffusion = c(0.9, 0.2, 0.7, 0, 0.1, 0.8, 0.1, 0, 0.2, 0.6),
               theta = c("m1", "m2", "m3", "m4"),
               par = c(setNames(as.vector(A), names_A), m1 = 0.1, m2 = -0.2, m3 = 0.3, m4 = 0),
               data = data.frame(series = 0, variable = rep(0:3, 10), start = tt, end = tt + len,
                                 value = rnorm(40), w = 0.1),
               outputTimes = c(2.5, 7))
    })
    expect_near(vm_fun(new_handle(m), m$par), -bf_loglik(m), tol, label = nm)
  }
})
