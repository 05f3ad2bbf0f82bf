# vm_prepare as its three steps: the data read, checked against the model, and the model
# completed; each step's object shows what the step found, and a data frame with several
# faults is told the first one in the order of the steps.

prep_frames <- function() {
  set.seed(4)
  iv <- data.frame(series = rep(c("a", "b"), each = 5), start = rep(c(0, 1, 2, 4, 6), 2),
                   end = rep(c(1, 2, 4, 5, 6), 2), value = rnorm(10), w = rnorm(10))
  iv$value[3] <- NA
  inp <- data.frame(series = rep(c("a", "b"), each = 6), time = rep(1:6, 2), value = rnorm(12),
                    dose = rep(c(NA, 1, NA, NA, 2, NA), 2))
  # an event row: an input and no value
  inp <- rbind(inp, data.frame(series = "a", time = 3.5, value = NA, dose = 2))
  list(iv = iv, inp = inp)
}

test_that("the three steps' objects show the rows, times and indices, and compose to vm_prepare", {
  fr <- prep_frames()
  cases <- list(
    intervals = list(m = ou_model(1, error = "add"), d = fr$iv),
    slopes = list(m = ou_model(1, random = ~ 1 + time, psi = "diagonal"), d = fr$iv),
    inputs = list(m = ou_model(1, inputs = c(dose = "hold"), error = "add"), d = fr$inp)
  )
  for (nm in names(cases)) {
    m <- cases[[nm]]$m
    d <- cases[[nm]]$d
    read <- velmora:::vm_prepare_read(m, d, quiet = TRUE, fitting = TRUE)
    checked <- velmora:::vm_prepare_check(read, quiet = TRUE, fitting = TRUE)
    prep <- velmora:::vm_prepare_complete(checked, quiet = TRUE, fitting = TRUE)
    expect_s3_class(read, "vm_read")
    expect_s3_class(checked, "vm_checked")
    # the complete rows, and an instant's start and end at its time
    keep <- which(!is.na(d$value))
    expect_identical(read$rows, keep, label = nm)
    expect_identical(read$dropped, if (nm == "inputs") 0L else 1L, label = nm)
    expect_equal(read$start, if (is.null(d$time)) d$start[keep] else d$time[keep], label = nm)
    expect_equal(read$end, if (is.null(d$time)) d$end[keep] else d$time[keep], label = nm)
    expect_identical(checked$series$index, match(d$series[keep], c("a", "b")) - 1L, label = nm)
    expect_identical(checked$model$structure$series, c("a", "b"), label = nm)
    expect_identical(prep, velmora:::vm_prepare(m, d, quiet = TRUE, fitting = TRUE), label = nm)
  }
  slopes <- velmora:::vm_prepare_check(velmora:::vm_prepare_read(cases$slopes$m, fr$iv,
                                                                   quiet = TRUE))
  expect_equal(unname(slopes$random_design[, "time"]), with(fr$iv[-3, ], (start + end) / 2))
  # every row that gives an input is an event, the one without a value among them
  events <- velmora:::vm_prepare_check(velmora:::vm_prepare_read(cases$inputs$m, fr$inp))$inputs
  expect_equal(events$time, fr$inp$time[!is.na(fr$inp$dose)])
  expect_identical(events$rows, which(!is.na(fr$inp$dose)))
})

test_that("a data frame with several faults is told the first in the order of the steps", {
  set.seed(1)
  base <- data.frame(series = rep(c("a", "b"), each = 6), time = rep(1:6, 2),
                     value = rnorm(12), component = "x1", stringsAsFactors = FALSE)
  iv <- data.frame(series = "a", start = c(9, 1, 2), end = c(1, 2, 4), value = c(1, 2, 4))
  prep <- function(m, d, fitting = FALSE) velmora:::vm_prepare(m, d, quiet = TRUE,
                                                              fitting = fitting)
  cases <- list(
    # read: the value column before the times, the times before the variance column
    list(ou_model(1), transform(base, value = "a", time = NULL), "column 'value' must be numeric"),
    list(ou_model(1), transform(base, time = NULL, variance = "q"), "the data need a time column"),
    list(ou_model(1, covariates = "zz"), transform(base, variance = "q"),
         "column 'variance' (variance covariate) must be numeric"),
    list(ou_model(1, covariates = "zz", inputs = c(dd = "hold")), base,
         "covariate column 'zz' of the model is not in the data"),
    list(ou_model(1), transform(base, value = NA_real_, component = "nope"),
         "the data have no complete rows"),
    # check: finite values, then the random design, then the order of the times
    list(ou_model(1), transform(iv, value = c(Inf, 2, 4)), "'value' must be finite; row 1"),
    list(ou_model(1, random = ~ 1 + age), transform(iv, end = c(Inf, 2, 4)),
         "time must be finite; row 1 is Inf"),
    list(ou_model(1, random = ~ 1 + age), iv, "random formula refers to 'age'"),
    list(ou_model(1, error = "mult"), transform(iv, variance = -1),
         "1 observation(s) start after their end"),
    list(ou_model(1, error = "mult"), transform(base, variance = c(-1, rep(1, 11)), z = Inf),
         "must not be negative; row 1 is -1"),
    # then the names: series before components before groups
    list(ou_model(1, series = c("a", "c")), transform(base, component = "nope"),
         "series 'b' in the data is not among the model's series"),
    list(ou_model(1, groups = "h"), transform(base, component = "nope", group = "q"),
         "unknown component 'nope' in the data"),
    list(ou_model(1, var_center = c(1, 2), error = "mult"),
         transform(base, variance = 1, component = "nope"), "unknown component 'nope'"),
    # complete: an exact contradiction before the centres of the variance terms
    list(ou_model(1, var_center = c(1, 2), error = "mult"),
         rbind(transform(base, variance = 0), transform(base[3, ], value = 9, variance = 0)),
         "1 exact observation contradicts another", TRUE),
    list(ou_model(1, var_center = c(1, 2), error = "mult"), transform(base, variance = 1),
         "var_center has 2 values but the extra-variance terms have 1 indices", TRUE)
  )
  for (case in cases) {
    expect_error(prep(case[[1]], case[[2]], isTRUE(case[4][[1]])), case[[3]], fixed = TRUE)
  }
})
