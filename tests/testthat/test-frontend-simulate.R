# Simulation and fitting back: two components, interval averages, groups with offsets and
# extra variance, two series.
tol <- 1e-10
z_max <- 3

m <- ou_model(c("a", "b"), groups = c("g1", "g2"), error = "add", series = c("s1", "s2"))
truth <- c("drift[a,a]" = 1, "drift[b,a]" = -0.4, "drift[a,b]" = 0.2, "drift[b,b]" = 0.6,
           "sigma[a,a]" = 1, "sigma[b,a]" = 0.3, "sigma[b,b]" = 0.8, "theta[a]" = 5,
           "theta[b]" = -2, "offset[g2]" = 1.5, "var_add[g1]" = 0.05, "var_add[g2]" = 0.2)

design <- function(n, seed) {
  set.seed(seed)
  t0 <- sort(runif(n, 0, 100))
  req <- data.frame(series = sample(c("s1", "s2"), n, TRUE),
                    component = sample(c("a", "b"), n, TRUE),
                    group = sample(c("g1", "g2"), n, TRUE), start = t0, end = t0)
  avg <- sample(n, n %/% 4)
  req$end[avg] <- req$start[avg] + runif(length(avg), 0.5, 3)
  req
}

test_that("a fit of simulated data recovers the parameters within 3 standard errors", {
  sim <- ou_simulate(m, truth, design(300, 3), seed = 1)
  expect_named(sim, c("series", "component", "start", "end", "value", "group"))
  fit <- ou_fit(m, sim)
  expect_true(fit$convergence$converged)
  z <- (coef(fit) - truth[names(coef(fit))]) / fit$se
  expect_true(all(abs(z) < z_max), info = paste(names(z), round(z, 2), collapse = " "))
})

test_that("noise-free instants are the path plus the group offset", {
  m0 <- ou_model(c("a", "b"), groups = c("g1", "g2"), series = 1)
  par <- truth[m0$structure$par_names]
  req <- data.frame(component = c("a", "b", "a"), group = c("g1", "g2", "g2"),
                    time = c(0, 1.5, 4))
  sim <- ou_simulate(m0, par, req, seed = 2)
  states <- attr(sim, "states")
  key <- paste(states$component, states$time)
  path <- states$state[match(paste(req$component, req$time), key)]
  expect_equal(sim$value, path + c(0, 1.5, 1.5), tolerance = tol)
  expect_named(sim, c("series", "component", "time", "value", "group"))
})

test_that("simulated interval averages have the variance of the OU average", {
  # Var of the average over [0, T] of a stationary OU with rate a and variance V:
  # 2 V (a T - 1 + exp(-a T)) / (a T)^2
  n <- 4000
  ms <- ou_model(1, series = n, groups = character(0))
  a <- 1.3
  V <- 0.8
  par <- c(a, sqrt(2 * a * V), 0)
  req <- data.frame(series = as.character(seq_len(n)), start = 0, end = 2)
  sim <- ou_simulate(ms, par, req, seed = 4)
  expected <- 2 * V * (a * 2 - 1 + exp(-a * 2)) / (a * 2)^2
  se <- expected * sqrt(2 / n)
  expect_lt(abs(mean(sim$value^2) - expected), 4 * se)
})

test_that("simulate() redraws the fitted design and the result can be refitted", {
  lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
  fit <- ou_fit(ou_model(1), lake)
  sims <- simulate(fit, nsim = 2, seed = 5)
  expect_length(sims, 2)
  expect_identical(sims[[1]]$time, lake$time)
  expect_false(isTRUE(all.equal(sims[[1]]$value, sims[[2]]$value)))
  again <- simulate(fit, nsim = 2, seed = 5)
  expect_identical(again[[1]]$value, sims[[1]]$value)
  refit <- ou_fit(ou_model(1), sims[[1]])
  expect_true(refit$convergence$converged)
})

test_that("each series is drawn on its own times, and all noise is drawn", {
  mp <- ou_model(1, series = c("s1", "s2"), groups = character(0), error = "add")
  nm <- mp$structure$par_names
  par <- stats::setNames(rep(0, length(nm)), nm)
  par[grepl("^drift", nm)] <- 2
  par[grepl("^sigma", nm)] <- 2
  par[grepl("^theta", nm)] <- 10
  par[grepl("^var_add", nm)] <- 0.25
  req <- data.frame(series = rep(c("s1", "s2"), c(3000, 2)),
                    time = c(seq(0, 2999), c(0.5, 7)))
  sim <- ou_simulate(mp, par, req, seed = 9)
  states <- attr(sim, "states")
  # no series is drawn at the other's times
  expect_equal(states$time[states$series == "s2"], c(0.5, 7))
  expect_equal(sum(states$series == "s1"), 3000)
  one <- sim$series == "s1"
  expect_lt(abs(mean(states$state[states$series == "s1"]) - 10), 4 * sqrt(1 / 3000) * 2)
  # observations without a variance covariate carry the additive noise: Var(value - state) = 0.25
  e <- sim$value[one] - states$state[states$series == "s1"]
  expect_lt(abs(var(e) - 0.25), 4 * 0.25 * sqrt(2 / 3000))
})

test_that("a diffusion on its lower bound is simulated, and the matrix library stays quiet", {
  m2 <- ou_model(2, series = 1, groups = character(0))
  nm <- m2$structure$par_names
  par <- stats::setNames(c(1, 0, 0, 1, 1, 1, 1e-9, 0, 0), nm)  # Sigma of rank one, to rounding
  err <- capture.output(sim <- ou_simulate(m2, par, times = c(0, 0.5, 0.5, 2), seed = 1),
                        type = "message")
  expect_identical(err, character(0))
  expect_true(all(is.finite(sim$value)))
  # the second component moves with the first: x2 - x1 has (almost) no noise of its own
  st <- attr(sim, "states")
  expect_equal(st$state[st$component == "x2"], st$state[st$component == "x1"], tolerance = 1e-6)
  # an absurd drift gives one R warning or the numerical-failure error, never console text
  lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
  fit <- ou_fit(ou_model(1), lake)
  err <- capture.output(res <- tryCatch(withCallingHandlers(
    simulate(fit, par = c(1e300, 1, 0), seed = 1),
    warning = function(w) {
      expect_match(conditionMessage(w), "nearly singular")
      invokeRestart("muffleWarning")
    }), error = function(e) conditionMessage(e)), type = "message")
  expect_identical(err, character(0))
  if (is.character(res)) expect_match(res, "failed numerically")
})
