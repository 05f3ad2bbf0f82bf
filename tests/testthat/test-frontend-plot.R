# The plot of a fit: observations, smoothed histories with bands, interval averages as segments.

test_that("plot writes a non-empty PNG for two components with interval averages", {
  aq <- airquality
  aq$day <- seq_len(nrow(aq))
  daily <- data.frame(component = "temp", time = aq$day, value = aq$Temp)
  months <- split(aq, aq$Month)
  monthly <- data.frame(component = "wind",
                        start = vapply(months, function(x) min(x$day) - 1, numeric(1)),
                        end = vapply(months, function(x) max(x$day), numeric(1)),
                        value = vapply(months, function(x) mean(x$Wind), numeric(1)))
  daily$start <- daily$end <- NA
  monthly$time <- NA
  d <- rbind(daily, monthly[names(daily)])
  fit <- ou_fit(ou_model(c("temp", "wind"), drift = "diagonal", error = "add"), d)
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 800, height = 600)
  drawn <- plot(fit)
  grDevices::dev.off()
  expect_gt(file.size(path), 5000)
  expect_setequal(unique(drawn$component), c("temp", "wind"))
})

test_that("fifty series plot to a PNG, each panel over its own series' data", {
  set.seed(3)
  d <- do.call(rbind, lapply(1:50, function(s) {
    data.frame(series = sprintf("s%02d", s), time = 3 * s + sort(runif(8, 0, 10)), value = rnorm(8))
  }))
  m <- ou_model(1, fixed = c("drift[x1,x1]" = 0.5, "sigma[x1,x1]" = 1, "theta[x1]" = 0))
  fit <- ou_fit(m, d)
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 600, height = 450)
  expect_message(drawn <- plot(fit), "showing the first 6 of 50 series \\(44 not shown\\)")
  expect_setequal(unique(drawn$series), sprintf("s%02d", 1:6))
  all <- plot(fit, series = unique(d$series), n_grid = 20)  # several pages
  grDevices::dev.off()
  expect_gt(file.size(path), 5000)
  expect_setequal(unique(all$series), unique(d$series))
  expect_error(plot(fit, series = "s99"), "unknown series 's99'")
  # the default grid of a series spans its data only
  grid <- velmora:::vm_plot_grid(fit, "s10", 20)
  expect_equal(range(grid), range(d$time[d$series == "s10"]))
})

test_that("the residual diagnostics draw per component and test whiteness", {
  lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
  fit <- ou_fit(ou_model(1), lake)
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 900, height = 300)
  dg <- plot(fit, which = "residuals")
  grDevices::dev.off()
  expect_gt(file.size(path), 5000)
  # the drift and the diffusion factor are fitted: two degrees of freedom less
  ref <- stats::Box.test(residuals(fit), lag = 10, type = "Ljung-Box", fitdf = 2)
  expect_equal(dg$ljung_box$statistic, unname(ref$statistic))
  expect_equal(dg$ljung_box$p.value, ref$p.value)
  expect_equal(dg$ljung_box$df, 8)
  own <- diagnose(fit, fitdf = 0, plot = FALSE)$ljung_box
  expect_equal(own$p.value, stats::Box.test(residuals(fit), lag = 10, type = "Ljung-Box")$p.value)
  expect_error(diagnose(fit, lag.max = 3, fitdf = 3, plot = FALSE), "fitdf must be .* lag.max - 1")
})
