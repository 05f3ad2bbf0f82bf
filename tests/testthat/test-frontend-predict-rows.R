# Predictions for many rows and many series: one pass per series asked for, rows in their order,
# forecast steps per series, the fit's column mapping, and requests too large to hold.

two <- vm_with_seed(3, {
  t1 <- cumsum(rexp(40, 1))
  t2 <- 10 * (1:30)
  data.frame(s = rep(c("a", "b"), c(40, 30)), t = c(t1, t2),
             y = c(cumsum(rnorm(40)) / 4, sin((1:30) / 3)))
})
cols <- c(series = "s", time = "t", value = "y")
fit2 <- ou_fit(ou_model(1, series = c("a", "b"), groups = character(0)), two, columns = cols)

test_that("forecast horizons step by each series' own spacing, or by the step given", {
  h <- predict(fit2, horizon = 2)
  last <- tapply(two$t, two$s, max)
  step_a <- stats::median(diff(sort(two$t[two$s == "a"])))
  expect_equal(h$series, c("a", "a", "b", "b"))
  expect_equal(h$time, unname(c(last["a"] + step_a * 1:2, last["b"] + 10 * 1:2)))
  hb <- predict(fit2, horizon = 3, by = 0.5)
  expect_equal(hb$time, unname(c(last["a"] + 0.5 * 1:3, last["b"] + 0.5 * 1:3)))
  # the forecasts are those of the same rows given as newdata
  nd <- data.frame(s = h$series, t = h$time)
  expect_equal(predict(fit2, nd)[c("mean", "sd")], h[c("mean", "sd")], tolerance = 1e-10)
  expect_error(predict(fit2, horizon = 2, by = -1), "by must be one positive number")
  expect_error(predict(fit2, by = 1), "by is the step of horizon")
})

test_that("rows in any order, repeated and mixed with intervals, get the prediction each has alone", {
  nd <- data.frame(s = c("b", "a", "b", "a", "a", "b"), start = c(55, 3, 55, 50, 1.5, 300), end = c(55, 3, 55, 52, 1.5, 305))
  all <- predict(fit2, nd, type = "observation", columns = c(series = "s", value = "y"))
  alone <- do.call(rbind, lapply(seq_len(nrow(nd)), function(i) {
    predict(fit2, nd[i, ], type = "observation", columns = c(series = "s"))[c("mean", "sd")]
  }))
  expect_equal(all$series, nd$s)
  expect_equal(all[c("mean", "sd")], alone[c("mean", "sd")], tolerance = 1e-10)
  expect_equal(all$mean[1], all$mean[3])
})

test_that("the histories of one series are those of the full computation", {
  one <- predict(fit2, times = c(5, 20, 200), series = "b")
  full <- predict(fit2, times = c(5, 20, 200))
  expect_equal(one, full[full$series == "b", ], ignore_attr = "row.names", tolerance = 1e-12)
  expect_error(predict(fit2, series = "zz"), "unknown series 'zz'")
})

test_that("newdata is read with the fit's own column mapping, also from a restored fit", {
  nd <- data.frame(s = c("a", "b"), t = c(2, 100), y = c(0.1, 0.2))
  direct <- predict(fit2, nd, type = "observation")
  path <- tempfile(fileext = ".rds")
  saveRDS(fit2, path)
  inside <- function(file) {
    f <- readRDS(file)
    list(p = predict(f, nd, type = "observation"), a = augment(f, newdata = nd))
  }
  restored <- inside(path)
  expect_equal(restored$p, direct)
  expect_equal(restored$a$.resid, nd$y - direct$mean, tolerance = 1e-12)
})

test_that("requests too large to hold are refused before any work, naming the argument", {
  expect_error(predict(fit2, times = 1:10, draws = 1e9), "draws asks for")
  expect_error(predict(fit2, horizon = 2^30), "horizon asks for")
  expect_error(plot(fit2, n_grid = 1e9), "n_grid asks for")
  expect_error(plot(fit2, n_grid = 1), "n_grid must be")
  expect_error(ou_fit(ou_model(1), two[two$s == "a", c("t", "y")], columns = c(time = "t", value = "y"),
                      threads = 2^31), "threads must be")
})
