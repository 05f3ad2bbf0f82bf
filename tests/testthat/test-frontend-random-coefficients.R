# Fits with random intercepts and slopes (random = ~ 1 + time): nlme's linear mixed model with
# random slopes and a continuous-time AR(1) residual is the same model.

bodyweight_frame <- function() {
  bw <- as.data.frame(nlme::BodyWeight)
  d <- data.frame(series = as.character(bw$Rat), time = bw$Time, value = bw$weight,
                  d2 = as.numeric(bw$Diet == "2"), d3 = as.numeric(bw$Diet == "3"))
  d$t2 <- d$time * d$d2
  d$t3 <- d$time * d$d3
  d
}

test_that("random intercepts and slopes with an OU deviation are lme's random = ~ Time | Rat", {
  skip_if_not_installed("nlme")
  fit <- ou_fit(ou_model(1, random = ~ 1 + time,
                         covariates = c("time", "d2", "d3", "t2", "t3")), bodyweight_frame())
  ref <- nlme::lme(weight ~ Time * Diet, data = nlme::BodyWeight, random = ~ Time | Rat,
                   correlation = nlme::corCAR1(form = ~ Time | Rat), method = "ML")
  expect_near(as.numeric(logLik(fit)), as.numeric(logLik(ref)), 1e-4)
  mt <- ou_matrices(fit)
  expect_equal(unname(c(mt$theta, mt$beta)), unname(nlme::fixef(ref)), tolerance = 1e-5)
  expect_equal(unname(mt$psi), matrix(as.numeric(nlme::getVarCov(ref)), 2), tolerance = 1e-4)
  expect_equal(dimnames(mt$psi)[[1]], c("x1:(Intercept)", "x1:time"))
  expect_equal(unname(mt$stationary[1, 1]), ref$sigma^2, tolerance = 1e-5)
  phi <- coef(ref$modelStruct$corStruct, unconstrained = FALSE)[["Phi"]]
  expect_equal(exp(-mt$drift[1, 1]), phi, tolerance = 1e-5)
  expect_identical(grep("^psi", names(coef(fit)), value = TRUE),
                   c("psi[x1:(Intercept),x1:(Intercept)]", "psi[x1:time,x1:(Intercept)]",
                     "psi[x1:time,x1:time]"))
  # each series' smoothed coefficients beside its state, as lme's predicted random effects
  st <- predict(fit, type = "state", times = 1)
  re <- nlme::ranef(ref)
  i <- match(st$series, rownames(re))
  expect_equal(st[["b:(Intercept)"]], re[i, "(Intercept)"], tolerance = 1e-3)
  expect_equal(st[["b:time"]], re[i, "Time"], tolerance = 1e-3)
  expect_true(all(st[["b_sd:time"]] > 0))
})

test_that("random = ~ 1 is the random level, and a diagonal Psi has no cross terms", {
  d <- bodyweight_frame()[1:60, ]
  lv <- ou_fit(ou_model(1, random = "level", covariates = "time"), d)
  one <- ou_fit(ou_model(1, random = ~ 1, covariates = "time"), d)
  expect_identical(coef(one), coef(lv))
  m <- ou_model(1, random = ~ time, psi = "diagonal", series = "a", groups = character(0))
  expect_identical(m$structure$par_names[grep("^psi", m$structure$par_names)],
                   c("psi[x1:(Intercept),x1:(Intercept)]", "psi[x1:time,x1:time]"))
  expect_error(ou_model(1, random = ~ 1 + time, per_series_offsets = TRUE), "same thing")
  expect_error(ou_model(1, random = ~ 0), "no terms")
  expect_error(ou_fit(ou_model(1, random = ~ 1 + age), d), "'age', not columns of the data")
})

test_that("an interval average sees its design averaged over the interval", {
  d <- data.frame(series = c("a", "a", "b"), start = c(0, 2, 1), end = c(1, 5, 1),
                  value = c(1, 2, 3), w = c(2, 3, 4))
  m <- ou_model(1, random = ~ 1 + time + I(time^2) + w)
  prep <- velmora:::vm_prepare(m, d, columns = c(series = "series"), quiet = TRUE)
  Z <- prep$random_design
  expect_equal(colnames(Z), c("(Intercept)", "time", "I(time^2)", "w"))
  a <- d$start
  b <- d$end
  sq <- ifelse(b > a, (b^3 - a^3) / (3 * (b - a)), a^2)
  expect_equal(unname(Z), unname(cbind(1, (a + b) / 2, sq, d$w)), tolerance = 1e-14)
})

