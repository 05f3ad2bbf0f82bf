# Inputs through the front end: the fit's log-likelihood is the dense Gaussian's of the same
# model built by hand (helper-inputs.R), event rows are events and not observations, names and
# errors.

pheno <- local({
  d <- nlme::Phenobarb
  d <- d[d$Subject %in% levels(d$Subject)[1:8], ]
  data.frame(series = as.character(d$Subject), time = d$time, value = d$conc, dose = d$dose)
})

test_that("impulses of a dose: event rows, names and the dense log-likelihood at the estimate", {
  m <- ou_model(1, theta = 0, inputs = c(dose = "impulse"), error = "add")
  fit <- ou_fit(m, pheno, hessian = TRUE)
  expect_identical(names(coef(fit)), c("drift[x1,x1]", "sigma[x1,x1]", "var_add[x1]", "input[x1,dose]"))
  expect_equal(nobs(fit), sum(!is.na(pheno$value)))
  expect_equal(fit$n_events, sum(!is.na(pheno$dose)))
  expect_identical(rownames(vcov(fit)), names(coef(fit)))
  expect_true("input[x1,dose]" %in% broom::tidy(fit)$term)
  expect_true(fit$checks$passed)
  # the same model in native terms, on the scale of the data
  p <- coef(fit)
  obs <- pheno[!is.na(pheno$value), ]
  s <- match(obs$series, unique(obs$series)) - 1L
  dense <- vm_model(1, nSeries = max(s) + 1, nGroups = 1, drift = "a", diffusion = "q",
                    theta = 0, groupOffset = 0, extraVarAdd = "v", extraVarMult = 1,
                    extraVarPow = 1, varCenter = 1,
                    data = data.frame(series = s, variable = 0, time = obs$time,
                                      value = obs$value, group = 0),
                    parNames = c("a", "q", "v", "b"), par = unname(p))
  ev <- pheno[!is.na(pheno$dose), ]
  dense <- vm_with_inputs(dense, matrix("b"), 1L,
                          data.frame(series = match(ev$series, unique(obs$series)) - 1L,
                                     time = ev$time, dose = ev$dose))
  expect_near(logLik(fit)[1], bf_input_loglik(dense), 1e-6)
})

test_that("a held input is read with its changes, NA holding the last value", {
  set.seed(4)
  t <- seq(0, 30, by = 0.5)
  heater <- ifelse(t < 10, 0, ifelse(t < 20, 2, -1))
  heater_col <- ifelse(c(TRUE, diff(heater) != 0), heater, NA)
  x <- numeric(length(t))
  for (i in seq_along(t)[-1]) {
    x[i] <- x[i - 1] * exp(-0.5 * 0.5) + (1 - exp(-0.5 * 0.5)) * 1.5 * heater[i - 1] / 0.5 +
      rnorm(1, 0, 0.3)
  }
  d <- data.frame(time = t, value = x + 1, heater = heater_col)
  fit <- ou_fit(ou_model(1, inputs = c(heater = "hold")), d, hessian = FALSE)
  p <- coef(fit)
  expect_true(abs(p[["input[x1,heater]"]] - 1.5) < 0.5)
  dense <- vm_model(1, drift = "a", diffusion = "q", theta = "mu",
                    data = data.frame(series = 0, variable = 0, d[, 1:2]),
                    parNames = c("a", "q", "mu", "b"), par = unname(p))
  ev <- d[!is.na(d$heater), c("time", "heater")]
  dense <- vm_with_inputs(dense, matrix("b"), 0L, cbind(series = 0, ev))
  expect_near(logLik(fit)[1], bf_input_loglik(dense), 1e-6)
})

