# Fits with random per-series levels: nlme's linear mixed model with a continuous-time AR(1)
# residual is the same model, and the dense Gaussian checks the mapping, the histories, the
# predictions and the simulation.

test_that("random levels with an OU deviation are nlme's random intercept with corCAR1", {
  skip_if_not_installed("nlme")
  ov <- nlme::Ovary
  d <- data.frame(series = as.character(ov$Mare), time = ov$Time, value = ov$follicles,
                  s = sin(2 * pi * ov$Time), c = cos(2 * pi * ov$Time))
  fit <- ou_fit(ou_model(1, random = "level", covariates = c("s", "c")), d)
  ref <- nlme::lme(follicles ~ sin(2 * pi * Time) + cos(2 * pi * Time), data = ov,
                   random = ~ 1 | Mare, correlation = nlme::corCAR1(form = ~ Time | Mare),
                   method = "ML")
  expect_near(as.numeric(logLik(fit)), as.numeric(logLik(ref)), 1e-4)
  # corCAR1's phi is the correlation over one time unit, exp(-drift); the residual of lme is the
  # OU deviation itself (no measurement error), of variance Sigma / (2 drift)
  mt <- ou_matrices(fit)
  vc <- as.numeric(nlme::VarCorr(ref)[, "Variance"])
  phi <- coef(ref$modelStruct$corStruct, unconstrained = FALSE)[["Phi"]]
  expect_equal(unname(c(mt$theta, mt$beta)), unname(nlme::fixef(ref)), tolerance = 1e-5)
  expect_equal(c(mt$psi[1, 1], mt$stationary[1, 1]), vc, tolerance = 1e-5)
  expect_equal(exp(-mt$drift[1, 1]), phi, tolerance = 1e-5)
  se <- summary(fit)$coefficients[, "Std. Error"]
  expect_true(all(is.finite(se)))
  # at the ML estimate the fixed effects' standard errors are those of lme's generalised least
  # squares, up to the cross terms of the observed information
  expect_equal(unname(se[c("theta[x1]", "beta[s]", "beta[c]")]),
               unname(sqrt(diag(stats::vcov(ref)))), tolerance = 1e-2)
  expect_output(print(fit), "psi\\[x1,x1\\]")
})

# Two components with a full Psi, a few subjects at irregular times, some observations
# interval averages, drawn from the model itself.
levels_frame <- function(seed = 8, n_series = 15, per = 8) {
  set.seed(seed)
  n <- n_series * per
  d <- data.frame(series = rep(paste0("s", seq_len(n_series)), each = per),
                  component = sample(c("a", "b"), n, TRUE))
  d$end <- ave(runif(n, 0.3, 1.2), d$series, FUN = cumsum)
  d$start <- ifelse(seq_len(n) %% 4 == 0, d$end - 0.6, d$end)
  m <- ou_model(c("a", "b"), drift = "diagonal", random = "level", series = unique(d$series),
                groups = character(0))
  par <- c(0.8, 0.5, 1, 0.3, 0.7, 2, -1, 1.5, 0.4, 0.8)
  names(par) <- m$structure$par_names
  sim <- ou_simulate(m, par, d, seed = seed)
  sim
}

# The fitted model in natural terms, for the dense Gaussian.
levels_bf <- function(fit, d, outputTimes = numeric(0)) {
  mt <- ou_matrices(fit)
  vm_model(2, nSeries = length(unique(d$series)), drift = mt$drift, diffusion = mt$sigma_factor,
           theta = mt$theta, levels = t(chol(mt$psi)), outputTimes = outputTimes,
           data = data.frame(series = match(d$series, unique(d$series)) - 1L,
                             variable = match(d$component, c("a", "b")) - 1L,
                             start = d$start, end = d$end, value = d$value))
}

test_that("a fit with random levels is the dense Gaussian's, and so are its histories", {
  d <- levels_frame()
  fit <- ou_fit(ou_model(c("a", "b"), drift = "diagonal", random = "level"), d)
  expect_true(all(c("psi[a,a]", "psi[b,a]", "psi[b,b]") %in% names(coef(fit))))
  bf <- levels_bf(fit, d, outputTimes = c(0.5, 2, 4.5))
  Psi <- ou_matrices(fit)$psi
  expect_near(as.numeric(logLik(fit)), bf_random_level_loglik(bf, Psi, numeric(0)), 1e-8)
  st <- predict(fit, times = c(0.5, 2, 4.5))
  ref <- bf_random_level_smooth(bf, Psi, numeric(0))
  comp <- c("a", "b")
  shift <- c(ou_matrices(fit)$theta, 0, 0)
  for (s in seq_along(ref)) {
    rows <- st[st$series == paste0("s", s), ]
    expect_identical(unique(rows$component), comp)
    # the state x(t) in the rows, the series' level (the same at every time) beside it
    expect_near(cbind(matrix(rows$mean, 3), matrix(rows$level, 3)),
                ref[[s]]$mean + rep(shift, each = 3), 1e-7)
    expect_near(cbind(matrix(rows$sd, 3), matrix(rows$level_sd, 3)), ref[[s]]$sd, 1e-7)
  }
  # with parameter uncertainty every draw's histories carry the levels too
  dr <- predict(fit, times = c(0.5, 2), draws = 10)
  expect_identical(unique(dr$component), comp)
  expect_true(all(is.finite(dr$sd_total)) && all(is.finite(dr$level)))
  # a diagonal Psi has no correlation parameter
  diag_fit <- ou_fit(ou_model(c("a", "b"), drift = "diagonal", random = "level",
                              psi = "diagonal"), d)
  expect_false("psi[b,a]" %in% names(coef(diag_fit)))
})

