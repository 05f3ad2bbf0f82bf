# ousim: paths on a grid and noisy observations of them. Models come from vm_model; the
# requested observations are its data rows (their values are not used).
# Monte Carlo checks allow 4 standard errors.

se_tol <- 4

# The 22 arguments of ousim from a model and a grid.
sim_args <- function(model, grid) {
  a <- model$args
  list(
    par = a$par0, startSpec = a$startSpec, thetaSpec = a$thetaSpec,
    groupOffsetSpec = a$groupOffsetSpec, driftSpec = a$driftSpec, lhsSpec = a$lhsSpec,
    diffusionSpec = a$diffusionSpec, extraVarAddSpec = a$extraVarAddSpec,
    extraVarMultSpec = a$extraVarMultSpec, extraVarPowSpec = a$extraVarPowSpec,
    betaSpec = a$betaSpec, grid = grid, series = a$series, variable = a$variable,
    group = a$group, startTime = a$startTime, endTime = a$endTime, exo = a$exo,
    varianceInput = a$varianceInput, varCenter = a$varCenter, settings = a$settings,
    screenWidth = a$screenWidth
  )
}

run_sim <- function(args, ...) {
  changes <- list(...)
  for (nm in names(changes)) args[nm] <- list(changes[[nm]])
  stopifnot(length(args) == 22)
  do.call(.Call, c(list("ousim"), unname(args), list(PACKAGE = "velmora")))
}

no_requests <- data.frame(series = integer(0), variable = integer(0), time = numeric(0),
                          value = numeric(0))

# Stationary variance: vec(V) = (I x A + A x I)^-1 vec(Sigma).
stationary_cov <- function(A, Sigma) {
  n <- nrow(A)
  matrix(solve(kronecker(diag(n), A) + kronecker(A, diag(n)), as.vector(Sigma)), n)
}

# exp(-A t) for a drift with real eigenvalues.
exp_drift <- function(A, t) {
  e <- eigen(A)
  Re(e$vectors %*% diag(exp(-e$values * t), nrow(A)) %*% solve(e$vectors))
}

# Sample covariance against its target, entry by entry: Var(S_ij) = (V_ii V_jj + V_ij^2) / N
# for Gaussian pairs with covariance V_ij.
expect_cov_near <- function(x, y, target, vx, vy) {
  se <- sqrt((vx * vy + target^2) / length(x))
  expect_lt(abs(cov(x, y) - target), se_tol * se)
}

plane <- vm_model(
  n = 2, nSeries = 3000, drift = matrix(c(1.2, 0.1, 0.5, 0.9), 2),
  diffusion = matrix(c(0.9, 0.4, 0, 0.6), 2), theta = c("m1", "m2"),
  par = c(m1 = 0.5, m2 = -1), data = no_requests
)

test_that("the result lists paths and, when observations are requested, the observations", {
  m <- vm_update(plane, nSeries = 2, data = data.frame(
    series = c(0, 1, 1), variable = c(1, 0, 1), start = c(1, 0.5, 3), end = c(1, 2, 3),
    value = 0
  ))
  grid <- c(0, 1, 2, 3, 3)
  args <- sim_args(m, grid)
  set.seed(1)
  r <- run_sim(args)
  expect_named(r, c("instantaneous.sample", "noninstantaneous.sample", "obs", "v", "t1", "t2"))
  expect_equal(dim(r$instantaneous.sample), c(2, 5, 2))
  expect_equal(dim(r$noninstantaneous.sample), c(2, 4, 2))
  expect_identical(r$v, args$varianceInput)
  expect_identical(r$t1, args$startTime)
  expect_identical(r$t2, args$endTime)
  inst <- r$instantaneous.sample
  avg <- r$noninstantaneous.sample
  # no variance: the path itself, and an average over [0.5, 2] reaching back to grid time 0
  expect_equal(r$obs, c(inst[2, 2, 1], (avg[1, 1, 2] + avg[1, 2, 2]) / 2, inst[2, 4, 2]))
  # a repeated time: the same state, and its interval average is that state
  expect_identical(inst[, 5, ], inst[, 4, ])
  expect_identical(avg[, 4, ], inst[, 5, ])

  # the routine with inputs, given none, is ousim to the bit and leaves the generator alike
  set.seed(1)
  ri <- do.call(.Call, c(list("velmora__ousiminputs"), unname(args), list(NULL),
                         list(PACKAGE = "velmora")))
  expect_identical(ri, r)
  expect_identical(runif(1), {set.seed(1); run_sim(args); runif(1)})

  r0 <- run_sim(sim_args(vm_update(m, data = no_requests), grid))
  expect_named(r0, c("instantaneous.sample", "noninstantaneous.sample"))
  r1 <- run_sim(sim_args(vm_update(m, data = no_requests), 4))
  expect_equal(dim(r1$noninstantaneous.sample), c(2, 0, 2))
  r2 <- run_sim(sim_args(vm_update(m, nSeries = 0, data = no_requests), grid))
  expect_equal(dim(r2$instantaneous.sample), c(2, 5, 0))
})

