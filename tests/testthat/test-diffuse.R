# Diffuse starts: the density of the observations after the diffuse ones given those, against
# the Nile's textbook value, a local level by hand and dense conditional Gaussians.

nile_level <- function(q, r, times = seq_along(Nile) + 1870, values = as.numeric(Nile)) {
  vm_model(1, drift = 0, diffusion = "q", theta = 0, start = 0, extraVarAdd = "r",
           extraVarMult = 0, extraVarPow = 1, varCenter = 1, nGroups = 1, groupOffset = 0,
           par = c(q = sqrt(q), r = r),
           data = data.frame(series = 0, variable = 0, group = 0, time = times, value = values))
}

# log p(y_2, ..., y_n | y_1) of a local level at regular times, the state flat before y_1
local_level_by_hand <- function(y, q, r) {
  a <- y[1]
  p <- r
  ll <- 0
  for (t in 2:length(y)) {
    p <- p + q
    f <- p + r
    ll <- ll - 0.5 * (log(2 * pi * f) + (y[t] - a)^2 / f)
    a <- a + p / f * (y[t] - a)
    p <- p * r / f
  }
  ll
}

test_that("a local level's diffuse likelihood is the Nile's textbook value and log p(y2.. | y1)", {
  m <- nile_level(1469.1, 15098.5)
  h <- diffuse_handle(m, "diffuse")
  expect_equal(-vm_fun(h, m$par), -632.5456, tolerance = 1e-4 / 632)
  for (qr in list(c(1469.1, 15098.5), c(100, 20000), c(5e4, 10))) {
    m <- nile_level(qr[1], qr[2])
    expect_near(-vm_fun(diffuse_handle(m, "diffuse"), m$par),
                local_level_by_hand(as.numeric(Nile), qr[1], qr[2]), 1e-11)
    expect_near(-vm_fun(diffuse_handle(m, "diffuse"), m$par),
                bf_diffuse_cond_loglik(m, "diffuse"), 1e-10)
  }
})

# Two components with noise on both, a fixed start (the point a diffuse start moves from), theta
# fixed; only the parameters the drift names are kept.
two_components <- function(drift, data, loadings = NULL, extra = NULL) {
  par <- c(a = 0.7, b = 0.4, s1 = 0.8, s2 = 0.6, r1 = 0.3, r2 = 0.2)
  named <- unlist(Filter(is.character, as.list(drift)))
  par <- par[c(intersect(c("a", "b"), sub("^-", "", named)), "s1", "s2", "r1", "r2")]
  vm_model(2, drift = drift, diffusion = c("s1", 0, "s2"), theta = c(0.3, -0.2),
           start = c(0.3, -0.2), extraVarAdd = c("r1", "r2"), extraVarMult = c(0, 0),
           extraVarPow = c(1, 1), varCenter = c(1, 1), nGroups = 1, groupOffset = 0,
           par = c(par, extra), loadings = loadings, data = data)
}

diffuse_data <- function(seed = 3) {
  set.seed(seed)
  inst <- data.frame(series = 0, variable = c(rep(0, 9), rep(1, 7)), group = 0,
                     time = c(sort(runif(9, 0, 6)), sort(runif(7, 0, 6))), value = rnorm(16))
  avg <- data.frame(series = 0, variable = c(0, 0, 1, 1, 0, 1), group = 0,
                    start = c(0, 1.5, 0.2, 2, 3.1, 4), end = c(1, 2.5, 1.7, 3.5, 4.4, 5.2),
                    value = rnorm(6))
  both <- rbind(avg, data.frame(series = 0, variable = inst$variable, group = 0,
                                start = inst$time, end = inst$time, value = inst$value))
  list(inst = inst, avg = avg, both = both)
}