test_that("inputs are refused when they are not numeric, contradict themselves or clash", {
  d <- data.frame(time = 1:6, value = c(1, 2, 1, 3, 2, 1), u = c(1, NA, 2, NA, NA, 0))
  cases <- list(
    list(m = ou_model(1, inputs = c(u = "hold")), d = transform(d, u = as.character(u)),
         msg = "must be a numeric column"),
    list(m = ou_model(1, inputs = c(u = "hold")),
         d = rbind(d, data.frame(time = 3, value = NA, u = 5)), msg = "different values at one time"),
    list(m = ou_model(1, inputs = c(v = "hold")), d = d, msg = "input column .v. of the model is not in the data"),
    list(m = NULL, d = d, msg = "both as an input and as a covariate"),
    list(m = NULL, d = d, msg = "inputs must be a character vector")
  )
  expect_error(ou_fit(cases[[1]]$m, cases[[1]]$d), cases[[1]]$msg)
  expect_error(ou_fit(cases[[2]]$m, cases[[2]]$d), cases[[2]]$msg)
  expect_error(ou_fit(cases[[3]]$m, cases[[3]]$d), cases[[3]]$msg)
  expect_error(ou_model(1, inputs = c(u = "hold"), covariates = "u"), cases[[4]]$msg)
  expect_error(ou_model(1, inputs = c(u = "pulse")), cases[[5]]$msg)
  expect_error(ou_model(1, drift = matrix(0), inputs = c(u = "hold")), "diffuse")
  expect_error(ou_model(2, inputs = c(u = "hold"), input_effects = "diagonal"),
               "one input per component")
})

test_that("predict carries held inputs forward and takes newdata's changes and impulses", {
  d <- data.frame(time = c(0, 1, 2, 3, 4, 5, 6), value = c(0.1, 0.9, 1.7, 1.2, 0.4, 0.8, 0.5),
                  u = c(1, NA, NA, 0, NA, 2, NA), v = c(NA, NA, 1, NA, NA, NA, NA))
  m <- ou_model(1, inputs = c(u = "hold", v = "impulse"), error = "add")
  fit <- ou_fit(m, d, hessian = FALSE)
  nd <- data.frame(time = c(6.5, 7, 8, 9.5), u = c(NA, -1, NA, NA), v = c(NA, NA, 2, NA))
  pr <- predict(fit, newdata = nd, type = "state")
  p <- coef(fit)
  dense <- vm_model(1, nGroups = 1, drift = "a", diffusion = "q", theta = "mu",
                    groupOffset = 0, extraVarAdd = "e", extraVarMult = 1, extraVarPow = 1,
                    varCenter = 1, outputTimes = nd$time,
                    data = data.frame(series = 0, variable = 0, time = d$time, value = d$value,
                                      group = 0),
                    parNames = c("a", "q", "mu", "e", "bu", "bv"), par = unname(p))
  ev <- rbind(d[, c("time", "u", "v")], nd)
  ev <- ev[!is.na(ev$u) | !is.na(ev$v), ]
  dense <- vm_with_inputs(dense, matrix(c("bu", "bv"), 1), c(0L, 1L), cbind(series = 0, ev))
  expect_near(pr$mean, bf_input_smooth(dense)[[1]][, 1] + p[["theta[x1]"]], 1e-7)
})

test_that("simulated data carry the inputs' mean and refit with their events", {
  m <- ou_model(1, theta = 0, inputs = c(dose = "impulse"), error = "add")
  fit <- ou_fit(m, pheno, hessian = FALSE)
  sims <- simulate(fit, nsim = 400, seed = 3)
  first <- sims[[1]]
  expect_equal(sum(is.na(first$value)), sum(!is.na(pheno$dose)))
  y <- sapply(sims, function(s) s$value[!is.na(s$value)])
  obs <- pheno[!is.na(pheno$value), ]
  s <- match(obs$series, unique(obs$series)) - 1L
  p <- unname(coef(fit))
  dense <- vm_model(1, nSeries = max(s) + 1, nGroups = 1, drift = "a", diffusion = "q",
                    theta = 0, groupOffset = 0, extraVarAdd = "v", extraVarMult = 1,
                    extraVarPow = 1, varCenter = 1,
                    data = data.frame(series = s, variable = 0, time = obs$time,
                                      value = obs$value, group = 0),
                    parNames = c("a", "q", "v", "b"), par = p)
  ev <- pheno[!is.na(pheno$dose), ]
  dense <- vm_with_inputs(dense, matrix("b"), 1L,
                          data.frame(series = match(ev$series, unique(obs$series)) - 1L,
                                     time = ev$time, dose = ev$dose))
  mu <- unlist(lapply(seq_len(dense$nSeries) - 1, function(k) bf_input_shift(dense, p, k)))
  sd <- sqrt(unlist(lapply(seq_len(dense$nSeries) - 1, function(k) diag(bf_moments(dense, p, k)$S))))
  z <- (rowMeans(y) - mu) / (sd / sqrt(ncol(y)))
  expect_lt(max(abs(z)), 4.5)
  refit <- ou_fit(m, first, hessian = FALSE)
  expect_equal(refit$n_events, fit$n_events)
})

