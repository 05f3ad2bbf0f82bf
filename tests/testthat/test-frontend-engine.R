# The fit engine: the attempt policy, the Hessian policy, multi-start, profile intervals and the
# log-likelihood at other parameter values.

lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))

# The joint Gaussian of AR(1) plus noise at instants: Cov(y_i, y_j) = V exp(-a |t_i - t_j|) +
# R [i == j], V = s^2 / (2 a); p = (a, s, mu, R).
ar1_noise_loglik <- function(p, d) {
  S <- p[2]^2 / (2 * p[1]) * exp(-p[1] * abs(outer(d$time, d$time, "-"))) + diag(p[4], nrow(d))
  R <- chol(S)
  z <- backsolve(R, d$value - p[3], transpose = TRUE)
  -sum(log(diag(R))) - 0.5 * sum(z^2) - 0.5 * nrow(d) * log(2 * pi)
}

test_that("the log-likelihood at given parameters, named or positional, with its gradient", {
  d <- lake[1:60, ]
  fit <- ou_fit(ou_model(1, error = "add"), d)
  expect_equal(as.numeric(logLik(fit, par = coef(fit))), fit$loglik, tolerance = 1e-10)
  expect_identical(attributes(logLik(fit, par = coef(fit))), attributes(logLik(fit)))
  p <- c(0.3, 0.8, 579, 0.05)
  expect_equal(as.numeric(logLik(fit, par = p)), ar1_noise_loglik(p, d), tolerance = 1e-10)
  named <- logLik(fit, par = c("drift[x1,x1]" = 0.3), gradient = TRUE)
  at <- replace(coef(fit), 1, 0.3)
  expect_equal(as.numeric(named), ar1_noise_loglik(at, d), tolerance = 1e-10)
  g <- attr(named, "gradient")
  expect_named(g, names(coef(fit)))
  fd <- vapply(seq_along(at), function(i) {
    e <- replace(numeric(4), i, 1e-5 * max(1, abs(at[i])))
    (ar1_noise_loglik(at + e, d) - ar1_noise_loglik(at - e, d)) / (2 * e[i])
  }, numeric(1))
  expect_equal(unname(g), fd, tolerance = 1e-6)
  expect_identical(as.numeric(logLik(fit, par = c(-1, 0.8, 579, 0.05))), -Inf)
  expect_error(logLik(fit, par = c(drift = 1)), "par names 'drift' that are not free parameters")
  expect_error(logLik(fit, par = 1:2), "par has 2 values but the model has 4")
})