test_that("diffuse starts equal the dense conditional density: instants, averages, couplings", {
  dat <- diffuse_data()
  walk_ou <- matrix(list(0, 0, 0, "a"), 2)    # a walk beside an OU component
  trend <- matrix(list(0, 0, -1, 0), 2)        # a level driven by a walking slope
  towards <- matrix(list(0, "-b", 0, "b"), 2)  # x2 drifts towards the walk x1
  cases <- list(
    list(walk_ou, c("diffuse", "stationary"), dat$inst),
    list(walk_ou, c("diffuse", "stationary"), dat$avg),
    list(walk_ou, c("diffuse", "diffuse"), dat$both),
    list(trend, c("diffuse", "diffuse"), dat$inst),
    list(trend, c("diffuse", "diffuse"), dat$both),
    list(towards, c("diffuse", "diffuse"), dat$avg),
    list(towards, c("diffuse", "diffuse"), dat$both),
    # an invertible drift with one component diffuse
    list(matrix(list("a", 0, 0, "b"), 2), c("diffuse", "stationary"), dat$both)
  )
  for (i in seq_along(cases)) {
    m <- two_components(cases[[i]][[1]], cases[[i]][[3]])
    kind <- cases[[i]][[2]]
    expect_near(-vm_fun(diffuse_handle(m, kind), m$par), bf_diffuse_cond_loglik(m, kind), 1e-10,
                label = paste("case", i))
  }
})

test_that("diffuse starts with loadings and with random levels equal the dense conditional", {
  dat <- diffuse_data(5)
  L <- matrix(c(1, 0.5, 0.4, 1), 2)
  m <- two_components(matrix(list(0, 0, 0, "a"), 2), dat$both, loadings = L)
  for (kind in list(c("diffuse", "stationary"), c("diffuse", "diffuse"))) {
    expect_near(-vm_fun(diffuse_handle(m, kind), m$par), bf_diffuse_cond_loglik(m, kind), 1e-10)
  }

  set.seed(8)
  panel <- do.call(rbind, lapply(0:2, function(s) {
    data.frame(series = s, variable = rep(0:1, each = 5), group = 0,
               time = c(sort(runif(5, 0, 4)), sort(runif(5, 0, 4))), value = rnorm(10))
  }))
  m <- vm_model(2, nSeries = 3, drift = matrix(list(0, 0, 0, "a"), 2),
                diffusion = c("s1", 0, "s2"), theta = c(0.3, -0.2), start = c(0.3, -0.2),
                extraVarAdd = c("r1", "r2"), extraVarMult = c(0, 0), extraVarPow = c(1, 1),
                varCenter = c(1, 1), nGroups = 1, groupOffset = 0, levels = c("p1", 0.1, "p2"),
                par = c(a = 0.7, s1 = 0.8, s2 = 0.6, r1 = 0.3, r2 = 0.2, p1 = 0.5, p2 = 0.4),
                data = panel)
  Psi <- m$natural()$Psi
  for (kind in list(c("diffuse", "stationary"), c("diffuse", "diffuse"))) {
    expect_near(-vm_fun(diffuse_handle(m, kind), m$par),
                bf_diffuse_cond_loglik(m, kind, Psi = Psi), 1e-10)
  }
})

test_that("an exact observation of a diffuse component at the first time is its start", {
  # a trend observed exactly: the first level is known, the slope flat given it
  set.seed(2)
  times <- sort(c(0, runif(8, 0, 5)))
  y <- cumsum(rnorm(9))
  m <- vm_model(2, drift = matrix(c(0, 0, -1, 0), 2), diffusion = c(0, 0, "s"),
                theta = c(0, 0), start = c(0, 0), par = c(s = 0.7),
                data = data.frame(series = 0, variable = 0, time = times, value = y))
  known <- vm_update(m, start = c(y[1], 0),
                     data = data.frame(series = 0, variable = 0, time = times[-1], value = y[-1]))
  # the rest given the known level and the first observation that sees the slope, from the
  # first time (an output time there keeps it)
  ref <- bf_diffuse_cond_loglik(vm_update(known, outputTimes = 0), c("known", "diffuse"))
  # exact observations of an integrated walk: a dense covariance near singular
  expect_near(-vm_fun(diffuse_handle(m, c("diffuse", "diffuse")), m$par), ref, 1e-8)
})

