# Parameters by groups of series: a fit by a series-level column is the separate fits of its
# levels when every member goes by level, its derivatives are those of its log-likelihood, and
# anova against the shared model tests equal parameters.

# Two levels of series that differ in every member: a decay rate, a diffusion, a mean, a level
# spread, a covariate effect and a noise variance each; rows shuffled so that no method may
# rely on the levels' rows coming in blocks.
vm_by_panel <- function(n_series = 5, n_obs = 14) {
  vm_with_seed(3301, {
    pars <- list(F = c(a = 0.6, s = 1, th = 2, psi = 0.8, b = 0.5, e = 0.2),
                 M = c(a = 1.5, s = 2, th = 3, psi = 0.3, b = -0.4, e = 0.4))
    d <- do.call(rbind, lapply(names(pars), function(l) {
      p <- pars[[l]]
      do.call(rbind, lapply(seq_len(n_series), function(i) {
        tt <- sort(runif(n_obs, 0, 15))
        v <- p[["s"]]^2 / (2 * p[["a"]])
        x <- numeric(n_obs)
        x[1] <- rnorm(1, 0, sqrt(v))
        for (k in 2:n_obs) {
          e <- exp(-p[["a"]] * (tt[k] - tt[k - 1]))
          x[k] <- e * x[k - 1] + rnorm(1, 0, sqrt(v * (1 - e^2)))
        }
        z <- rnorm(n_obs)
        data.frame(series = paste0(l, i), time = tt, z = z, Sex = l,
                   value = p[["th"]] + rnorm(1, 0, p[["psi"]]) + x + p[["b"]] * z +
                     rnorm(n_obs, 0, sqrt(p[["e"]])))
      }))
    }))
    d[sample(nrow(d)), ]
  })
}

vm_by_members <- c("drift", "diffusion", "theta", "psi", "covariates", "error")
vm_by_model <- function(by = NULL) {
  ou_model(1, error = "add", covariates = "z", random = "level", by = by)
}

test_that("by over every member is the sum of the separate fits of the levels", {
  d <- vm_by_panel()
  fit <- ou_fit(vm_by_model(list(Sex = vm_by_members)), d)
  sep <- lapply(c(F = "F", M = "M"), function(l) ou_fit(vm_by_model(), d[d$Sex == l, ]))
  base <- names(coef(sep$F))
  expect_setequal(names(coef(fit)), c(paste0(base, ":F"), paste0(base, ":M")))
  expect_near(as.numeric(logLik(fit)), sum(vapply(sep, function(f) as.numeric(logLik(f)), 1)),
              1e-6)
  for (l in names(sep)) {
    expect_equal(unname(coef(fit)[paste0(base, ":", l)]), unname(coef(sep[[l]])),
                 tolerance = 1e-4)
    # the standard errors: the Hessian is block diagonal over the levels
    expect_equal(unname(fit$se[paste0(base, ":", l)]), unname(sep[[l]]$se), tolerance = 1e-3)
  }
  expect_equal(nobs(fit), nrow(d))
  expect_output(print(fit), "Parameters by 'Sex': drift, diffusion, .* \\(levels F with 5 series")
  # exactly, at given values: each series runs on its level's parameters
  p <- coef(fit) * c(1.1, 0.9)
  pl <- lapply(names(sep), function(l) unname(p[paste0(base, ":", l)]))
  expect_near(as.numeric(logLik(fit, par = unname(p))),
              as.numeric(logLik(sep$F, par = pl[[1]])) + as.numeric(logLik(sep$M, par = pl[[2]])),
              1e-9)
  # rows of every method go back to the data's rows: residuals and smoothed fits per level
  r <- residuals(fit)
  for (l in names(sep)) {
    expect_equal(r[d$Sex == l], residuals(sep[[l]]), tolerance = 1e-4)
    expect_equal(fitted(fit, type = "smoothed")[d$Sex == l],
                 fitted(sep[[l]], type = "smoothed"), tolerance = 1e-4)
  }
  # the by column may come with newdata
  nd <- data.frame(series = c("M2", "F1", "M2"), time = c(3, 4, 20), z = c(0, 1, -1),
                   Sex = c("M", "F", "M"))
  pr <- predict(fit, newdata = nd, type = "observation")
  expect_equal(pr[c(1, 3), c("mean", "sd")],
               predict(sep$M, newdata = nd[c(1, 3), 1:3], type = "observation")[c("mean", "sd")],
               tolerance = 1e-4, ignore_attr = TRUE)
  expect_equal(pr[2, c("mean", "sd")],
               predict(sep$F, newdata = nd[2, 1:3], type = "observation")[c("mean", "sd")],
               tolerance = 1e-4, ignore_attr = TRUE)
  h <- predict(fit, times = c(2, 9))
  expect_equal(unique(h$series), sort(unique(d$series)))
  expect_equal(h[h$series %in% paste0("F", 1:5), c("mean", "sd", "level")],
               predict(sep$F, times = c(2, 9))[c("mean", "sd", "level")], tolerance = 1e-4,
               ignore_attr = TRUE)
  expect_named(ou_matrices(fit), c("F", "M"))
  expect_equal(ou_matrices(fit)$M$drift, ou_matrices(sep$M)$drift, tolerance = 1e-4)
})