test_that("profile intervals agree with a dense profile of the exact likelihood", {
  set.seed(3)
  d <- ou_simulate(ou_model(1, error = "add"), c(0.5, 1, 3, 0.3), times = sort(runif(80, 0, 40)),
                   seed = 3)
  fit <- ou_fit(ou_model(1, error = "add"), d)
  ci <- confint(fit, c("drift[x1,x1]", "var_add[x1]"), method = "profile")
  target <- fit$loglik - qchisq(0.95, 1) / 2
  # the other three parameters maximised at each value of a grid, positive ones on the log scale
  dense <- function(j) {
    est <- coef(fit)
    grid <- seq(max(est[j] - 4 * fit$se[j], est[j] / 10), est[j] + 8 * fit$se[j],
                length.out = 61)
    warm <- est[-j]
    prof <- vapply(grid, function(v) {
      f <- function(q) {
        p <- replace(numeric(4), -j, q)
        p[j] <- v
        if (any(p[-3] <= 0)) return(1e10)
        -ar1_noise_loglik(p, d)
      }
      r <- stats::optim(warm, f, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
      warm <<- r$par
      -r$value
    }, numeric(1))
    s <- stats::splinefun(grid, prof - target)
    top <- which.max(prof)
    c(stats::uniroot(s, grid[c(1, top)], tol = 1e-10)$root,
      stats::uniroot(s, grid[c(top, length(grid))], tol = 1e-10)$root)
  }
  expect_equal(unname(ci[1, ]), dense(1), tolerance = 1e-3)
  expect_equal(unname(ci[2, ]), dense(4), tolerance = 1e-3)
  # Wald on the log scale for the variance terms only
  wl <- confint(fit, log_scale = TRUE)
  v <- c("sigma[x1,x1]", "var_add[x1]")
  q <- qnorm(0.975)
  expect_equal(wl[v, ], cbind(coef(fit)[v] * exp(-q * fit$se[v] / coef(fit)[v]),
                              coef(fit)[v] * exp(q * fit$se[v] / coef(fit)[v])),
               ignore_attr = TRUE)
  expect_equal(wl[c("drift[x1,x1]", "theta[x1]"), ], confint(fit)[c(1, 3), ])
})

test_that("starts = 4 finds the higher of two Seatbelts maxima", {
  sb <- as.data.frame(datasets::Seatbelts)
  long <- do.call(rbind, lapply(c("front", "rear"), function(k) {
    data.frame(component = k, time = as.numeric(time(datasets::Seatbelts)), value = log(sb[[k]]),
               law = sb$law, PetrolPrice = sb$PetrolPrice, lkms = log(sb$kms))
  }))
  m <- ou_model(c("front", "rear"), error = "add", covariates = c("law", "PetrolPrice", "lkms"))
  init <- c(0.444, 17.5, 1.4, 117, 0.277, 0.526, 0.27, 0.529, 0.698, 0.0427, 1.98e-08, -0.613,
            -0.394, 0.0204)
  # bounds on the effects keep their columns as they are (not centred), where the first run
  # from init ends on the lower maximum, with a diffusion on its floor; the run from off the
  # floor finds the higher one
  lower <- c("beta[law]" = -100, "beta[PetrolPrice]" = -100, "beta[lkms]" = -100)
  one <- suppressWarnings(ou_fit(m, long, init = init, hessian = FALSE, lower = lower))
  four <- suppressMessages(suppressWarnings(ou_fit(m, long, init = init, starts = 4,
                                                   lower = lower)))
  best <- ou_fit(m, long)
  expect_lt(one$attempts$loglik[1], best$loglik - 1)
  expect_identical(one$attempts$start[2], "best, off its floors")
  expect_equal(one$loglik, best$loglik, tolerance = 1e-6)
  expect_equal(four$loglik, best$loglik, tolerance = 1e-6)
  expect_true(four$checks$passed)
  expect_equal(nrow(four$attempts) >= 4, TRUE)
  expect_identical(four$attempts$start[1:2], c("given", "data"))
  centred <- suppressWarnings(ou_fit(m, long, init = init, hessian = FALSE))
  expect_equal(centred$loglik, best$loglik, tolerance = 1e-6)
})

test_that("distinct maxima among the passed attempts are reported, ties and failures not", {
  att <- function(ll, passed) data.frame(loglik = ll, passed = passed)
  expect_message(vm_report_maxima(att(c(285.113, 258.284, 285.113), TRUE)),
                 "the 3 starts ended at 2 distinct maxima \\(log-likelihoods 285.113, 258.284\\)")
  expect_silent(vm_report_maxima(att(c(285.113, 285.113 - 1e-6, -Inf), c(TRUE, TRUE, FALSE))))
  expect_silent(vm_report_maxima(att(c(285.113, 258.284), c(TRUE, FALSE))))
})

test_that("a run that stops short is continued by the other method at no more than its cost", {
  obs <- vm_airquality_data()
  model <- ou_model(c("temp", "log_ozone"), drift = "diagonal", error = "add",
                    fixed = c("var_add[log_ozone]" = 0))
  default <- ou_fit(model, obs)
  expect_identical(nrow(default$attempts), 1L)
  expect_lte(sum(default$counts), 60)
  # COBYLA runs into its evaluation cap short of the maximum
  slow <- ou_fit(model, obs, algorithm = "NLOPT_LN_COBYLA", control = list(maxeval = 300))
  expect_identical(slow$attempts$start, c("data", "best so far"))
  expect_identical(slow$attempts$algorithm, c("NLOPT_LN_COBYLA", "NLOPT_LD_SLSQP"))
  expect_false(slow$attempts$passed[1])
  expect_true(slow$checks$passed)
  expect_equal(slow$loglik, default$loglik, tolerance = 1e-8)
  expect_lte(slow$attempts$evaluations[2], slow$attempts$evaluations[1])
})

test_that("the Hessian method follows the cost of the passes, the same on every back end", {
  expect_identical(vm_hessian_method(3), "analytic")
  expect_identical(vm_hessian_method(8), "gradient differences")
  expect_identical(vm_hessian_method(3, numeric_derivs = TRUE), "numerical differences")
  expect_identical(ou_fit(ou_model(1), lake)$hessian_method, "analytic")
  # 43 parameters: 40 group offsets besides the reference
  set.seed(8)
  d <- data.frame(time = sort(runif(200, 0, 50)), group = paste0("g", rep(1:41, length.out = 200)))
  m <- ou_model(1, groups = paste0("g", 1:41))
  d <- ou_simulate(m, c(0.5, 1, 2, seq(-1, 1, length.out = 40)), d, seed = 8)
  local <- suppressWarnings(ou_fit(m, d, columns = c(group = "group"),
                                   control = list(maxeval = 20)))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  remote <- suppressWarnings(ou_fit(m, d, columns = c(group = "group"),
                                    control = list(maxeval = 20), cluster = cl, threads = 1))
  expect_gt(length(coef(local)), 40)
  expect_identical(remote$hessian_method, "gradient differences")
  expect_identical(local$hessian_method, remote$hessian_method)
  expect_equal(remote$hessian, local$hessian, tolerance = 1e-6)
})

test_that("control$parallel is deprecated and changes nothing", {
  expect_warning(f <- ou_fit(ou_model(1), lake, control = list(parallel = TRUE)),
                 "control\\$parallel is deprecated and has no effect")
  expect_equal(coef(f), coef(ou_fit(ou_model(1), lake)))
  expect_error(ou_fit(ou_model(1), lake, starts = 0), "starts must be a positive whole number")
  expect_true(all(c("nlminb", "NLOPT_LD_SLSQP", "NLOPT_LD_LBFGS") %in% supported_algorithms()))
})
