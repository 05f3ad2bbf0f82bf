# Every method of a fit works with Date and POSIXct times, and gives its times in that kind.
set.seed(3)
day_data <- data.frame(time = as.Date("2020-01-01") + cumsum(sample(1:5, 40, TRUE)),
                       value = cumsum(rnorm(40)))
time_fits <- list(
  Date = ou_fit(ou_model(1), day_data),
  POSIXct = ou_fit(ou_model(1), transform(day_data, time = as.POSIXct(time, tz = "UTC") + 3600),
                   time_unit = "hours")
)

test_that("every method runs on Date and POSIXct fits", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (kind in names(time_fits)) {
    f <- time_fits[[kind]]
    times <- as.data.frame(f)$end
    expect_s3_class(times, kind)
    d <- diagnose(f)
    expect_s3_class(d$residuals$end, kind)
    expect_equal(nrow(d$ljung_box), 1)
    expect_no_error(plot(f, which = "residuals"))
    expect_no_error(plot(f))
    p <- predict(f, times = times[c(2, 7)] + 1)
    expect_s3_class(p$time, kind)
    expect_s3_class(predict(f, horizon = 2)$time, kind)
    nd <- data.frame(time = times[c(3, 5)], value = 0)
    expect_equal(nrow(generics::augment(f, newdata = nd)), 2)
    expect_s3_class(generics::augment(f)$end, kind)
    expect_length(residuals(f), 40)
    expect_length(fitted(f), 40)
    expect_s3_class(simulate(f, nsim = 1, seed = 1)$time, kind)
    expect_no_error(capture.output(summary(f), generics::tidy(f), generics::glance(f),
                                   confint(f)))
  }
})