test_that("simulated paths and observations carry the inputs' exact mean over the same draws", {
  # two coupled components, a held input changing between and before the requests, impulses at
  # a request's time and inside an average; series b has no events
  m <- ou_model(2, inputs = c(heat = "hold", dose = "impulse"))
  obs <- rbind(data.frame(component = "x1", start = 0:10, end = 0:10),
               data.frame(component = "x2", start = c(0.5, 3, 6), end = c(2.5, 7.2, 9)))
  ev <- data.frame(time = c(-0.5, 1.3, 3, 4, 6), heat = c(0.5, 1.5, NA, -1, NA),
                   dose = c(NA, NA, 2, NA, 1))
  d <- rbind(cbind(series = rep(c("a", "b"), each = nrow(obs)), rbind(obs, obs), heat = NA,
                   dose = NA),
             data.frame(series = "a", component = "x1", start = ev$time, end = ev$time, ev[-1]))
  A <- matrix(c(0.8, 0.3, -0.2, 0.5), 2)
  B <- matrix(c(1.2, -0.4, 0.7, 0.9), 2)
  par <- c(A, 0.6, 0.1, 0.4, 1, -2, B)
  # the same events with zero values: the same draws without the inputs' mean
  d0 <- d
  d0$heat[!is.na(d0$heat)] <- 0
  d0$dose[!is.na(d0$dose)] <- 0
  s1 <- ou_simulate(m, par, d, seed = 5)
  s0 <- ou_simulate(m, par, d0, seed = 5)
  ref <- list(n = 2, natural = function(p) list(A = A), parNames = character(0),
              inputs = list(entries = vm_entries(B), k = 2, impulse = c(FALSE, TRUE),
                            events = cbind(series = 0, ev)))
  ob <- which(!is.na(s1$value) & s1$series == "a")
  w <- bf_input_walk(ref, numeric(0), 0, c(s1$start[ob], s1$end[ob]))
  v <- match(s1$component[ob], c("x1", "x2"))
  n <- length(ob)
  at <- cbind(seq_len(n), v)
  span <- s1$end[ob] - s1$start[ob]
  mean <- ifelse(span > 0, (w$I[n + seq_len(n), ][at] - w$I[at]) / ifelse(span > 0, span, 1),
                 w$m[n + seq_len(n), ][at])
  expect_near(s1$value[ob] - s0$value[ob], mean, 1e-10)
  expect_true(any(abs(mean) > 1))
  expect_identical(s1$value[s1$series == "b"], s0$value[s0$series == "b"])
  st1 <- attr(s1, "states")
  st0 <- attr(s0, "states")
  a <- st1$series == "a"
  w <- bf_input_walk(ref, numeric(0), 0, st1$time[a])
  expect_near(st1$state[a] - st0$state[a],
              w$m[cbind(seq_len(sum(a)), match(st1$component[a], c("x1", "x2")))], 1e-10)
  expect_identical(st1$state[!a], st0$state[!a])
})

test_that("plot draws a fit with impulses", {
  fit <- ou_fit(ou_model(1, theta = 0, inputs = c(dose = "impulse"), error = "add"),
                pheno[pheno$series %in% unique(pheno$series)[1:2], ], hessian = FALSE)
  f <- tempfile(fileext = ".pdf")
  grDevices::pdf(f)
  on.exit({grDevices::dev.off(); unlink(f)})
  expect_no_error(plot(fit))
  expect_equal(velmora:::vm_impulse_times(fit, "5"), (0:10) * 12)
})
