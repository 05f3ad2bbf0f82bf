# Bad input: one clear error each, naming what is wrong and how to fix it.

lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
m1 <- ou_model(1)
m2 <- ou_model(c("a", "b"))
two <- data.frame(component = c("a", "b", "a", "b"), time = c(1, 1, 2, 3), value = c(1, 2, 3, 4))
fit <- ou_fit(m1, lake[1:30, ])

test_that("bad input gives one clear error each", {
  cases <- list(
    list(quote(ou_fit(m1, data.frame(time = 1:5, y = 1:5))),
         "column 'value' with the observed values is not in the data; name yours with columns"),
    list(quote(ou_fit(m1, lake, columns = c(value = "level"))),
         "column 'level' (given for value in columns) is not in the data; the data have 'time', 'value'"),
    list(quote(ou_fit(m1, lake, columns = c(valeu = "value"))),
         "unknown column role 'valeu' in columns; the roles are"),
    list(quote(ou_fit(m2, transform(two, component = c("a", "z", "a", "b")))),
         "unknown component 'z' in the data (first in row 2); the model's components are 'a', 'b'"),
    list(quote(ou_fit(m2, transform(two, component = c(1, 3, 1, 2)))),
         "unknown component 3 in row 2: numeric components are indices from 1 to 2"),
    list(quote(ou_fit(m1, data.frame(start = c(1, 5), end = c(2, 3), value = 1:2))),
         "1 observation(s) start after their end, first in row 2 (start 5 > end 3"),
    list(quote(ou_fit(m1, transform(lake, value = as.character(value)))),
         "column 'value' must be numeric (found character); convert it with as.numeric()"),
    list(quote(ou_fit(m2, two[, -1])),
         "the model has 2 components (a, b), so the data need a 'component' column"),
    list(quote(ou_fit(ou_model(1, groups = c("g", "h")), transform(lake, group = "k"))),
         "group 'k' in the data is not among the model's groups ('g', 'h')"),
    list(quote(ou_fit(ou_model(1, groups = c("g", "h")), lake)),
         "the model has groups ('g', 'h') but the data have no group column 'group'"),
    list(quote(ou_fit(ou_model(1, series = c("s1", "s2")), transform(lake, series = "s3"))),
         "series 's3' in the data is not among the model's series ('s1', 's2')"),
    list(quote(ou_fit(ou_model(1, covariates = "rain"), lake)),
         "covariate column 'rain' of the model is not in the data"),
    list(quote(ou_fit(m2, two, init = c("drift[a,a]" = -1))),
         "the starting values are rejected by the parameter space: the drift has eigenvalues"),
    list(quote(ou_fit(m1, lake, init = c("drift[x1,x1]" = -1))),
         "starting values outside their bounds: 'drift[x1,x1]'"),
    list(quote(ou_fit(m1, lake, init = c(nonsense = 1))),
         "init names 'nonsense' that are not free parameters"),
    list(quote(predict(fit, draws = -1)),
         "draws must be a non-negative whole number"),
    list(quote(predict(fit, times = "1900")),
         "times must hold numeric, Date, POSIXct or difftime times (found character)"),
    list(quote(ou_fit(m1, transform(lake, time = as.character(time)))),
         "column 'time' must hold numeric, Date, POSIXct or difftime times (found character); convert it"),
    list(quote(ou_fit(m1, lake[, "value", drop = FALSE])),
         "the data need a time column: 'time' for instants, or 'start' and 'end'"),
    list(quote(ou_fit(m1, data.frame(start = 1:3, value = 1:3))),
         "interval averages need both a 'start' and an 'end' column"),
    list(quote(ou_fit(m1, transform(lake, time = c(Inf, time[-1])))),
         "time must be finite; row 1 is Inf"),
    list(quote(ou_fit(m1, transform(lake, variance = -1))),
         "column 'variance' (variance covariate) must not be negative"),
    list(quote(ou_fit(m1, as.matrix(lake))),
         "data must be a data frame with one row per observation (found matrix)"),
    list(quote(ou_fit(list(), lake)), "model must be an ou_model"),
    list(quote(ou_fit(m1, lake, control = list(maxiter = 5))),
         "unknown control setting 'maxiter'"),
    list(quote(ou_model(2, drift = diag(3))),
         "drift must be \"full\", \"diagonal\" or a 2 x 2 matrix with NA for free"),
    list(quote(ou_model(1, error = "multiplicative")),
         "error must be \"none\" or any of \"add\", \"mult\", \"pow\""),
    list(quote(ou_model(1, series = 1, groups = character(0), fixed = c("drift[x9,x1]" = 0))),
         "fixed names 'drift[x9,x1]' that are not parameters of the model"),
    list(quote(ou_model(1, series = 1, groups = character(0), fixed = c("theta[x1]" = 0),
                        shared = list(c("theta[x1]", "drift[x1,x1]")))),
         "shared names 'theta[x1]' that are fixed; only free parameters can be shared"),
    list(quote(ou_simulate(ou_model(1, series = 1, groups = character(0)), c(1, 2), times = 1:3)),
         "par has 2 values but the model has 3 free parameters"),
    list(quote(ou_simulate(ou_model(1, series = 1, groups = character(0)),
                           c(-1, 1, 0), times = 1:3)),
         "simulation needs mean reversion"),
    list(quote(predict(fit, times = as.Date("1900-01-01"))),
         "times holds Date times but the data hold numeric times"),
    list(quote(ou_fit(m1, lake[0, ])), "the data have no rows (an empty data frame)"),
    list(quote(ou_fit(m1, transform(lake, time = NA))),
         "column 'time' holds no times: all 98 values are NA"),
    list(quote(ou_fit(m1, data.frame(start = NA, end = 1:3, value = 1:3))),
         "columns 'start' and 'end' hold no intervals: every row has a missing start or end"),
    list(quote(ou_fit(m1, lake[7, ])), "the data hold a single observation; a fit needs at least two"),
    list(quote(ou_fit(m2, transform(two, value = c(1, 2, 1, 3)))),
         "the values of component 'a' are all equal (1 in 2 observations); their variance"),
    list(quote(ou_fit(m1, lake, control = list(deriv_step = 1))),
         "control$deriv_step must be 0 (analytic derivatives) or a step from 1e-8 to 0.1 of the parameter scale"),
    list(quote(ou_fit(m1, lake, control = list(deriv_step = 1e-12))),
         "control$deriv_step must be 0 (analytic derivatives) or a step from 1e-8 to 0.1"),
    # whole numbers beyond R's integers are refused by name, not coerced to NA with a warning
    list(quote(ou_fit(m1, lake, threads = 2^31)), "threads must be a positive whole number"),
    list(quote(ou_fit(m1, lake, control = list(grain_size = 2^31))),
         "control$grain_size must be a positive whole number"),
    list(quote(ou_fit(m1, lake, control = list(maxeval = 2^31))),
         "control$maxeval must be a positive whole number"),
    list(quote(ou_fit(m1, lake, control = list(xtol_rel = "a"))),
         "control$xtol_rel must be one number from 0 to below 1"),
    list(quote(ou_fit(m1, lake, control = list(ftol_rel = -1))),
         "control$ftol_rel must be one number from 0 to below 1"),
    list(quote(ou_fit(m1, lake, hessian = NA)), "hessian must be TRUE or FALSE"),
    list(quote(ou_fit(ou_model(1, covariates = "rain"),
                      transform(lake, rain = I(cbind(time, time))))),
         "covariate column 'rain' holds a matrix of 2 columns; give each covariate as a column"),
    list(quote(ou_matrices(ou_model(2, series = 1, groups = character(0), lhs = matrix(NA, 2, 2)),
                           par = rep(1, 13))),
         "the left-hand matrix lhs is singular at these parameter values")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]])[1])
  }
})

