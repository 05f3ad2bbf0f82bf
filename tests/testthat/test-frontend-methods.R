# Methods of a fit: likelihood summaries, standard errors and their consistency.
tol <- 1e-10
tol_fd <- 1e-4  # finite-difference Hessian

lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
lake$value[c(5, 17)] <- NA
fit <- suppressMessages(ou_fit(ou_model(1), lake))

test_that("logLik, AIC, BIC and nobs agree, without the rows with missing values", {
  expect_message(ou_fit(ou_model(1), lake, hessian = FALSE),
                 "dropped 2 of 98 rows with missing values")
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_equal(attr(ll, "df"), 3)
  expect_equal(nobs(fit), 96)
  expect_equal(attr(ll, "nobs"), 96)
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * 3, tolerance = tol)
  expect_equal(BIC(fit), -2 * fit$loglik + log(96) * 3, tolerance = tol)
})

test_that("standard errors come from the Hessian of minus the log-likelihood", {
  handle <- velmora:::vm_handle(fit)
  f <- function(p) velmora:::vm_call("quorlet__fun", handle, p)
  skip_if_not_installed("numDeriv")
  H <- numDeriv::hessian(f, unname(coef(fit)))
  expect_equal(unname(vcov(fit)), solve(H), tolerance = tol_fd)
  expect_equal(unname(fit$se), sqrt(diag(solve(H))), tolerance = tol_fd)
  ci <- confint(fit, level = 0.9)
  expect_equal(unname(ci[, 2] - coef(fit)), qnorm(0.95) * unname(fit$se), tolerance = tol)
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_identical(rownames(confint(fit, "theta[x1]")), "theta[x1]")
})

test_that("summary tabulates estimates, z and p values and the optimiser", {
  s <- summary(fit)
  cf <- s$coefficients
  expect_identical(colnames(cf), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_equal(cf[, "z value"], coef(fit) / fit$se, tolerance = tol)
  expect_equal(cf[, "Pr(>|z|)"], 2 * pnorm(-abs(coef(fit) / fit$se)), tolerance = tol)
  out <- capture.output(print(s))
  expect_true(any(grepl("2 rows with missing values dropped", out)))
  st <- fit$attempts$status[fit$convergence$attempt]
  expect_true(any(grepl(paste0("^Optimiser: NLOPT_LD_LBFGS, attempt 1 of 1 \\(start: data\\), ",
                               "status ", st, " \\(NLOPT_.*; checks passed$"), out)))
  expect_true(any(grepl("Drift A at the estimate", out)))
  expect_true(any(grepl("^Estimates:", capture.output(print(fit)))))
})

test_that("the summary shows the status of the winning attempt and the failed check", {
  # too few evaluations for any attempt to settle: several attempts, none passing
  f <- suppressWarnings(ou_fit(ou_model(1, error = "add"), lake, hessian = FALSE,
                              control = list(maxeval = 3)))
  expect_gt(nrow(f$attempts), 1)
  win <- f$convergence$attempt
  expect_equal(f$attempts$loglik[win], f$loglik)
  out <- grep("^Optimiser:", capture.output(summary(f)), value = TRUE)
  expect_match(out, paste0("^Optimiser: ", f$attempts$algorithm[win], ", attempt ", win, " of ",
                           nrow(f$attempts), " \\(start: ", f$attempts$start[win],
                           "\\), status ", f$attempts$status[win], " "))
  expect_match(out, "; failed checks?: the gradient in the free directions is not zero")
})

test_that("a Hessian that is not positive definite gives a warning and no standard errors", {
  # a constant covariate and a free mean: one direction is not identified
  d <- data.frame(time = 1:30, value = sin(1:30), z = 1)
  expect_warning(f <- suppressMessages(ou_fit(ou_model(1, covariates = "z"), d)),
                 "not positive definite")
  expect_true(all(is.na(f$se)))
  expect_false(f$checks$identified)
  expect_false(f$checks$passed)
})

test_that("fewer observations than free parameters fail the checks with a warning", {
  expect_warning(f <- ou_fit(ou_model(1), data.frame(time = 1:2, value = c(1, 2))),
                 "the data have 2 observations for 3 free parameters, too few to identify them")
  expect_false(f$checks$identified)
  expect_false(f$checks$passed)
  expect_match(capture.output(print(f)), "failed its convergence checks", all = FALSE)
  expect_true(fit$checks$identified)
})

test_that("the end of the optimisation is reported at the chosen verbosity", {
  small <- lake[21:40, ]
  expect_output(ou_fit(ou_model(1), small, verbose = 2, hessian = FALSE), "found minimum")
  expect_output(ou_fit(ou_model(1), small, verbose = 0, hessian = FALSE), "^\\.+\\+$")
  expect_silent(ou_fit(ou_model(1), small, verbose = -1, hessian = FALSE))
})
