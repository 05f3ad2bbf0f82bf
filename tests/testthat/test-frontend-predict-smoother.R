# Predictions of observations from one smoother pass per series, against the likelihood route
# (helper-predictive.R) and the dense Gaussian, for every kind of row.

# Rows laid out like fit$obs: the fitted observations, averages that end at them and reach back
# over earlier data, instants between them and averages beyond the data.
smoother_rows <- function(fit, back = 0.37) {
  o <- fit$obs
  avg <- transform(o, start = start - back)
  later <- transform(o[!duplicated(o$series), ], start = max(o$end) + 0.2, end = max(o$end) + 1.4)
  between <- transform(o, start = (start + end) / 2 + 0.05, end = (start + end) / 2 + 0.05)
  rbind(o, avg, later, between)
}

expect_routes_agree <- function(fit, rows, tol = 1e-10) {
  new <- vm_obs_predictive(fit, rows)
  old <- likelihood_route_predictive(fit, rows)
  scale <- max(abs(old$signal), 1)
  expect_lt(max(abs(new$signal - old$signal)) / scale, tol)
  expect_lt(max(abs(new$signal_var - old$signal_var)) / max(old$signal_var, 1e-3), tol)
  expect_equal(new$noise_var, old$noise_var)
  expect_equal(new$shift, old$shift)
}

test_that("every kind of row from the smoother equals the likelihood route", {
  set.seed(41)
  # two series, two components, groups and a covariate, instants and averages
  n <- 24
  d <- data.frame(series = rep(c("p", "q"), each = n / 2),
                  component = sample(c("a", "b"), n, TRUE),
                  group = sample(c("g", "h"), n, TRUE), z = rnorm(n))
  d$end <- ave(runif(n, 0.3, 1), d$series, FUN = cumsum)
  d$start <- ifelse(seq_len(n) %% 3 == 0, d$end - 0.5, d$end)
  m <- ou_model(c("a", "b"), groups = c("g", "h"), covariates = "z", error = "add")
  d <- ou_simulate(m, c(0.8, 0.2, -0.1, 0.6, 1, 0.3, 0.7, 1, -1, 0.5, 0.2, 0.4, 0.3), d,
                   seed = 2)
  plain <- suppressWarnings(ou_fit(m, d, hessian = FALSE))
  expect_routes_agree(plain, smoother_rows(plain))

  # random levels: instants and averages see the level of their component
  rl <- data.frame(series = rep(c("s1", "s2", "s3"), each = 8),
                   component = sample(c("a", "b"), 24, TRUE))
  rl$end <- ave(runif(24, 0.3, 1.2), rl$series, FUN = cumsum)
  rl$start <- ifelse(seq_len(24) %% 4 == 0, rl$end - 0.6, rl$end)
  ml <- ou_model(c("a", "b"), drift = "diagonal", random = "level", series = c("s1", "s2", "s3"),
                 groups = character(0))
  rl <- ou_simulate(ml, c(0.8, 0.5, 1, 0.3, 0.7, 2, -1, 1.5, 0.4, 0.8), rl, seed = 3)
  lev <- suppressWarnings(ou_fit(ml, rl, hessian = FALSE))
  expect_routes_agree(lev, smoother_rows(lev))

  # loaded variables: combinations of the state, at instants and over intervals
  L <- matrix(c(1, NA, NA), 3, 1, dimnames = list(c("a", "b", "c"), "f"))
  mf <- ou_model("f", loadings = L, error = "add", groups = c("a", "b", "c"))
  dl <- ou_simulate(mf, par = c(0.5, 1, 0, 1, -1, 0.1, 0.2, 0.1, 0.8, -1.2),
                    times = data.frame(time = sort(runif(20, 0, 15)),
                                       component = sample(c("a", "b", "c"), 20, TRUE)),
                    seed = 4)
  ld <- suppressMessages(suppressWarnings(ou_fit(mf, dl, hessian = FALSE)))
  expect_routes_agree(ld, smoother_rows(ld, back = 1.1))
})

