# Tidy output and model comparison.
lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
fit0 <- ou_fit(ou_model(1), lake)
fit1 <- ou_fit(ou_model(1, error = "add"), lake)

test_that("tidy, glance and augment follow broom's columns and agree with the methods", {
  td <- tidy(fit0, conf.int = TRUE)
  expect_named(td, c("term", "estimate", "std.error", "statistic", "p.value", "conf.low",
                     "conf.high"))
  expect_equal(td$estimate, unname(coef(fit0)))
  expect_equal(td$std.error, unname(sqrt(diag(vcov(fit0)))))
  expect_equal(unname(as.matrix(td[c("conf.low", "conf.high")])), unname(confint(fit0)))
  gl <- glance(fit0)
  expect_named(gl, c("logLik", "AIC", "BIC", "nobs", "df", "n_series", "converged"))
  expect_equal(c(gl$logLik, gl$AIC, gl$BIC, gl$nobs, gl$df),
               c(as.numeric(logLik(fit0)), AIC(fit0), BIC(fit0), nobs(fit0), 3))
  au <- augment(fit0)
  expect_true(all(c(".fitted", ".resid", ".std.resid") %in% names(au)))
  expect_equal(au$.resid, au$value - au$.fitted)
  expect_equal(au$.std.resid, residuals(fit0))
  expect_identical(augment(fit0, data = lake)$.fitted, fitted(fit0))
  nd <- data.frame(time = 1973:1974, value = c(580, 579))
  an <- augment(fit0, newdata = nd)
  expect_equal(an$.fitted, predict(fit0, nd["time"], type = "observation")$mean)
  expect_equal(an$.resid, nd$value - an$.fitted)
  df <- as.data.frame(fit0)
  expect_equal(nrow(df), nrow(lake))
  expect_equal(df$std_resid, residuals(fit0))
  if (requireNamespace("broom", quietly = TRUE)) expect_identical(broom::tidy(fit0), tidy(fit0))
})

test_that("anova tests nested fits on the same data and refuses others", {
  a <- anova(fit0, fit1)
  expect_s3_class(a, "anova")
  expect_equal(a$Df, c(3, 4))
  expect_equal(a$Chisq[2], max(0, 2 * (fit1$loglik - fit0$loglik)))
  expect_equal(a$`Chi Df`[2], 1)
  # var_add is 0, its lower bound, in the smaller model: a point mass at 0 and chi-squared(1)
  expect_equal(a$`Pr(>Chisq)`[2],
               0.5 * (a$Chisq[2] <= 0) + 0.5 * pchisq(a$Chisq[2], 1, lower.tail = FALSE))
  expect_output(print(a), "'var_add\\[x1\\]' is tested on the boundary of its range")
  expect_equal(anova(fit1, fit0)$logLik, a$logLik)  # ordered by size
  expect_output(print(a), "Model 1: ou_fit\\(model = ou_model\\(1\\), data = lake\\)")
  expect_equal(AIC(fit0, fit1)$AIC, a$AIC)
  expect_equal(BIC(fit0, fit1)$BIC, a$BIC)
  other <- ou_fit(ou_model(1), lake[-1, ])
  expect_error(anova(fit0, other), "fit 2 is on different data")
  expect_error(anova(fit0), "at least two fits")
  m2 <- ou_model(1, error = "add", fixed = c("theta[x1]" = 579))
  expect_warning(anova(fit0, ou_fit(m2, lake)), "same number of free parameters")
})

test_that("anova never reports a negative statistic; a variance on its floor tests as 0", {
  beaver <- data.frame(time = seq_len(nrow(beaver2)), value = beaver2$temp)
  b0 <- ou_fit(ou_model(1), beaver)
  b1 <- ou_fit(ou_model(1, error = "add"), beaver)
  expect_true("var_add[x1]" %in% b1$at_bound)
  a <- expect_silent(anova(b0, b1))
  expect_identical(a$Chisq[2], 0)
  expect_identical(a$`Pr(>Chisq)`[2], 1)
  # a larger fit that is worse by more than its tolerance is reported, not printed negative
  worse <- fit1
  worse$loglik <- fit0$loglik - 1
  worse$at_bound <- character(0)
  expect_warning(w <- anova(fit0, worse), "model 2 fits worse than model 1")
  expect_identical(w$Chisq[2], 0)
  # the binomial mixture: with one boundary term and 2 df, half chi-squared(1) plus half (2)
  expect_equal(velmora:::vm_mixture_p(3, 2, 1),
               0.5 * pchisq(3, 1, lower.tail = FALSE) + 0.5 * pchisq(3, 2, lower.tail = FALSE))
  expect_identical(velmora:::vm_mixture_p(0, 1, 1), 1)
})