test_that("diffuse histories add the start's uncertainty", {
  dat <- diffuse_data(7)
  out <- c(0, 0.5, 2.2, 6)
  for (kind in list(c("diffuse", "stationary"), c("diffuse", "diffuse"))) {
    m <- vm_update(two_components(matrix(list(0, 0, 0, "a"), 2), dat$both), outputTimes = out)
    res <- vm_call("quorlet__hist", diffuse_handle(m, kind), vm_par(m, m$par))
    exact <- bf_diffuse_smooth(m, kind)[[1]]
    expect_near(res$hist.mean[[1]], exact$mean, 1e-8)
    expect_near(res$hist.sd[[1]], exact$sd, 1e-8)
  }
})

test_that("a trend's diffuse value is the flat integral at unit steps, log h above at steps h", {
  # the diffuse observations y_1, y_2 have F_inf 1 and h^2 (the slope moves y_2 by h)
  set.seed(4)
  y <- cumsum(cumsum(rnorm(30, sd = 0.1))) + rnorm(30, sd = 0.3)
  kind <- c("diffuse", "diffuse")
  for (h in c(1, 0.25, 7)) {
    m <- vm_model(2, drift = matrix(c(0, 0, -1, 0), 2), diffusion = c("s1", 0, "s2"),
                  theta = c(0, 0), start = c(0, 0), extraVarAdd = c("r", 0),
                  extraVarMult = c(0, 0), extraVarPow = c(1, 1), varCenter = c(1, 1),
                  nGroups = 1, groupOffset = 0, par = c(s1 = 0.2, s2 = 0.1, r = 0.3),
                  data = data.frame(series = 0, variable = 0, group = 0, time = h * seq_along(y),
                                    value = y))
    expect_near(-vm_fun(diffuse_handle(m, kind), m$par) - bf_diffuse_loglik(m, kind), log(h),
                1e-9, label = paste("steps of", h))
  }
})

test_that("a trend's diffuse value ignores a level and a slope added to the data", {
  # the diffuse start absorbs them exactly; far from the start at theta = 0 the value must not
  # lose its digits to the cancellation of l(0) and g' S^-1 g / 2
  set.seed(4)
  y <- cumsum(cumsum(rnorm(30, sd = 0.1))) + rnorm(30, sd = 0.3)
  value <- function(v) {
    m <- vm_model(2, drift = matrix(c(0, 0, -1, 0), 2), diffusion = c("s1", 0, "s2"),
                  theta = c(0, 0), start = c(0, 0), extraVarAdd = c("r", 0),
                  extraVarMult = c(0, 0), extraVarPow = c(1, 1), varCenter = c(1, 1),
                  nGroups = 1, groupOffset = 0, par = c(s1 = 0.2, s2 = 0.1, r = 0.3),
                  data = data.frame(series = 0, variable = 0, group = 0, time = seq_along(y),
                                    value = v))
    -vm_fun(diffuse_handle(m, c("diffuse", "diffuse")), m$par)
  }
  expect_near(value(y + 1e6 + 300 * seq_along(y)), value(y), 1e-8)
})

