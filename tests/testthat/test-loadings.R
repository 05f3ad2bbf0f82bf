# Observed variables that load on the state: y_k = L[k, ] x (at an instant or averaged) + offset
# + noise, against the dense Gaussian of the same model and numerical derivatives.

# One factor seen by three instruments at irregular times, one instrument per time, some of the
# observations interval averages; the first loading is fixed (the scale of the factor).
loadings_model <- function(n = 1, par = NULL, seed = 3, nObs = 14, averages = TRUE,
                           hasStart = FALSE) {
  set.seed(seed)
  t <- cumsum(runif(nObs, 0.2, 1.1))
  variable <- rep_len(0:2, nObs)
  start <- t
  if (averages) {
    avg <- c(3, 7, 11)
    start[avg] <- t[avg] - c(0.6, 1.4, 0.3)  # one of them spans earlier observation times
  }
  data <- data.frame(series = 0L, variable = variable, start = start, end = t,
                     value = rnorm(nObs), group = variable)
  L <- if (n == 1) matrix(list(1, "l2", "l3"), 3, 1) else
    matrix(list(1, "l21", "l31", 0, 1, "l32"), 3, 2)
  drift <- if (n == 1) matrix("a") else matrix(c("a11", "a21", 0, "a22"), 2, 2)
  diffusion <- if (n == 1) matrix("s") else matrix(c("s11", "s21", 0, "s22"), 2, 2)
  vm_model(n, nGroups = 3, drift = drift, diffusion = diffusion, theta = rep(0, n),
           start = if (hasStart) rep("x0", n) else NULL,
           groupOffset = c("o1", "o2", "o3"), extraVarAdd = c("r1", "r2", "r3"),
           extraVarMult = c(1, 1, 1), extraVarPow = c(1, 1, 1), varCenter = c(1, 1, 1),
           loadings = L, data = data, par = par, level = -1)
}

loadings_par <- function(model, seed) {
  set.seed(seed)
  p <- model$par
  p[] <- runif(length(p), 0.3, 1.2)
  p[grepl("^o", names(p))] <- rnorm(sum(grepl("^o", names(p))))
  p[grepl("^l", names(p))] <- runif(sum(grepl("^l", names(p))), -1.5, 1.5)
  p
}

test_that("the log-likelihood of loaded observations equals the dense Gaussian", {
  cases <- list(list(n = 1, seed = 11), list(n = 1, seed = 12, hasStart = TRUE),
                list(n = 2, seed = 13), list(n = 2, seed = 14, averages = FALSE))
  for (cs in cases) {
    m <- loadings_model(n = cs$n, averages = cs$averages %||% TRUE,
                        hasStart = cs$hasStart %||% FALSE)
    for (k in 1:2) {
      p <- loadings_par(m, cs$seed * 10 + k)
      if (cs$n == 2) p[c("a21")] <- 0.2
      h <- new_handle(m)
      expect_near(-vm_fun(h, p), bf_loglik(m, p), 1e-10, label = paste("n", cs$n, "seed", cs$seed))
    }
  }
})

test_that("gradient (reverse and forward mode) and Hessian of loaded observations match numDeriv", {
  skip_if_not_installed("numDeriv")
  cases <- list(list(n = 1, seed = 21), list(n = 2, seed = 22),
                list(n = 1, seed = 23, hasStart = TRUE))
  for (cs in cases) {
    m <- loadings_model(n = cs$n, hasStart = cs$hasStart %||% FALSE)
    p <- loadings_par(m, cs$seed)
    if (cs$n == 2) p["a21"] <- 0.2
    h <- new_handle(m)
    label <- paste("n", cs$n, "seed", cs$seed)
    d <- expect_numderiv(h, p, 1e-6, 1e-5, tolForward = 1e-10, eps = NULL, label = label)
    expect_near(pgrad_of(h, p), d$grad, 1e-12, label = label)
  }
})

test_that("smoothed histories under loaded observations equal the dense Gaussian's", {
  for (n in 1:2) {
    m <- vm_update(loadings_model(n = n), outputTimes = c(0.1, 2.5, 4, 20))
    p <- loadings_par(m, 30 + n)
    if (n == 2) p["a21"] <- 0.2
    res <- vm_call("quorlet__hist", new_handle(m), vm_par(m, p))
    ref <- bf_smooth(m, p)[[1]]
    expect_near(res$hist.mean[[1]], ref$mean, 1e-9, label = paste("mean, n", n))
    expect_near(res$hist.sd[[1]], ref$sd, 1e-9, label = paste("sd, n", n))
  }
})

test_that("ou_model checks its loadings and warns when a factor has no scale", {
  L <- matrix(c(1, NA, NA), 3, 1, dimnames = list(c("a", "b", "c"), "f"))
  bad <- list(
    list(L = c(1, NA), msg = "loadings must be a matrix with one row per observed variable"),
    list(L = unname(L), msg = "loadings need distinct, non-empty row names"),
    list(L = cbind(L, L), msg = "one column per component \\(1: f\\)"),
    list(L = `colnames<-`(L, "g"), msg = "they must be the components"),
    list(L = replace(L, TRUE, 0), msg = "no observed variable loads on component")
  )
  for (b in bad) expect_error(ou_model("f", loadings = b$L), b$msg)
  free <- matrix(NA_real_, 3, 1, dimnames = list(c("a", "b", "c"), "f"))
  expect_warning(ou_model("f", loadings = free), "fix one loading \\(say to 1\\) or the diffusion")
  expect_silent(ou_model("f", loadings = free, fixed = c("sigma[f,f]" = 1)))
  expect_silent(ou_model("f", loadings = L))
})

