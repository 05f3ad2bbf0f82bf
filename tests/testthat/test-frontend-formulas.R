# Covariates as formulas: model.matrix's columns without the intercept (theta is the intercept),
# built on the fitted data and rebuilt from the fit's design (levels, contrasts, bases) for new
# data.

test_that("formulas expand to model.matrix's columns without the intercept", {
  d <- rats()
  d$w <- sin(d$time / 9)
  for (f in list(~ time * Diet, ~ poly(time, 2) + Diet, ~ Diet:w, ~ log(time) + I(w^2))) {
    prep <- velmora:::vm_prepare(ou_model(1, random = "level", covariates = f), d,
                                 fitting = TRUE, quiet = TRUE)
    mm <- stats::model.matrix(f, d)[, -1, drop = FALSE]
    expect_identical(prep$model$covariates, colnames(mm))
    expect_equal(unname(prep$exo), unname(mm), tolerance = 1e-14)
    expect_identical(grep("^beta", prep$model$structure$par_names, value = TRUE),
                     paste0("beta[", colnames(mm), "]"))
  }
})

test_that("a factor formula is the model of its 0/1 columns, and lme's on a random intercept", {
  d <- rats()
  a <- ou_fit(ou_model(1, random = "level", covariates = ~ time * Diet), d)
  d$Diet2 <- as.numeric(d$Diet == "2")
  d$Diet3 <- as.numeric(d$Diet == "3")
  d$tD2 <- d$time * d$Diet2
  d$tD3 <- d$time * d$Diet3
  b <- ou_fit(ou_model(1, random = "level", covariates = c("time", "Diet2", "Diet3", "tD2", "tD3")),
              d[setdiff(names(d), "Diet")])
  expect_equal(as.numeric(logLik(a)), as.numeric(logLik(b)), tolerance = 1e-10)
  expect_equal(unname(coef(a)), unname(coef(b)), tolerance = 1e-8)
  expect_identical(names(ou_matrices(a)$beta),
                   c("time", "Diet2", "Diet3", "time:Diet2", "time:Diet3"))
  # the OU deviation observed exactly is lme's continuous-time AR(1) residual
  l <- nlme::lme(weight ~ Time * Diet, random = ~ 1 | Rat, method = "ML", data = nlme::BodyWeight,
                 correlation = nlme::corCAR1(form = ~ Time | Rat))
  expect_equal(as.numeric(logLik(a)), as.numeric(logLik(l)), tolerance = 1e-7)
  expect_equal(unname(c(coef(a)[["theta[x1]"]], ou_matrices(a)$beta)), unname(nlme::fixef(l)),
               tolerance = 1e-5)
  # known levels give the 0/1 model's predictions; an unknown one is refused by name
  nd <- data.frame(series = c("1", "9", "new"), time = c(70, 30, 12), Diet = c("1", "2", "3"))
  nd01 <- transform(nd[c("series", "time")], Diet2 = c(0, 1, 0), Diet3 = c(0, 0, 1))
  nd01 <- transform(nd01, tD2 = time * Diet2, tD3 = time * Diet3)
  for (type in c("observation", "state")) {
    expect_equal(predict(a, nd, type = type), predict(b, nd01, type = type), tolerance = 1e-7)
  }
  expect_error(predict(a, transform(nd, Diet = c("4", "5", "1"))),
               "column 'Diet' has levels '4', '5' that the fit has not seen; its levels are '1', '2', '3'")
  expect_error(predict(a, transform(nd, Diet = c("1", "2", "7"))), "has level '7'")
  expect_error(predict(a, nd[c("series", "time")]), "column 'Diet' of covariates is not in the data")
  expect_error(predict(a, transform(nd, Diet = 1)), "column 'Diet' is numeric here but was a factor in the fit")
})