test_that("the diffuse gradient (reverse pass) and Hessian agree with numDeriv", {
  dat <- diffuse_data(4)
  walk_ou <- matrix(list(0, 0, 0, "a"), 2)
  free_theta <- function(m) vm_update(m, theta = c(0.3, "t2"), start = c(0.3, "t2"),
                                      par = c(m$par, t2 = -0.2))
  L <- matrix(c(1, 0.5, "l", 1), 2)
  cases <- list(
    list(free_theta(two_components(walk_ou, dat$both)), c("diffuse", "stationary")),
    list(free_theta(two_components(walk_ou, dat$avg)), c("diffuse", "diffuse")),
    list(two_components(matrix(list(0, 0, -1, 0), 2), dat$inst), c("diffuse", "diffuse")),
    list(two_components(matrix(list(0, "-b", 0, "b"), 2), dat$both), c("diffuse", "diffuse")),
    list(two_components(walk_ou, dat$both, loadings = L, extra = c(l = 0.4)),
         c("diffuse", "stationary"))
  )
  # the conditioning on the diffuse observations moves with a free loading on a diffuse factor
  # (and with b in case 4, the drift towards the walk)
  cases[[8]] <- list(two_components(walk_ou, dat$both, loadings = matrix(c(1, "l", 0.4, 1), 2),
                                    extra = c(l = 0.5)),
                     c("diffuse", "diffuse"))
  set.seed(8)
  panel <- do.call(rbind, lapply(0:2, function(s) {
    data.frame(series = s, variable = rep(0:1, each = 5), group = 0,
               time = c(sort(runif(5, 0, 4)), sort(runif(5, 0, 4))), value = rnorm(10))
  }))
  cases[[6]] <- list(vm_model(2, nSeries = 3, drift = walk_ou, diffusion = c("s1", 0, "s2"),
                              theta = c(0.3, -0.2), start = c(0.3, -0.2),
                              extraVarAdd = c("r1", "r2"), extraVarMult = c(0, 0),
                              extraVarPow = c(1, 1), varCenter = c(1, 1), nGroups = 1,
                              groupOffset = 0, levels = c("p1", 0.1, "p2"),
                              par = c(a = 0.7, s1 = 0.8, s2 = 0.6, r1 = 0.3, r2 = 0.2, p1 = 0.5,
                                      p2 = 0.4), data = panel),
                     c("diffuse", "stationary"))
  # an exact first observation fixes the level's start, which then moves with the offset
  set.seed(2)
  tt <- sort(c(0, runif(8, 0, 5)))
  exact <- data.frame(series = 0, variable = 0, group = c(0, 1, 0, 1, 0, 1, 0, 1, 0),
                      time = tt, value = cumsum(rnorm(9)))
  cases[[7]] <- list(vm_model(2, nGroups = 2, drift = matrix(c(0, 0, -1, 0), 2),
                              diffusion = c(0, 0, "s"), theta = c(0, 0), start = c(0, 0),
                              groupOffset = c("g0", "g1"), extraVarAdd = 0, extraVarMult = 0,
                              extraVarPow = 1, varCenter = 1,
                              par = c(s = 0.7, g0 = 0.3, g1 = -0.4),
                              data = exact),
                     c("diffuse", "diffuse"))
  for (i in seq_along(cases)) {
    m <- cases[[i]][[1]]
    h <- diffuse_handle(m, cases[[i]][[2]], control = c(0L, 0L, 0L, 0L))
    f <- function(q) vm_fun(h, q)
    expect_near(as.vector(grad_of(h, m$par)), numDeriv::grad(f, unname(m$par)), 1e-7,
                label = paste("gradient, case", i))
    expect_near(hess_of(h, m$par), numDeriv::hessian(f, unname(m$par)), 1e-6,
                label = paste("Hessian, case", i))
    expect_near(-colSums(partial_of(h, m$par)$grad), as.vector(grad_of(h, m$par)), 1e-8,
                label = paste("summed per-observation scores, case", i))
  }
})

test_that("diffuse per-observation scores are the derivatives of log p(y_t | y_<t)", {
  # a trend whose rate b moves the diffuse rows (so the conditioning term has a derivative), at
  # irregular times: the first two observations are the diffuse ones; the term of each later one
  # is the difference of the gradients of the log-likelihoods of the data up to it and before
  set.seed(3)
  tt <- sort(runif(9, 0, 6))
  y <- cumsum(rnorm(9))
  upto <- function(k) {
    vm_model(2, drift = matrix(list(0, 0, "-b", 0), 2), diffusion = c("s1", 0, "s2"),
             theta = c(0, 0), start = c(0, 0), extraVarAdd = c("r", 0), extraVarMult = c(0, 0),
             extraVarPow = c(1, 1), varCenter = c(1, 1), nGroups = 1, groupOffset = 0,
             par = c(b = 1.3, s1 = 0.5, s2 = 0.4, r = 0.3),
             data = data.frame(series = 0, variable = 0, group = 0, time = tt[1:k],
                               value = y[1:k]))
  }
  kind <- c("diffuse", "diffuse")
  grad_upto <- function(k) {
    m <- upto(k)
    h <- diffuse_handle(m, kind, control = c(0L, 0L, 0L, 0L))
    numDeriv::grad(function(q) -vm_fun(h, q), unname(m$par))
  }
  m <- upto(9)
  scores <- partial_of(diffuse_handle(m, kind), m$par)$grad
  g <- sapply(2:9, grad_upto)
  expect_near(scores[1, ], rep(0, 4), 1e-12)
  expect_near(t(scores[2:9, ]), cbind(g[, 1], g[, -1] - g[, -8]), 1e-7)
})