test_that("by over every member reaches the levels' maxima where the likelihood is flat", {
  skip_if_not_installed("nlme")
  # Orthodont: the boys' decay rate is small against their level spread, a ridge on which a
  # joint run from pooled starting values stopped short of the separate maxima
  o <- as.data.frame(nlme::Orthodont)
  d <- data.frame(series = as.character(o$Subject), time = o$age, value = o$distance,
                  age = o$age, Sex = o$Sex)
  m <- function(by = NULL) ou_model(1, random = "level", covariates = "age", error = "add",
                                    by = by)
  fit <- ou_fit(m(list(Sex = vm_by_members)), d)
  sep <- lapply(levels(d$Sex), function(l) ou_fit(m(), d[d$Sex == l, ]))
  expect_true(fit$checks$passed)
  expect_near(as.numeric(logLik(fit)), sum(vapply(sep, function(f) as.numeric(logLik(f)), 1)),
              1e-7)
  expect_equal(unname(coef(fit)[grep(":Female$", names(coef(fit)))]), unname(coef(sep[[2]])),
               tolerance = 1e-3)
})

test_that("the gradient and Hessian of a fit by group are those of its log-likelihood", {
  skip_if_not_installed("numDeriv")
  d <- vm_by_panel()
  # drift and theta by level, the rest shared: shared parameters collect both levels' scores
  fit <- ou_fit(vm_by_model(list(Sex = c("drift", "theta"))), d)
  expect_equal(names(coef(fit)), c("drift[x1,x1]:F", "drift[x1,x1]:M", "sigma[x1,x1]",
                                   "theta[x1]:F", "theta[x1]:M", "var_add[x1]", "beta[z]",
                                   "psi[x1,x1]"))
  ll <- function(p) as.numeric(logLik(fit, par = p))
  p <- c(0.8, 1.2, 1.3, 2.2, 2.9, 0.3, 0.2, 0.5)
  g <- attr(logLik(fit, par = p, gradient = TRUE), "gradient")
  expect_equal(unname(g), numDeriv::grad(ll, p), tolerance = 1e-6)
  expect_length(fit$at_bound, 0)
  H <- numDeriv::jacobian(function(q) attr(logLik(fit, par = q, gradient = TRUE), "gradient"),
                          unname(coef(fit)))
  expect_equal(unname(fit$hessian), -(H + t(H)) / 2, tolerance = 1e-4)
})