test_that("results follow R's seed and the call advances it", {
  args <- sim_args(vm_update(plane, nSeries = 3), c(0, 0.4, 1.5))
  set.seed(7)
  a <- run_sim(args)
  after_a <- rnorm(1)
  set.seed(7)
  b <- run_sim(args)
  after_b <- rnorm(1)
  set.seed(8)
  c <- run_sim(args)
  expect_identical(a, b)
  expect_identical(after_a, after_b)
  expect_false(isTRUE(all.equal(a, c)))
  # 3 series x (2 x 3 states + 2 x 2 averages) draws were spent
  set.seed(7)
  expect_identical(rnorm(31)[31], after_a)
})

test_that("states at a grid time have the stationary mean, covariance and lag covariance", {
  grid <- c(0, 0.7, 2)
  set.seed(11)
  r <- run_sim(sim_args(plane, grid))
  nat <- plane$natural()
  V <- stationary_cov(nat$A, nat$Sigma)
  lag <- exp_drift(nat$A, 1.3) %*% V  # Cov(x(2), x(0.7))
  x1 <- t(r$instantaneous.sample[, 2, ])
  x2 <- t(r$instantaneous.sample[, 3, ])
  N <- nrow(x1)
  for (i in 1:2) {
    expect_lt(abs(mean(x1[, i]) - nat$theta[i]), se_tol * sqrt(V[i, i] / N))
    for (j in 1:2) {
      expect_cov_near(x1[, i], x1[, j], V[i, j], V[i, i], V[j, j])
      expect_cov_near(x2[, i], x1[, j], lag[i, j], V[i, i], V[j, j])
    }
  }
})

test_that("an interval average has variance 2/e and covariance 1 - 1/e with the end state", {
  m <- vm_model(n = 1, nSeries = 4000, drift = 1, diffusion = sqrt(2), theta = 0.2,
                data = no_requests)
  set.seed(12)
  r <- run_sim(sim_args(m, c(0, 1)))
  avg <- r$noninstantaneous.sample[1, 1, ]
  x1 <- r$instantaneous.sample[1, 2, ]
  expect_lt(abs(mean(avg) - 0.2), se_tol * sqrt(2 / exp(1) / length(avg)))
  expect_cov_near(avg, avg, 2 / exp(1), 2 / exp(1), 2 / exp(1))
  expect_cov_near(avg, x1, 1 - 1 / exp(1), 2 / exp(1), 1)
})

test_that("observations carry group offsets, covariate effects and their extra variance", {
  N <- 2000
  s <- rep(seq_len(N) - 1, each = 4)
  req <- data.frame(
    series = s, variable = c(0, 1, 1, 0), start = c(1, 0, 0, 1), end = c(1, 1, 0, 1),
    group = c(0, 1, -1, 1), w = c(0.8, 1.5, 0.3, 0), value = 0
  )
  set.seed(13)
  exo <- cbind(rnorm(4 * N), runif(4 * N))
  m <- vm_model(
    n = 2, nSeries = N, nGroups = 2, drift = diag(c(1, 2)), diffusion = diag(2),
    theta = c(0, 1), groupOffset = c(0.4, -0.7), extraVarAdd = c(0.05, 0.2),
    extraVarMult = c(0.3, 0.1), extraVarPow = c(1.5, 0.5), varCenter = c(1, 2),
    indexByGroup = TRUE, beta = c(0.6, -1.2), data = req, exo = exo
  )
  r <- run_sim(sim_args(m, c(0, 1)))
  inst <- r$instantaneous.sample
  avg <- r$noninstantaneous.sample
  at <- req$start == req$end
  path <- numeric(nrow(req))
  path[at] <- inst[cbind(req$variable + 1, req$end + 1, req$series + 1)[at, ]]
  path[!at] <- avg[cbind(req$variable + 1, 1, req$series + 1)[!at, ]]
  offset <- c(0, 0.4, -0.7)[req$group + 2]  # none, group 0, group 1
  resid <- r$obs - path - offset - drop(exo %*% c(0.6, -1.2))
  # a grouped observation without a positive variance input carries the additive term alone,
  # as in the likelihood
  var <- c(0.05 + 0.3 * 1 * (0.8 / 1)^1.5, 0.2 + 0.1 * 2 * (1.5 / 2)^0.5, 0.3, 0.2)
  for (k in 1:4) {
    e <- resid[seq(k, 4 * N, 4)]
    expect_lt(abs(mean(e)), se_tol * sqrt(var[k] / N))
    expect_lt(abs(var(e) - var[k]), se_tol * var[k] * sqrt(2 / N))
  }
})

