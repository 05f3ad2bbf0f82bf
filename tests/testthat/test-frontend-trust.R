# Fits a user can trust: the same answer in any units, the maximum from the automatic starting
# values, honest checks, standard errors where they exist, only identified offsets.
tol_ll <- 1e-6   # log-likelihoods of one data set in other units
tol_par <- 1e-5  # estimates mapped between units
tol_max <- 1e-4  # a maximum found independently

lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
cw <- data.frame(series = as.character(ChickWeight$Chick), time = ChickWeight$Time,
                 value = ChickWeight$weight, group = as.character(ChickWeight$Diet))
loglik_at <- function(fit, par = coef(fit)) {
  -velmora:::vm_call("quorlet__fun", velmora:::vm_handle(fit), unname(par))
}

test_that("a long irregular series recovers its slow drift", {
  set.seed(2)
  tt <- cumsum(rexp(3000))
  sim <- ou_simulate(ou_model(1), c(0.2, 1, 5), times = tt, seed = 1)
  fit <- ou_fit(ou_model(1), sim)
  expect_true(fit$checks$passed)
  z <- (coef(fit) - c(0.2, 1, 5)) / fit$se
  expect_true(all(abs(z) < 3), info = paste(round(z, 2), collapse = " "))
  # the estimate is scored by the handle on the data's own scale
  expect_equal(loglik_at(fit), fit$loglik, tolerance = 1e-10)
})

test_that("annual Dates counted in days fit as the same data in years", {
  nile <- data.frame(time = as.Date(paste0(1871:1970, "-07-01")), value = as.numeric(Nile))
  m <- ou_model(1, error = "add")
  days <- ou_fit(m, nile)
  years <- ou_fit(m, nile, time_unit = "years")
  expect_lt(abs(days$loglik - years$loglik), tol_ll)
  # At unit steps AR(1) plus noise is the ARMA(1, 1) with a negative MA term that arima finds
  # for the Nile (the Dates above are not equally spaced in years: leap years)
  ar <- stats::arima(Nile, order = c(1, 0, 1), method = "ML")
  unit <- ou_fit(m, data.frame(time = 1871:1970, value = as.numeric(Nile)))
  expect_lt(ar$coef[["ma1"]], 0)
  expect_lt(abs(ar$loglik - unit$loglik), tol_max)
})

test_that("exact contradicting observations at one time keep a positive error variance", {
  d <- lake[1:50, ]
  d <- rbind(d, data.frame(time = d$time[c(10, 30)], value = d$value[c(10, 30)] + c(0.8, -0.6)))
  fit <- ou_fit(ou_model(1, error = "add"), d)
  # joint Gaussian: Cov(y_i, y_j) = V exp(-a |t_i - t_j|) + R [i == j], V = s^2 / (2 a)
  closed <- function(p) {
    S <- p[2]^2 / (2 * p[1]) * exp(-p[1] * abs(outer(d$time, d$time, "-"))) +
      diag(p[4], nrow(d))
    R <- chol(S)
    z <- backsolve(R, d$value - p[3], transpose = TRUE)
    -sum(log(diag(R))) - 0.5 * sum(z^2) - 0.5 * nrow(d) * log(2 * pi)
  }
  ref <- stats::optim(c(0.2, 0.7, 579, 0.3),
                      function(p) if (any(p[-3] <= 0)) 1e10 else -closed(p),
                      control = list(reltol = 1e-14, maxit = 5000))
  expect_gt(coef(fit)[["var_add[x1]"]], 0.01)
  expect_equal(closed(coef(fit)), fit$loglik, tolerance = 1e-8)
  expect_lt(abs(-ref$value - fit$loglik), tol_max)
})