test_that("predictions and residuals condition on each series' level", {
  d <- levels_frame(seed = 9)
  fit <- ou_fit(ou_model(c("a", "b"), drift = "diagonal", random = "level"), d)
  bf <- levels_bf(fit, d)
  Psi <- ou_matrices(fit)$psi
  nat <- bf$natural(numeric(0))
  new <- data.frame(series = c("s2", "s2", "s3"), component = c("a", "b", "a"),
                    time = c(1.1, 20, 3))
  pr <- predict(fit, new, type = "observation", interval = "confidence")
  # the dense Gaussian of the series' data and the new instant, without noise
  for (i in seq_len(nrow(new))) {
    s <- match(new$series[i], unique(d$series)) - 1L
    extra <- data.frame(series = s, variable = match(new$component[i], c("a", "b")) - 1L,
                        start = new$time[i], end = new$time[i], value = 0)
    bm <- vm_update(bf, data = rbind(bf$data[bf$data$series == s, c(names(extra))], extra))
    J <- bf_joint(bm, nat, s)
    v <- bm$data$variable[J$rows] + 1
    S <- J$S + Psi[v, v]
    last <- length(J$y)
    g <- solve(S[-last, -last], S[-last, last])
    expect_near(pr$mean[i], J$mu[last] + sum(g * (J$y[-last] - J$mu[-last])), 1e-6)
    expect_near(pr$sd[i]^2, S[last, last] - sum(g * S[-last, last]), 1e-6)
  }
  # one-step innovations: the first observation of a series sees V + Psi, and the innovations
  # add up to the log-likelihood
  inn <- velmora:::vm_innovations(fit)
  expect_near(-0.5 * sum(log(2 * pi * inn$S) + inn$v^2 / inn$S), as.numeric(logLik(fit)), 1e-8)
  first <- match(unique(d$series), d$series)
  k <- match(d$component[first], c("a", "b"))
  inst <- d$start[first] == d$end[first]
  V <- ou_matrices(fit)$stationary
  expect_near(inn$S[first][inst], (diag(V) + diag(Psi))[k][inst], 1e-8)
})

test_that("each simulated series draws its own level", {
  m <- ou_model(1, random = "level", series = paste0("s", 1:3000), groups = character(0))
  par <- c("drift[x1,x1]" = 0.7, "sigma[x1,x1]" = 1, "theta[x1]" = 2, "psi[x1,x1]" = 1.5)
  sim <- ou_simulate(m, par, times = c(0, 0.8, 2), seed = 3)
  y <- matrix(sim$value, 3)
  V <- 1 / (2 * 0.7)
  # Var(y_t) = V + Psi, Cov(y_0, y_0.8) = V exp(-0.8 a) + Psi, across 3000 series
  C <- stats::cov(t(y))
  expect_lt(abs(C[1, 1] - (V + 2.25)) / ((V + 2.25) * sqrt(2 / 3000)), 4)
  expect_lt(abs(C[1, 2] - (V * exp(-0.56) + 2.25)) / ((V + 2.25) * sqrt(2 / 3000)), 4)
  expect_lt(abs(mean(y) - 2) / sqrt((V + 2.25) / 3000), 4)
  fit <- ou_fit(m, sim)
  expect_s3_class(simulate(fit, nsim = 1, seed = 1), "data.frame")
})

test_that("a model with random levels prints the pattern of Psi's factor", {
  m <- ou_model(2, random = "level", psi = "diagonal", series = 1, groups = character(0))
  expect_output(print(m), paste0("Random levels, factor of Psi (level of each series ~ N(0, Psi)):\n",
                                 "     x1   x2\nx1 [10]     \nx2    0 [11]\n"), fixed = TRUE)
})

test_that("a level variance at zero is an estimate at its bound, as lme finds it", {
  skip_if_not_installed("nlme")
  ox <- nlme::Oxboys
  ox$occ <- as.numeric(ox$Occasion)
  d <- data.frame(series = as.character(ox$Subject), time = ox$occ, value = ox$height,
                  age = ox$age)
  ref <- nlme::lme(height ~ age, data = ox, random = ~ 1 | Subject,
                   correlation = nlme::corCAR1(form = ~ occ | Subject), method = "ML")
  expect_no_warning(fit <- ou_fit(ou_model(1, random = "level", covariates = "age"), d,
                                  columns = c(series = "series")))
  # lme's intercept variance is 3e-5 against a residual variance of 68: zero within its tolerance
  expect_near(as.numeric(logLik(fit)), as.numeric(logLik(ref)), 1e-6)
  expect_true(fit$checks$passed)
  expect_identical(fit$checks$on_bound, c("psi[x1,x1]" = 0))
  expect_true(glance(fit)$converged)
  expect_true(is.na(fit$se[["psi[x1,x1]"]]))
  expect_true(any(grepl("psi[x1,x1] is estimated at its bound 0", capture.output(print(fit)),
                        fixed = TRUE)))
  # the other standard errors are those of the model without levels (the free block's Hessian)
  flat <- ou_fit(ou_model(1, covariates = "age"), d, columns = c(series = "series"))
  inner <- names(coef(flat))
  expect_equal(coef(fit)[inner], coef(flat), tolerance = 1e-5)
  expect_equal(fit$se[inner], flat$se, tolerance = 1e-4)
  # against the model without levels, Psi is tested on its boundary: the 50:50 mixture
  a <- anova(flat, fit)
  expect_true(grepl("'psi[x1,x1]' is tested on the boundary", attr(a, "heading")[3], fixed = TRUE))
  expect_equal(a$`Pr(>Chisq)`[2],
               0.5 * (a$Chisq[2] <= 0) + 0.5 * pchisq(a$Chisq[2], 1, lower.tail = FALSE))
})