test_that("anova of a fit by group against the shared model tests equal parameters", {
  d <- vm_by_panel(n_series = 4, n_obs = 10)
  m0 <- ou_model(1, error = "add")
  f0 <- ou_fit(m0, d)
  f1 <- ou_fit(ou_model(1, error = "add", by = list(Sex = "drift")), d)
  f2 <- ou_fit(ou_model(1, error = "add", by = list(Sex = c("drift", "diffusion", "theta"))), d)
  expect_silent(a <- anova(f0, f2, f1))
  expect_equal(a$Df, c(4, 5, 7))
  expect_equal(a$`Chi Df`[-1], c(1, 2))
  expect_equal(a$Chisq[3], 2 * (f2$loglik - f1$loglik))
  expect_equal(a$`Pr(>Chisq)`[3], pchisq(a$Chisq[3], 2, lower.tail = FALSE))
  # a model with more terms is no restriction of one by group without them
  f_err <- ou_fit(ou_model(1, error = "add", random = "level"), d)
  expect_warning(anova(f_err, f2), "may not be nested")
  # different groupings of the series are not nested either
  d$Half <- ifelse(d$series %in% c("F1", "F2", "M1", "M2"), "a", "b")
  f3 <- ou_fit(ou_model(1, error = "add", by = list(Half = c("drift", "diffusion", "theta",
                                                              "error"))), d)
  expect_warning(anova(f1, f3), "by = Half")
})

test_that("by = is refused where its column or members do not fit the model", {
  d <- vm_by_panel(n_series = 2, n_obs = 8)
  m <- ou_model(1, error = "add", by = list(Sex = "drift"))
  fit <- ou_fit(m, d)
  d_var <- d
  d_var$Sex[d_var$series == "F2"][1] <- "M"
  d_na <- d
  d_na$Sex[d_na$series == "M1"][2] <- NA
  cases <- list(
    list(quote(ou_fit(m, d_var)), "varies within series 'F2'"),
    list(quote(ou_fit(m, d[names(d) != "Sex"])), "by column 'Sex' is not in the data"),
    list(quote(ou_fit(m, d_na)), "missing \\(NA\\) in 'M1'"),
    list(quote(ou_model(1, by = list(Sex = "dirft"))), "unknown member 'dirft'"),
    list(quote(ou_model(1, by = list("drift"))), "list of one named element"),
    list(quote(ou_model(1, by = list(Sex = "drift"), per_series_offsets = TRUE)),
         "per_series_offsets"),
    list(quote(predict(fit, newdata = data.frame(series = "F1", time = 1, Sex = "M"))),
         "gives series 'F1' the Sex 'M', but the fit has it in 'F'"),
    list(quote(predict(fit, newdata = data.frame(series = "new", time = 1))),
         "'new'.* not among")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
  # a member the model has no free parameters of is said, not refused
  expect_message(f <- ou_fit(ou_model(1, by = list(Sex = c("drift", "psi"))), d),
                 "by lists 'psi', of which the model has no free parameters")
  expect_named(coef(f), c("drift[x1,x1]:F", "drift[x1,x1]:M", "sigma[x1,x1]", "theta[x1]"))
})

test_that("a fit by group simulates each series from its level", {
  d <- vm_by_panel(n_series = 3, n_obs = 8)
  fit <- ou_fit(ou_model(1, by = list(Sex = c("theta", "diffusion"))), d)
  # far apart means and a tiny diffusion in one level: every value tells its level
  p <- c("drift[x1,x1]" = 1, "sigma[x1,x1]:F" = 1e-3, "sigma[x1,x1]:M" = 1,
         "theta[x1]:F" = -100, "theta[x1]:M" = 100)
  s <- simulate(fit, seed = 2, par = p[names(coef(fit))])
  expect_equal(s$series, d$series)
  expect_true(all(abs(s$value[d$Sex == "F"] + 100) < 0.1))
  expect_true(all(abs(s$value[d$Sex == "M"] - 100) < 10))
  expect_setequal(unique(attr(s, "states")$series), unique(d$series))
  expect_identical(simulate(fit, seed = 2, par = p[names(coef(fit))]), s)
})