test_that("new data take the fit's basis of a polynomial, not one of their own", {
  d <- rats()
  a <- ou_fit(ou_model(1, random = "level", covariates = ~ poly(time, 2)), d)
  basis <- stats::poly(d$time, 2)
  d$p1 <- basis[, 1]
  d$p2 <- basis[, 2]
  b <- ou_fit(ou_model(1, random = "level", covariates = c("p1", "p2")), d)
  expect_equal(unname(coef(a)), unname(coef(b)), tolerance = 1e-8)
  nd <- data.frame(series = "3", time = c(5, 66))
  at <- stats::predict(basis, nd$time)
  expect_equal(predict(a, nd, type = "observation"),
               predict(b, transform(nd, p1 = at[, 1], p2 = at[, 2]), type = "observation"),
               tolerance = 1e-7)
  # simulated data carry the columns the formula reads, so they refit as they are
  sim <- simulate(a, seed = 2)
  expect_identical(names(sim), c("series", "component", "time", "value"))
  # a near walk, flat in theta: the Newton step, not the gradient alone, tells its maximum
  expect_identical(names(coef(ou_fit(a$model, sim))), names(coef(a)))
  m <- ou_model(1, random = "level", covariates = ~ Diet)
  s <- ou_simulate(m, c(coef(b)[1:3], "beta[Diet2]" = 10, "beta[Diet3]" = 20,
                        "psi[x1,x1]" = 5), times = rats()[c("series", "time", "Diet")], seed = 1)
  expect_identical(s$Diet, rats()$Diet)
  expect_identical(simulate(ou_fit(m, s), seed = 1)$Diet, rats()$Diet)
})

test_that("formulas per component follow the column lists' names and design", {
  d <- seatbelt_data()
  d$law_f <- factor(ifelse(d$law > 0, "on", "off"), levels = c("off", "on"))
  lists <- list(list(front = "law", rear = c("law", "season")),
                list(front = ~ law, rear = ~ law + season),
                list(front = ~ law_f, rear = c("law", "season")))
  fits <- lapply(lists, function(cv) {
    ou_fit(ou_model(c("front", "rear"), error = "add", covariates = cv), d)
  })
  expect_identical(grep("^beta", names(coef(fits[[2]])), value = TRUE),
                   c("beta[front:law]", "beta[rear:law]", "beta[rear:season]"))
  expect_identical(names(ou_matrices(fits[[3]])$beta), c("front:law_fon", "rear:law", "rear:season"))
  for (f in fits[-1]) {
    expect_equal(as.numeric(logLik(f)), as.numeric(logLik(fits[[1]])), tolerance = 1e-10)
    expect_equal(unname(coef(f)), unname(coef(fits[[1]])), tolerance = 1e-8)
  }
  # a component's rows need only the columns of its own formula
  nd <- data.frame(component = c("front", "rear"), time = 20, law = 1, season = c(NA, 0.5),
                   law_f = c("on", NA))
  expect_equal(predict(fits[[3]], nd, type = "observation")$mean,
               predict(fits[[1]], nd[1:4], type = "observation")$mean, tolerance = 1e-7)
})

test_that("formulas that cannot give effects beside theta are refused", {
  d <- rats()
  d$twice <- 2 * d$time
  cases <- list(
    list(~ 0 + Diet, "drops the intercept"),
    list(value ~ Diet, "must be a one-sided formula"),
    list(~ 1, "has no terms")
  )
  for (case in cases) expect_error(ou_model(1, covariates = case[[1]]), case[[2]])
  expect_error(ou_model(c("a", "b"), covariates = list(a = ~ x, c = ~ x)), "named by components")
  expect_error(ou_fit(ou_model(1, covariates = ~ time + twice), d),
               "column 'twice' of the expansion is a combination of the intercept")
  expect_error(ou_fit(ou_model(1, covariates = ~ rain), d), "column 'rain' of covariates is not in")
  m <- ou_model(1, covariates = ~ Diet, fixed = c("beta[Diet2]" = 0))
  expect_output(print(m), "covariates: ~Diet")
  expect_true("beta[Diet3]" %in% names(coef(ou_fit(m, d[d$series %in% c("1", "9", "13"), ]))))
})