test_that("the same data in other units give the same fit, mapped", {
  set.seed(5)
  n <- 120
  t0 <- sort(runif(n, 0, 60))
  two <- data.frame(component = sample(c("a", "b"), n, TRUE), start = t0, end = t0)
  avg <- sample(n, n %/% 4)
  two$end[avg] <- two$start[avg] + runif(length(avg), 0.5, 3)
  grouped <- data.frame(series = rep(c("s", "t"), each = 60), group = sample(c("g", "h"), n, TRUE),
                        time = c(t0[1:60], t0[61:120]))
  powered <- data.frame(time = t0, variance = rexp(n, 5))
  cases <- list(
    list(m = ou_model(1, series = 1, groups = character(0)), d = data.frame(time = t0),
         par = c(0.4, 0.9, 3)),
    list(m = ou_model(c("a", "b"), error = "add", series = 1, groups = character(0)), d = two,
         par = c(1, -0.4, 0.2, 0.6, 1, 0.3, 0.8, 5, -2, 0.05, 0.2)),
    list(m = ou_model(1, series = c("s", "t"), groups = c("g", "h")), d = grouped,
         par = c(0.5, 1, 2, 1.5)),
    list(m = ou_model(1, error = c("add", "pow"), series = 1, groups = character(0)),
         d = powered, par = c(0.5, 1, 2, 0.05, 1.5))
  )
  # time t -> ct: drift / c, sigma / sqrt(c); value y -> s y: sigma, theta, offsets times s,
  # var_add times s^2 (with the variance covariate), var_pow unchanged
  map <- function(p, ct = 1, s = 1) {
    k <- sub("\\[.*", "", names(p))
    f <- c(drift = 1 / ct, sigma = s / sqrt(ct), theta = s, offset = s, var_add = s^2,
           var_pow = 1)[k]
    p * f
  }
  for (case in cases) {
    d <- ou_simulate(case$m, case$par, case$d, seed = 9)
    base <- suppressMessages(ou_fit(case$m, d))
    ct <- 1000
    s <- 1e3
    slow <- d
    for (k in intersect(c("time", "start", "end"), names(d))) slow[[k]] <- d[[k]] * ct
    big <- transform(d, value = value * s)
    if (!is.null(d$variance)) big$variance <- d$variance * s^2
    f_t <- suppressMessages(ou_fit(case$m, slow))
    f_y <- suppressMessages(ou_fit(case$m, big))
    info <- paste(case$m$structure$par_names, collapse = " ")
    expect_true(all(c(base$checks$passed, f_t$checks$passed, f_y$checks$passed)), info = info)
    expect_lt(abs(f_t$loglik - base$loglik), tol_ll)
    expect_lt(abs(f_y$loglik - (base$loglik - nrow(d) * log(s))), tol_ll)
    expect_equal(coef(f_t), map(coef(base), ct = ct), tolerance = tol_par, info = info)
    expect_equal(coef(f_y), map(coef(base), s = s), tolerance = tol_par, info = info)
    expect_equal(f_y$se, map(base$se, s = s), tolerance = 1e-4, info = info)
    expect_equal(loglik_at(f_y), f_y$loglik, tolerance = 1e-10, info = info)
  }
})

test_that("standard errors of the interior parameters when one sits on a bound", {
  # LakeHuron has no measurement error to find: var_add ends on its lower bound
  fit <- ou_fit(ou_model(1, error = "add"), lake)
  plain <- ou_fit(ou_model(1), lake)
  expect_identical(fit$at_bound, "var_add[x1]")
  expect_true(is.na(fit$se[["var_add[x1]"]]))
  inner <- names(coef(plain))
  expect_equal(fit$se[inner], plain$se[inner], tolerance = 1e-3)
  expect_true(any(grepl("var_add[x1] is estimated at its bound",
                        capture.output(summary(fit)), fixed = TRUE)))
  # diets as groups of ChickWeight: every parameter interior, every standard error given
  chicks <- suppressMessages(ou_fit(ou_model(1), cw))
  expect_true(chicks$checks$passed)
  expect_true(all(is.finite(chicks$se)))
})

test_that("a singular Hessian names its direction", {
  # a covariate that is constant moves the mean as theta does
  d <- data.frame(time = 1:30, value = sin(1:30), z = 2)
  expect_warning(f <- suppressMessages(ou_fit(ou_model(1, covariates = "z"), d)),
                 "singular in the direction of")
  expect_setequal(names(f$null_direction), c("theta[x1]", "beta[z]"))
  expect_true(any(grepl("singular in the direction of", capture.output(print(f)))))
})

test_that("offsets exist only for group and series pairs with observations", {
  fit <- suppressMessages(ou_fit(ou_model(1, per_series_offsets = TRUE), cw, hessian = FALSE))
  # 50 chicks, each in one diet: 49 offsets besides the reference, plus drift, sigma, theta
  expect_length(coef(fit), 52)
  expect_equal(attr(logLik(fit), "df"), 52)
  chick1 <- cw$group[cw$series == "1"][1]
  empty <- paste0("offset[", setdiff(unique(cw$group), chick1)[1], ",1]")
  msg <- paste0("names '", empty, "', the offset of a group and series pair without observations")
  expect_error(suppressMessages(ou_fit(ou_model(1, per_series_offsets = TRUE,
                                                fixed = stats::setNames(0, empty)), cw)),
               paste("fixed", msg), fixed = TRUE)
  expect_error(suppressMessages(ou_fit(ou_model(1, per_series_offsets = TRUE), cw,
                                       init = stats::setNames(1, empty))),
               paste("init", msg), fixed = TRUE)
  expect_error(suppressMessages(ou_fit(ou_model(1, per_series_offsets = TRUE,
                                                shared = list(c(empty, "offset[1,10]"))), cw)),
               paste("shared", msg), fixed = TRUE)
})

test_that("a fit that fails its checks says so in print and summary, without stars", {
  expect_warning(fit <- ou_fit(ou_model(1), lake, hessian = FALSE,
                                  control = list(maxeval = 4)),
                 "failed its convergence checks after")
  expect_gt(nrow(fit$attempts), 2)
  expect_named(fit$attempts, c("start", "algorithm", "status", "loglik", "max_gradient",
                               "hessian_pd", "passed", "evaluations"))
  expect_false(any(fit$attempts$passed))
  expect_equal(max(fit$attempts$loglik), fit$loglik, tolerance = 1e-12)
  expect_true(any(grepl("^Warning: the fit failed its convergence checks",
                        capture.output(print(fit)))))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("significance is not shown", out)))
  expect_false(any(grepl("Signif. codes", out)))
})