test_that("smoothed loaded averages and instants of a panel are the dense Gaussian's", {
  L <- rbind(c(1, 0), c(0.5, -1), c(0.3, 0.8))
  set.seed(12)
  n <- 16
  data <- data.frame(series = rep(0:1, each = n / 2), variable = sample(0:2, n, TRUE))
  data$end <- ave(runif(n, 0.4, 1.3), data$series, FUN = cumsum)
  data$start <- ifelse(seq_len(n) %% 3 == 0, data$end - 0.7, data$end)
  data$value <- rnorm(n)
  data$w <- 0.2
  data$group <- -1L
  m <- vm_model(2, nSeries = 2, drift = rbind(c(0.9, 0.2), c(-0.3, 0.6)),
                diffusion = rbind(c(1, 0), c(0.3, 0.7)), theta = c(1, -0.5), loadings = L,
                data = data)
  rows <- data.frame(series = c(0L, 0L, 1L, 1L, 0L), variable = c(1L, 2L, 0L, 2L, 0L),
                     start = c(0.2, 3.1, 1, 2, 9), end = c(2.5, 3.1, 1, 4.5, 10))
  r <- vm_call("velmora__predictive", new_handle(m), unname(m$par), rows$series,
               rows$variable, rows$start, rows$end, NULL)
  # the rows as noise-free observations of the same model: the regression of them on the data
  joint <- vm_update(m, data = rbind(data, transform(rows, value = 0, w = 0, group = -1L)))
  theta <- c(1, -0.5)
  for (s in 0:1) {
    g <- bf_moments(joint, s = s)
    i <- which(g$rows <= n)
    j <- which(g$rows > n)
    k <- g$rows[j] - n
    mean <- g$mu[j] + g$S[j, i] %*% solve(g$S[i, i], g$y[i] - g$mu[i])
    cov <- g$S[j, j] - g$S[j, i] %*% solve(g$S[i, i], g$S[i, j])
    expect_equal(r$mean[k] + drop(L[rows$variable[k] + 1, ] %*% theta), as.vector(mean),
                 tolerance = 1e-10)
    expect_equal(r$var[k], diag(cov), tolerance = 1e-10)
  }
  expect_error(vm_call("velmora__predictive", new_handle(m), unname(m$par), 2L, 0L, 1, 1, NULL),
               "row 1 has no valid series")
  expect_error(vm_call("velmora__predictive", new_handle(m), unname(m$par), 1L, 3L, 1, 1, NULL),
               "row 1 observes variable 4 but the model has 3")
  expect_error(vm_call("velmora__predictive", new_handle(m), unname(m$par), 1L, 0L, 1, 1,
                       list(1)), "one vector of output times per series")
})

test_that("a panel's state histories: each series at its own times, draws from the fit's vcov", {
  p <- vm_front_panel(n_series = 5, spread = 4)
  f <- suppressWarnings(ou_fit(p$model, p$data, columns = c(series = "series")))
  own <- predict(f)
  for (s in c("2", "5")) {
    d <- p$data[p$data$series == s, ]
    t <- sort(unique(c(d$start, d$end)))
    mine <- own[own$series == s, ]
    expect_equal(sort(unique(mine$time)), t)
    expect_equal(nrow(mine), 2 * length(t))
    # each series smoothed on its own data: the common-grid model's values at those times
    h <- vm_call("quorlet__hist", vm_handle(f, t), unname(f$par))
    expect_equal(mine$mean, as.vector(h[["hist.mean"]][[as.integer(s)]]) +
                   rep(coef(f)[c("theta[x1]", "theta[x2]")], each = length(t)),
                 tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(mine$sd, as.vector(h[["hist.sd"]][[as.integer(s)]]), tolerance = 1e-10)
  }
  expect_setequal(unique(predict(f, times = c(1, 2))$series), as.character(1:5))
})

test_that("parameter draws come once from the fit's vcov, whichever series are asked for", {
  m <- ou_model(1, series = 4, groups = character(0))
  req <- vm_with_seed(1, data.frame(series = rep(1:4, each = 20),
                                    time = as.vector(replicate(4, sort(runif(20, 0, 15))))))
  f <- ou_fit(m, ou_simulate(m, c(0.7, 1, 2), req, seed = 2), columns = c(series = "series"))
  set.seed(3)
  one <- predict(f, times = c(2, 6, 18), series = "3", draws = 40)
  set.seed(3)
  all <- predict(f, times = c(2, 6, 18), draws = 40)
  expect_equal(one, all[all$series == "3", ], ignore_attr = TRUE)
  # the spread of the draws is that of the estimate: a little above the state's uncertainty
  expect_true(all(one$sd_total >= one$sd * 0.99 & one$sd_total < 1.5 * one$sd))
})