test_that("a handle restored from a saved fit is rebuilt", {
  path <- tempfile(fileext = ".rds")
  saveRDS(fit, path)
  back <- readRDS(path)
  expect_equal(predict(back, times = c(1880, 1890)), predict(fit, times = c(1880, 1890)))
})

test_that("a fit saved with its native arguments by position still predicts", {
  old <- fit
  old$native_args <- unname(vm_legacy_args(vm_fit_spec(fit)))
  old$prepared <- NULL
  old$handle <- NULL
  new <- data.frame(time = c(1880, 1890), start = c(1875, 1880), end = c(1880, 1890))
  expect_equal(predict(old, times = c(1880, 1890)), predict(fit, times = c(1880, 1890)))
  # interval averages go through a model rebuilt with one more observation
  expect_equal(predict(old, new, type = "observation"), predict(fit, new, type = "observation"))
})

test_that("anova compares the same observations in any row order", {
  shuffled <- lake[rev(seq_len(30)), ]
  f_full <- ou_fit(m1, shuffled)
  f_fixed <- ou_fit(ou_model(1, theta = 579), lake[1:30, ])
  a <- anova(f_fixed, f_full)
  expect_equal(nrow(a), 2)
  expect_error(anova(f_fixed, ou_fit(m1, lake[2:31, ])), "different data")
})
