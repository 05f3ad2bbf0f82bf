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