test_that("bad input is an R error", {
  m <- vm_update(plane, nSeries = 2, nGroups = 1, groupOffset = 0.3, data = data.frame(
    series = c(0, 1), variable = c(0, 1), time = c(0, 1), value = 0
  ))
  args <- sim_args(m, c(0, 1, 2))
  cases <- list(
    list(list(series = 0L), "Index out of bounds: [index=1; extent=1]."),
    list(list(endTime = 0), "Index out of bounds: [index=1; extent=1]."),
    list(list(varianceInput = numeric(0)), "Index out of bounds: [index=0; extent=0]."),
    list(list(thetaSpec = c(0, 1)), "Not a matrix."),
    list(list(driftSpec = 1:4), "Not a matrix."),
    list(list(variable = c(0L, 2L)), "Cube::operator()"),
    list(list(series = c(0L, 2L)), "Cube::operator()"),
    list(list(group = c(0L, 1L)), "Mat::operator()"),
    list(list(startTime = c(0, 0.5), endTime = c(0, 0.5)),
         "ousim: requested observation 2 is instantaneous at time 0.5, which is not a grid time"),
    list(list(startTime = c(0, 2.5), endTime = c(0, 3)),
         "ousim: requested observation 2 averages over [2.5, 3], which covers no grid interval"),
    list(list(settings = c(2, 0, 1)), "Index out of bounds: [index=3; extent=3]."),
    list(list(settings = c(-1, 0, 1, 0)), "ousim: the number of series must be a non-negative integer"),
    list(list(screenWidth = 1:2), "Expecting a single value"),
    list(list(grid = NULL), "Not compatible"),
    list(list(grid = c(0, 2, 1)), "ousim: grid times must be ascending"),
    list(list(grid = NaN), "ousim: grid time 1 is nan; times must be finite"),
    list(list(grid = c(0, 1, Inf)), "ousim: grid time 3 is inf; times must be finite"),
    list(list(screenWidth = 1e6), "ousim: the screen width is 1000000; at most 10000 columns")
  )
  for (case in cases) {
    expect_error(do.call(run_sim, c(list(args), case[[1]])), case[[2]], fixed = TRUE)
  }
  # covariates are read only with coefficients, between the end time and the variance input
  expect_length(run_sim(args, exo = "ignored")$obs, 2)
  argsx <- sim_args(vm_update(m, beta = c(0.5, 1), exo = matrix(1, 2, 2)), c(0, 1, 2))
  expect_error(run_sim(argsx, exo = 1:2), "Not a matrix.", fixed = TRUE)
  expect_error(run_sim(argsx, exo = matrix(1, 1, 2), varianceInput = 0), "Mat::row()",
               fixed = TRUE)
  expect_error(run_sim(argsx, exo = matrix(1, 2, 3)), "as_scalar()", fixed = TRUE)
})

test_that("the simulation leaves the verbosity of the handles as it found it", {
  m <- vm_update(plane, nSeries = 1, level = -1)
  h <- new_handle(m)  # silent: level -1
  run_sim(sim_args(m, c(0, 1)))
  expect_identical(as.vector(vm_output(vm_call("quorlet__grad", h, m$par))), "")
  expect_error(run_sim(sim_args(m, c(0, 1)), grid = NaN), "grid time 1")
  expect_identical(as.vector(vm_output(vm_call("quorlet__grad", h, m$par))), "")
})

test_that("a numerical failure gives an empty result, with the draws made so far saved", {
  # eigenvalues 1 and -1: the Kronecker sum is singular and no filter can be built
  saddle <- vm_update(plane, nSeries = 2, drift = diag(c(1, -1)))
  expect_identical(run_sim(sim_args(saddle, c(0, 1))), list())
  # a stationary covariance that overflows: the first state draw spends 2 normals, then fails
  huge <- vm_update(plane, nSeries = 2, drift = diag(c(1, 2)), diffusion = diag(c(1e200, 1)))
  set.seed(3)
  # the matrix library's complaints come back with the result, not on the console
  stderr <- capture.output(res <- run_sim(sim_args(huge, c(0, 1))), type = "message")
  expect_identical(stderr, character(0))
  expect_length(res, 0)
  expect_match(attr(res, "warnings"), "^chol\\(\\)")
  after <- rnorm(1)
  set.seed(3)
  expect_identical(rnorm(3)[3], after)
})

test_that("a component without noise is simulated at its mean", {
  # singular stationary covariance diag(1/2, 0): no Cholesky factor, yet a valid distribution
  flat <- vm_update(plane, nSeries = 2, drift = diag(c(1, 2)), diffusion = diag(c(1, 0)))
  set.seed(3)
  capture.output(res <- run_sim(sim_args(flat, c(0, 0.5, 1))), type = "message")
  theta <- flat$natural(flat$par)$theta
  expect_equal(res$instantaneous.sample[2, , ], matrix(theta[2], 3, 2), tolerance = 1e-12)
  expect_true(all(res$instantaneous.sample[1, , ] != theta[1]))
})