test_that("a diffuse start that the observations do not identify fails the evaluation", {
  m <- vm_model(2, drift = matrix(c(0, 0, -1, 0), 2), diffusion = c(0, 0, "s"),
                theta = c(0, 0), start = c(0, 0), par = c(s = 0.7),
                data = data.frame(series = 0, variable = 0, time = 1, value = 1))
  expect_equal(vm_fun(diffuse_handle(m, c("diffuse", "diffuse")), m$par), Inf)
  expect_identical(partial_of(diffuse_handle(m, c("diffuse", "diffuse")), m$par)$logLik, -Inf)
})

test_that("start kinds: the default for a singular drift, closure, refusals", {
  kind <- function(...) ou_model(...)$start_kind
  expect_identical(kind(1, drift = matrix(0)), c(x1 = "diffuse"))
  expect_identical(kind(c("level", "slope"), drift = matrix(c(0, 0, -1, 0), 2)),
                   c(level = "diffuse", slope = "diffuse"))
  expect_identical(kind(2, drift = diag(c(0, NA))), c(x1 = "diffuse", x2 = "stationary"))
  # x2 drifts towards the walk x1, x1 towards the walk x2
  expect_identical(kind(2, drift = matrix(c(0, NA, 0, NA), 2), start = c(x1 = "diffuse")),
                   c(x1 = "diffuse", x2 = "diffuse"))
  expect_identical(kind(2, drift = matrix(c(NA, 0, NA, 0), 2)), c(x1 = "diffuse", x2 = "diffuse"))
  expect_identical(kind(2, start = "diffuse"), c(x1 = "diffuse", x2 = "diffuse"))
  expect_null(kind(2))
  expect_null(kind(2, start = c(x1 = "stationary")))
  expect_error(ou_model(2, start = c(x3 = "diffuse")), "not components")
  expect_error(ou_model(2, start = c(x1 = "flat")), '"diffuse" or "stationary"')
  expect_error(ou_model(2, drift = diag(c(0, NA)), start = c(x2 = "diffuse")),
               "stationary start of 'x1'")
})

test_that("the Nile's local level reaches the textbook diffuse maximum in any units", {
  nile <- data.frame(time = as.numeric(time(datasets::Nile)), value = as.numeric(datasets::Nile))
  m <- ou_model(1, drift = matrix(0), error = "add")
  fit <- ou_fit(m, nile)
  expect_true(fit$checks$passed)
  expect_identical(names(coef(fit)), c("sigma[x1,x1]", "var_add[x1]"))
  expect_identical(fit$hessian_method, "analytic")
  expect_equal(fit$loglik, -632.5456, tolerance = 1e-4 / 632)
  expect_equal(unname(c(coef(fit)[1]^2, coef(fit)[2])), c(1469.1, 15098.5), tolerance = 1e-4)
  expect_equal(as.numeric(logLik(fit, par = coef(fit))), fit$loglik, tolerance = 1e-12)
  # values / 100 and months: the density scales with the n - 1 observations after the first
  f2 <- ou_fit(m, transform(nile, value = value / 100, time = time * 12))
  expect_equal(f2$loglik - 99 * log(100), fit$loglik, tolerance = 1e-8)
  expect_equal(unname(coef(f2)[2] * 1e4), unname(coef(fit)[2]), tolerance = 1e-5)
  sim <- simulate(fit, seed = 1)
  expect_equal(nrow(sim), 100)
  expect_true(all(is.finite(sim$value)))
})

