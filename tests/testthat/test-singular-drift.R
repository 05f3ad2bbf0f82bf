# Drifts with eigenvalues at zero (random walks, trends, such components beside stationary ones)
# from a given start: objective against the brute-force Gaussian, derivatives against numDeriv.

singular_fx <- vm_with_seed(5, {
  # irregular instants and averages, some averages overlapping others and instants inside them
  obs <- function(k, n) {
    t <- sort(round(runif(k, 0, 12), 2))
    avg <- seq(2, k, by = 3)
    end <- t
    end[avg] <- t[avg] + c(0.7, 2.5, 0.4, 1.1)[seq_along(avg) %% 4 + 1]
    data.frame(series = 0, variable = sample(0:(n - 1), k, replace = TRUE), start = t,
               end = end, value = rnorm(k), w = runif(k, 0.05, 0.3))
  }
  list(
    random_walk = vm_model(
      n = 1, drift = 0, diffusion = "s", theta = 0, start = "x0",
      par = c(x0 = 0.3, s = 0.8), data = obs(14, 1)
    ),
    trend = vm_model(
      n = 2, drift = matrix(list(0, 0, "-g", 0), 2), diffusion = c("s1", 0, "s2"),
      theta = c(0, "m2"), start = c("x1", "x2"),
      par = c(x1 = 0.2, x2 = -0.1, m2 = 0.1, g = 1.1, s1 = 0.5, s2 = 0.3),
      data = obs(16, 2)
    ),
    walk_beside_ou = vm_model(
      n = 2, drift = matrix(list(0, 0, 0, "a"), 2), diffusion = c("s1", "r", "s2"),
      theta = c(0, "m2"), start = c("x1", "x2"),
      par = c(x1 = 0.4, x2 = 0.1, m2 = -0.2, a = 0.9, s1 = 0.6, r = 0.2, s2 = 0.5),
      data = obs(16, 2)
    ),
    mixed3 = vm_model(
      n = 3, drift = matrix(list(0, 0, 0, "e", "a", "c", 0, "b", "d"), 3),
      diffusion = c("s1", 0, "s2", 0, "r", "s3"), theta = c(0, "m2", "m3"),
      start = c("x1", "x2", 0.1),
      par = c(x1 = 0.1, x2 = -0.3, m2 = 0.2, m3 = 0.1, e = -0.4, a = 1.1, c = 0.3, b = -0.2,
              d = 0.8, s1 = 0.4, s2 = 0.5, r = 0.1, s3 = 0.6),
      data = obs(18, 3)
    ),
    # a trend (free slope coupling) beside an OU whose noise is correlated with the slope's
    trend_beside_ou = vm_model(
      n = 3, drift = matrix(list(0, 0, 0, "-g", 0, 0, 0, 0, "a"), 3),
      diffusion = c("s1", 0, "s2", 0, "r", "s3"), theta = c(0, 0, "m3"),
      start = c("x1", "x2", "x3"),
      par = c(x1 = 0.2, x2 = -0.1, x3 = 0.3, m3 = 0.1, g = 0.9, a = 0.7, s1 = 0.4, s2 = 0.3,
              r = 0.15, s3 = 0.5),
      data = obs(18, 3)
    ),
    # a walk beside a coupled pair of OU components, its noise correlated with the first
    walk_beside_ou_pair = vm_model(
      n = 3, drift = matrix(list(0, 0, 0, 0, "a", "c", 0, "b", "d"), 3),
      diffusion = c("s1", "r", "s2", 0, 0, "s3"), theta = c(0, "m2", "m3"),
      start = c("x1", "x2", "x3"),
      par = c(x1 = -0.2, x2 = 0.1, x3 = 0.4, m2 = 0.2, m3 = -0.1, a = 1.1, c = 0.3, b = -0.2,
              d = 0.8, s1 = 0.5, r = 0.2, s2 = 0.6, s3 = 0.4),
      data = obs(18, 3)
    ),
    # an OU component pulled towards a random walk (the coupling block of the drift)
    ou_tracking_walk = vm_model(
      n = 2, drift = matrix(list(0, "-a", 0, "a"), 2), diffusion = c("s1", "r", "s2"),
      theta = c(0, 0), start = c("x1", "x2"),
      par = c(x1 = 0.3, x2 = -0.2, a = 0.8, s1 = 0.5, r = -0.1, s2 = 0.4),
      data = obs(16, 2)
    )
  )
})

test_that("singular drifts from a given start: objective, gradient and Hessian", {
  skip_if_not_installed("numDeriv")
  for (nm in names(singular_fx)) {
    m <- singular_fx[[nm]]
    h <- silent(m)
    expect_near(vm_fun(h, m$par), -bf_loglik(m), 1e-9, label = nm)
    expect_numderiv(h, m$par, 1e-6, 1e-5, tolForward = 1e-9, label = nm)
  }
})

test_that("a singular drift with a stationary start is rejected, not evaluated", {
  m <- singular_fx$walk_beside_ou
  stationary <- vm_update(m, start = NULL, theta = c("m1", "m2"),
                          par = c(m1 = 0, m$par[setdiff(names(m$par), c("x1", "x2"))]))
  expect_identical(vm_fun(silent(stationary), stationary$par), Inf)
})

test_that("smoothed histories of singular drifts equal the brute-force conditional moments", {
  for (nm in c("trend", "mixed3", "trend_beside_ou", "walk_beside_ou_pair",
                "ou_tracking_walk")) {
    m <- vm_update(singular_fx[[nm]], outputTimes = c(0.5, 3.3, 7.25, 11.9, 13))
    res <- vm_call("quorlet__hist", silent(m), vm_par(m, m$par))
    ref <- bf_smooth(m)[[1]]
    expect_near(res$hist.mean[[1]], ref$mean, 1e-9, label = nm)
    expect_near(res$hist.sd[[1]], ref$sd, 1e-9, label = nm)
  }
})