test_that("group and variance columns taken by their default names are said once per session", {
  rm(list = ls(velmora:::vm_announced), envir = velmora:::vm_announced)
  d <- transform(lake, group = rep(c("g", "h"), 49), variance = 0.1)
  expect_message(ou_fit(ou_model(1), d, hessian = FALSE),
                 "taking columns 'group' as the observation group, 'variance' as the variance")
  expect_no_message(ou_fit(ou_model(1), d, hessian = FALSE))
  expect_silent(ou_fit(ou_model(1), d, hessian = FALSE,
                       columns = c(group = "group", variance = NA)))
  # a series column, the documented way to give a panel, goes unsaid
  panel <- rbind(transform(lake, series = "a"), transform(lake, series = "b"))
  expect_no_message(ou_fit(ou_model(1), panel, hessian = FALSE))
})

test_that("bounds come from the data's scale and never override the user's init or lower", {
  lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
  ref <- ou_fit(ou_model(1), lake)
  # a far start is taken as given, with a message
  expect_message(far <- ou_fit(ou_model(1), lake, init = c("drift[x1,x1]" = 1e7)),
                 "'drift\\[x1,x1\\]' \\(1e\\+07\\) is far from the scale of the data; the fit starts there")
  expect_equal(far$init[["drift[x1,x1]"]], 1e7)
  expect_equal(far$loglik, ref$loglik, tolerance = 1e-6)
  # the same bound whatever the start: a start at 1e-3 of the estimate keeps the bound
  low <- ou_fit(ou_model(1), lake, init = c("drift[x1,x1]" = 1e-3 * coef(ref)[[1]]))
  expect_equal(low$lower, ref$lower)
  expect_equal(low$loglik, ref$loglik, tolerance = 1e-6)
  # a start below the automatic bound is taken: the bound lies at it
  tiny <- 1e-12 * coef(ref)[[1]]
  expect_message(below <- ou_fit(ou_model(1), lake, init = c("drift[x1,x1]" = tiny), hessian = FALSE),
                 "far from the scale")
  expect_equal(below$init[["drift[x1,x1]"]], tiny)
  expect_equal(below$lower[["drift[x1,x1]"]], tiny)
  # a trend that a mean fixed at 0 cannot follow drives the drift to its lower bound: with the
  # gradient pointing out of the feasible region it is an estimate there, and the fit says so
  trend <- vm_with_seed(1, data.frame(time = 1:100, value = 50 + 0.5 * (1:100) + rnorm(100, 0, 0.1)))
  expect_no_warning(f <- ou_fit(ou_model(1, theta = 0, start = "free"), trend))
  expect_true(f$checks$passed)
  expect_identical(names(f$checks$on_bound), "drift[x1,x1]")
  expect_true(is.na(f$se[["drift[x1,x1]"]]))
  expect_true(any(grepl("drift[x1,x1] is estimated at its bound", capture.output(print(f)),
                        fixed = TRUE)))
  # a bound the user gives is the user's, also where the automatic one would be positive
  g <- ou_fit(ou_model(1, theta = 0, start = "free"), trend, lower = c("drift[x1,x1]" = 0))
  expect_identical(g$lower[["drift[x1,x1]"]], 0)
})

test_that("the restarts of a failed fit start from distinct points, then from a spread", {
  # the decay rates that restarts vary do not move a trend, whose drift is fixed
  au <- data.frame(time = as.numeric(time(austres)), component = "level",
                   value = as.numeric(austres))
  m <- ou_model(c("level", "slope"), drift = matrix(c(0, 0, -1, 0), 2), diffusion = "diagonal",
                theta = c(0, 0), start = "free", error = "add")
  expect_warning(fit <- ou_fit(m, au, hessian = FALSE, control = list(maxeval = 3)),
                 "failed its convergence checks")
  x0 <- attr(fit$attempts, "starts")
  expect_identical(nrow(x0), nrow(fit$attempts))
  gap <- as.matrix(dist(scale(x0, center = FALSE)))
  expect_gt(min(gap[upper.tri(gap)]), 1e-6)
  expect_true(any(grepl("moved$", fit$attempts$start)))
  expect_identical(sum(grepl("^multi-start", fit$attempts$start)), 3L)
  # the move keeps what the failed run changed and perturbs only what it left where it was
  b <- list(lower = c(0, 0, -Inf), upper = c(Inf, Inf, Inf))
  x <- c(1, 2, 3)
  y <- velmora:::vm_distinct_start(x, list(x), x0 = x, moved_to = c(1.5, 2, 3), bounds = b,
                                   j = 1)
  expect_identical(y[1], 1)
  expect_true(all(y[2:3] != x[2:3]))
  expect_identical(velmora:::vm_distinct_start(x + 1, list(x), x, x, b, 1), x + 1)
})
