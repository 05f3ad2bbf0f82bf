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