test_that("a fit with loadings maps the data and parameters as the dense Gaussian sees them", {
  set.seed(5)
  n <- 40
  t <- sort(runif(n, 0, 20))
  x <- as.numeric(arima.sim(list(ar = 0.8), n))
  var <- sample(c("a", "b", "c"), n, replace = TRUE)
  lo <- c(a = 1, b = -0.7, c = 1.6)
  lev <- c(a = 2, b = -1, c = 0.5)
  d <- data.frame(time = t, component = var, value = lo[var] * x + lev[var] + rnorm(n, sd = 0.3))
  d$start <- ifelse(seq_len(n) %% 4 == 0, t - 0.5, NA)
  d$end <- ifelse(seq_len(n) %% 4 == 0, t, NA)
  d$time[!is.na(d$start)] <- NA
  L <- matrix(c(1, NA, NA), 3, 1, dimnames = list(c("a", "b", "c"), "f"))
  fit <- ou_fit(ou_model("f", loadings = L, error = "add"), d)
  expect_true(all(c("loading[b,f]", "loading[c,f]", "offset[b]", "offset[c]", "var_add[a]")
                  %in% names(coef(fit))))
  expect_gt(coef(fit)[["loading[b,f]"]], -1.2)
  expect_lt(coef(fit)[["loading[b,f]"]], -0.3)
  # the same model in natural terms, fixed at the estimate, through the dense Gaussian
  mt <- ou_matrices(fit)
  k <- match(d$component, rownames(L)) - 1L
  inst <- is.na(d$start)
  bf <- vm_model(1, nGroups = 3, drift = mt$drift, diffusion = mt$sigma_factor,
                 theta = mt$theta, groupOffset = as.vector(mt$offset),
                 extraVarAdd = unname(mt$var_add), extraVarMult = c(1, 1, 1),
                 extraVarPow = c(1, 1, 1), varCenter = c(1, 1, 1), loadings = mt$loadings,
                 data = data.frame(series = 0L, variable = k, group = k,
                                   start = ifelse(inst, d$time, d$start),
                                   end = ifelse(inst, d$time, d$end), value = d$value))
  expect_near(as.numeric(logLik(fit)), bf_loglik(bf, numeric(0)), 1e-8)
  # the innovations are those of the observed variables and add up to the log-likelihood
  inn <- velmora:::vm_innovations(fit)
  expect_near(-0.5 * sum(log(2 * pi * inn$S) + inn$v^2 / inn$S), as.numeric(logLik(fit)), 1e-10)
  expect_identical(diagnose(fit, plot = FALSE)$ljung_box$component, c("a", "b", "c"))
})

test_that("simulated loaded variables are their loadings times the simulated state plus offsets", {
  L <- matrix(c(1, -0.7, 1.6, 0, 0.5, 2), 3, 2,
              dimnames = list(c("a", "b", "c"), c("f", "g")))
  m <- ou_model(c("f", "g"), drift = "diagonal", diffusion = "diagonal", loadings = L,
                groups = c("a", "b", "c"), offsets = "free")
  par <- c(0.8, 1.5, 1, 0.6, 0.3, -0.2, 2, -1, 0.5)
  tm <- c(0.5, 1, 2.2, 4)
  times <- data.frame(time = rep(tm, each = 3), component = rep(rownames(L), 4),
                      group = rep(rownames(L), 4))
  sim <- ou_simulate(m, par = par, times = times, seed = 1)
  st <- attr(sim, "states")
  x <- t(sapply(tm, function(t) st$state[st$time == t][match(colnames(L), st$component[st$time == t])]))
  nat <- ou_matrices(m, par)
  k <- match(sim$component, rownames(L))
  expected <- rowSums(L[k, ] * x[match(sim$time, tm), ]) + nat$offset[k, 1]
  expect_near(sim$value, expected, 1e-12)
})

test_that("observation predictions of a loaded variable are the dense Gaussian's conditional moments", {
  set.seed(8)
  n <- 30
  L <- matrix(c(1, NA, NA), 3, 1, dimnames = list(c("a", "b", "c"), "f"))
  m <- ou_model("f", loadings = L, error = "add", groups = c("a", "b", "c"))
  d <- ou_simulate(m, par = c(0.5, 1, 0, 1, -1, 0.1, 0.2, 0.1, 0.8, -1.2),
                   times = data.frame(time = sort(runif(n, 0, 15)),
                                      component = sample(c("a", "b", "c"), n, replace = TRUE)),
                   seed = 8)
  fit <- ou_fit(m, d)
  new <- data.frame(time = c(7.3, 16), component = c("b", "c"))
  p <- predict(fit, new, type = "observation")
  mt <- ou_matrices(fit)
  k <- match(c(d$component, new$component), rownames(L)) - 1L
  tt <- c(d$time, new$time)
  bf <- vm_model(1, nGroups = 3, drift = mt$drift, diffusion = mt$sigma_factor,
                 theta = mt$theta, groupOffset = as.vector(mt$offset),
                 extraVarAdd = unname(mt$var_add), extraVarMult = c(1, 1, 1),
                 extraVarPow = c(1, 1, 1), varCenter = c(1, 1, 1), loadings = mt$loadings,
                 data = data.frame(series = 0L, variable = k, group = k, time = tt,
                                   value = c(d$value, 0, 0)))
  J <- bf_moments(bf, numeric(0))
  o <- order(tt)  # the joint moments follow the data rows; pick the new ones
  obs <- seq_len(n)
  nw <- n + 1:2
  G <- J$S[nw, obs] %*% solve(J$S[obs, obs])
  mean <- J$mu[nw] + drop(G %*% (d$value - J$mu[obs]))
  sd <- sqrt(diag(J$S[nw, nw] - G %*% J$S[obs, nw]))
  expect_near(p$mean, mean, 1e-6)
  expect_near(p$sd, sd, 1e-6)
})