test_that("a walk beside a stationary component fits from its default start", {
  set.seed(11)
  n <- 150
  tt <- sort(runif(n, 0, 60))
  walk <- cumsum(c(0, rnorm(n - 1, sd = sqrt(diff(tt)) * 0.5)))
  ou <- numeric(n)
  for (i in 2:n) ou[i] <- ou[i - 1] * exp(-diff(tt)[i - 1]) + rnorm(1, sd = 0.7)
  d <- data.frame(time = rep(tt, 2), component = rep(c("level", "cycle"), each = n),
                  value = c(walk, ou) + rnorm(2 * n, sd = 0.2))
  m <- ou_model(c("level", "cycle"), drift = diag(c(0, NA)), diffusion = "diagonal",
                error = "add")
  expect_identical(m$start_kind, c(level = "diffuse", cycle = "stationary"))
  fit <- ou_fit(m, d)
  expect_true(fit$checks$passed)
  expect_equal(as.numeric(logLik(fit, par = coef(fit))), fit$loglik, tolerance = 1e-10)
})

test_that("exact walks and noisy trends fit from their diffuse default", {
  # an exactly observed walk: the first value is the start, the rest independent increments
  set.seed(1)
  tt <- sort(runif(200, 0, 50))
  y <- cumsum(c(0, rnorm(199, sd = 0.8 * sqrt(diff(tt))))) + 5
  fit <- ou_fit(ou_model(1, drift = matrix(0)), data.frame(time = tt, value = y))
  expect_true(fit$checks$passed)
  expect_equal(coef(fit)[[1]], sqrt(mean(diff(y)^2 / diff(tt))), tolerance = 1e-6)
  expect_equal(fit$loglik, sum(dnorm(diff(y), 0, coef(fit)[[1]] * sqrt(diff(tt)), log = TRUE)),
               tolerance = 1e-10)

  set.seed(5)
  tt <- sort(runif(120, 0, 30))
  slope <- cumsum(rnorm(120, sd = 0.05))
  d <- data.frame(time = tt, component = "level",
                  value = cumsum(slope * c(0, diff(tt))) + rnorm(120, sd = 0.3))
  m <- ou_model(c("level", "slope"), drift = matrix(c(0, 0, -1, 0), 2), diffusion = "diagonal",
                theta = c(0, 0), error = "add")
  f1 <- ou_fit(m, d)
  f2 <- ou_fit(m, transform(d, time = time / 7, value = value * 10))
  expect_true(f1$checks$passed && f2$checks$passed)
  expect_equal(as.numeric(logLik(f1, par = coef(f1))), f1$loglik, tolerance = 1e-10)
  # the density of the 118 observations after the two diffuse ones: values x 10, any time unit
  expect_equal(f2$loglik, f1$loglik - 118 * log(10), tolerance = 1e-8)
  expect_equal(coef(f2)[["var_add[level]"]], 100 * coef(f1)[["var_add[level]"]],
               tolerance = 1e-5)

  # years, quarters and days: one maximum, one log-likelihood
  fits <- lapply(c(1, 4, 365.25), function(u) ou_fit(m, transform(d, time = time * u)))
  ll <- vapply(fits, `[[`, 0, "loglik")
  expect_equal(ll, rep(ll[1], 3), tolerance = 1e-8 / abs(ll[1]))
  expect_equal(coef(fits[[3]])[["var_add[level]"]], coef(fits[[1]])[["var_add[level]"]],
               tolerance = 1e-6)

  # a simulation from a diffuse model starts at theta
  sim <- ou_simulate(ou_model(1, drift = matrix(0)), c("sigma[x1,x1]" = 1), times = 0:4, seed = 1)
  expect_identical(sim$value[1], 0)
})