test_that("simulated random slopes spread the series' trends as Psi says", {
  m <- ou_model(1, random = ~ 1 + time, series = paste0("s", 1:400), groups = character(0))
  par <- c(2, 1, 0, 0.01, 0, 1)
  names(par) <- m$structure$par_names
  d <- data.frame(series = rep(paste0("s", 1:400), each = 2), time = rep(c(0, 100), 400))
  sim <- ou_simulate(m, par, d, seed = 3)
  slope <- diff(matrix(sim$value, 2)) / 100
  # Var(slope) = Psi_tt + the OU's share 2 (Var x - Cov) / 100^2
  expect_equal(var(as.vector(slope)), 1 + 2 * 0.25 / 1e4, tolerance = 0.15)
  expect_identical(ou_simulate(m, par, d, seed = 3), sim)
})

test_that("a random-slope fit, its histories and its predictions are the dense Gaussian's", {
  set.seed(21)
  n_series <- 12
  per <- 8
  d <- data.frame(series = rep(paste0("s", seq_len(n_series)), each = per))
  d$end <- ave(runif(nrow(d), 0.3, 1.5), d$series, FUN = cumsum)
  d$start <- ifelse(seq_len(nrow(d)) %% 3 == 0, d$end - 0.7, d$end)
  m <- ou_model(1, random = ~ 1 + time, series = unique(d$series), groups = character(0))
  par <- setNames(c(0.8, 1, 2, 0.7, -0.1, 0.6), m$structure$par_names)
  d$value <- ou_simulate(m, par, d, seed = 5)$value
  fit <- ou_fit(ou_model(1, random = ~ 1 + time), d)
  mt <- ou_matrices(fit)
  Psi <- mt$psi
  design <- function(dd) cbind(1, (dd$start + dd$end) / 2)
  bf_of <- function(dd, out = numeric(0)) {
    vm_model(1, nSeries = n_series, drift = mt$drift, diffusion = mt$sigma_factor,
             theta = mt$theta, levels = unname(coef(fit)[grep("^psi", names(coef(fit)))]),
             design = design(dd), outputTimes = out,
             data = data.frame(series = match(dd$series, unique(d$series)) - 1L, variable = 0L,
                               start = dd$start, end = dd$end, value = dd$value))
  }
  bf <- bf_of(d, c(1, 3))
  expect_near(as.numeric(logLik(fit)), bf_random_coef_loglik(bf, Psi, numeric(0)), 1e-8)
  st <- predict(fit, times = c(1, 3))
  ref <- bf_random_coef_smooth(bf, Psi, numeric(0))
  for (s in seq_len(n_series)) {
    rows <- st[st$series == paste0("s", s), ]
    got <- cbind(rows$mean - mt$theta, rows[["b:(Intercept)"]], rows[["b:time"]])
    expect_near(got, ref[[s]]$mean, 1e-7)
    expect_near(cbind(rows$sd, rows[["b_sd:(Intercept)"]], rows[["b_sd:time"]]), ref[[s]]$sd,
                1e-7)
  }
  # new rows, an instant and an interval average, conditioned on their series' data
  new <- data.frame(series = c("s2", "s5"), start = c(1.2, 2), end = c(1.2, 4.5))
  pr <- predict(fit, new, type = "observation", interval = "confidence")
  for (i in seq_len(nrow(new))) {
    own <- d[d$series == new$series[i], ]
    both <- rbind(own, transform(new[i, ], value = 0)[names(own)])
    bm <- bf_of(both)
    s <- match(new$series[i], unique(d$series)) - 1L
    J <- bf_joint(bm, bm$natural(numeric(0)), s)
    G <- bf_coef_weights(bm, J$rows)
    S <- J$S + G %*% Psi %*% t(G)
    last <- length(J$y)
    g <- solve(S[-last, -last], S[-last, last])
    expect_near(pr$mean[i], J$mu[last] + sum(g * (J$y[-last] - J$mu[-last])), 1e-6)
    expect_near(pr$sd[i]^2, S[last, last] - sum(g * S[-last, last]), 1e-6)
  }
})

test_that("a random-slope fit simulates as its model does at the estimate", {
  d <- nlme::Orthodont
  d <- data.frame(series = d$Subject, time = d$age, value = d$distance, variable = "x1")
  fit <- ou_fit(ou_model(random = ~ 1 + time), d, hessian = FALSE)
  rows <- d[c("series", "time", "variable")]
  expect_equal(simulate(fit, seed = 1)$value,
               ou_simulate(fit$model, coef(fit), rows, seed = 1)$value, tolerance = 1e-12)
})
