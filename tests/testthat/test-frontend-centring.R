# Where a covariate's zero lies is no matter to the estimate: the fit centres and whitens the
# covariates on its internal scale and maps every value back exactly. And interval averages
# see the average of each covariate term over their interval.

test_that("a date or a shifted time in ~ time * Diet reaches the maximum of time from 0", {
  d <- rats()
  m <- ou_model(1, random = "level", covariates = ~ time * Diet)
  base <- ou_fit(m, d)
  expect_equal(as.numeric(logLik(base)), -582.0396, tolerance = 1e-6)
  slopes <- c("beta[time]", "beta[time:Diet2]", "beta[time:Diet3]")
  levels <- c("theta[x1]", "beta[Diet2]", "beta[Diet3]")
  dated <- transform(d, time = as.Date("2020-01-01") + time)
  for (shifted in list(list(data = transform(d, time = time + 1e5), by = 1e5),
                       list(data = dated, by = as.numeric(as.Date("2020-01-01"))))) {
    fit <- ou_fit(m, shifted$data)
    expect_true(fit$checks$passed)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(base)), tolerance = 1e-6)
    expect_equal(coef(fit)[slopes], coef(base)[slopes], tolerance = 1e-6)
    expect_equal(coef(fit)[setdiff(names(coef(fit)), c(slopes, levels))],
                 coef(base)[setdiff(names(coef(base)), c(slopes, levels))], tolerance = 1e-6)
    # each level moves by the shift times its slope
    expect_equal(coef(fit)[levels] + shifted$by * coef(fit)[slopes], coef(base)[levels],
                 tolerance = 1e-6)
    # the covariance maps by that linear map
    K <- diag(length(coef(base)))
    dimnames(K) <- list(names(coef(base)), names(coef(base)))
    K[cbind(levels, slopes)] <- -shifted$by
    expect_equal(fit$vcov, K %*% base$vcov %*% t(K), tolerance = 1e-4)
  }
  # the profile of a slope does not see where time starts
  expect_equal(confint(fit, "beta[time]", method = "profile"),
               confint(base, "beta[time]", method = "profile"), tolerance = 1e-5)
})

test_that("shifts and scales of a covariate give one maximum, with fixed and shared effects", {
  d <- rats()
  d$D23 <- as.numeric(d$Diet != "1")
  fits <- function(w) {
    d$w <- w
    list(
      free = ou_fit(ou_model(1, random = "level", covariates = ~ w + Diet), d),
      shared = ou_fit(ou_model(1, random = "level", covariates = ~ w + Diet,
                               shared = list(c("beta[Diet2]", "beta[Diet3]"))), d)
    )
  }
  ref <- fits(d$time)
  # a fixed effect stays at its value, the others centred: the model of the values less 0.4 time
  fixed <- ou_fit(ou_model(1, random = "level", covariates = ~ time + Diet,
                           fixed = c("beta[time]" = 0.4)), transform(d, time = time + 1e4))
  lessened <- ou_fit(ou_model(1, random = "level", covariates = ~ Diet),
                     transform(d, value = value - 0.4 * (time + 1e4)))
  expect_equal(as.numeric(logLik(fixed)), as.numeric(logLik(lessened)), tolerance = 1e-6)
  expect_equal(ou_matrices(fixed)$beta[["time"]], 0.4)
  expect_equal(coef(fixed), coef(lessened), tolerance = 1e-5)
  # a shared effect is the effect of the sum of its columns
  summed <- ou_fit(ou_model(1, random = "level", covariates = c("time", "D23")), d)
  expect_equal(as.numeric(logLik(ref$shared)), as.numeric(logLik(summed)), tolerance = 1e-6)
  expect_equal(unname(coef(ref$shared)[c("beta[w]", "beta[Diet2]")]),
               unname(coef(summed)[c("beta[time]", "beta[D23]")]), tolerance = 1e-5)
  cases <- data.frame(shift = c(1e5, -3e3, 0, 50), scale = c(1, 1, 1e-3, 1e4))
  for (i in seq_len(nrow(cases))) {
    sh <- cases$shift[i]
    s <- cases$scale[i]
    got <- fits(s * (d$time + sh))
    for (kind in c("free", "shared")) {
      a <- ref[[kind]]
      b <- got[[kind]]
      expect_equal(as.numeric(logLik(b)), as.numeric(logLik(a)), tolerance = 1e-6)
      expect_equal(coef(b)[["beta[w]"]] * s, coef(a)[["beta[w]"]], tolerance = 1e-6)
      expect_equal(coef(b)[["theta[x1]"]] + sh * coef(a)[["beta[w]"]], coef(a)[["theta[x1]"]],
                   tolerance = 1e-6)
      expect_equal(b$se[["beta[w]"]] * s, a$se[["beta[w]"]], tolerance = 1e-4)
    }
  }
  th <- ou_fit(ou_model(1, random = "level", covariates = ~ time, fixed = c("theta[x1]" = 150)),
               transform(d, time = time + 1e3))
  expect_equal(ou_matrices(th)$theta[[1]], 150)
  expect_false("theta[x1]" %in% names(coef(th)))
})

test_that("interval averages see a term's average over their interval, or name the term", {
  d <- rats()
  d <- d[d$series %in% c("1", "2", "5", "9", "13"), ]
  # every third row the average over the week before it
  iv <- seq(3, nrow(d), by = 3)
  d$start <- d$end <- NA_real_
  d$start[iv] <- d$time[iv] - 7
  d$end[iv] <- d$time[iv]
  d$time[iv] <- NA
  for (f in list(~ time * Diet, ~ poly(time, 3) + Diet, ~ I(time^2 / 100):Diet)) {
    prep <- velmora:::vm_prepare(ou_model(1, random = "level", covariates = f), d,
                                 fitting = TRUE, quiet = TRUE)
    expect_identical(length(prep$value), nrow(d))
    # the instants as model.matrix has them; the intervals by quadrature of the same basis
    design <- prep$model$covariate_design
    expect_equal(unname(prep$exo[-iv, ]), unname(velmora:::vm_design_matrix(design,
                                                                              d[-iv, ])),
                 tolerance = 1e-12)
    for (r in iv[1:3]) {
      avg <- vapply(seq_len(ncol(prep$exo)), function(j) {
        stats::integrate(function(t) {
          nd <- d[rep(r, length(t)), ]
          nd$time <- t
          velmora:::vm_design_matrix(design, nd)[, j]
        }, d$start[r], d$end[r], rel.tol = 1e-12)$value / 7
      }, numeric(1))
      expect_equal(unname(prep$exo[r, ]), avg, tolerance = 1e-10)
    }
  }
  expect_error(ou_fit(ou_model(1, random = "level", covariates = ~ log(time) + sqrt(time):Diet),
                      d),
               "terms 'log\\(time\\)', 'sqrt\\(time\\):Diet' are not a polynomial in the time column 'time'")
  expect_error(ou_fit(ou_model(1, covariates = ~ Diet + exp(time / 50)), d),
               "term 'exp\\(time/50\\)' is not a polynomial")
  # without intervals such a term is a column like any other
  expect_silent(velmora:::vm_prepare(ou_model(1, covariates = ~ log(time)), d[-iv, ],
                                     fitting = TRUE, quiet = TRUE))
  # a linear term takes the mid-point: the model of the columns at the mid-points, in the fit
  # and in new data
  fit <- ou_fit(ou_model(1, random = "level", covariates = ~ time * Diet), d)
  cols <- function(x) {
    tm <- ifelse(is.na(x$time), (x$start + x$end) / 2, x$time)
    data.frame(x[c("series", "time", "start", "end")], tm = tm, D2 = as.numeric(x$Diet == "2"),
               D3 = as.numeric(x$Diet == "3"), tD2 = tm * (x$Diet == "2"),
               tD3 = tm * (x$Diet == "3"), value = if (is.null(x$value)) NA else x$value)
  }
  ref <- ou_fit(ou_model(1, random = "level", covariates = c("tm", "D2", "D3", "tD2", "tD3")),
                cols(d))
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-7)
  expect_identical(nobs(fit), nrow(d))
  nd <- data.frame(series = "1", time = NA, start = c(10, 20), end = c(24, 30), Diet = "2")
  expect_equal(predict(fit, nd, type = "observation")$fit,
               predict(ref, cols(nd), type = "observation")$fit, tolerance = 1e-6)
})

test_that("effects per component are centred within their component", {
  long <- seatbelt_data()
  long$kms <- rep(log(datasets::Seatbelts[, "kms"]), 2)
  m <- ou_model(c("front", "rear"), error = "add",
                covariates = list(front = ~ law + kms, rear = ~ law * season))
  a <- ou_fit(m, long)
  b <- ou_fit(m, transform(long, kms = kms + 300, season = 1000 * season + 5e4))
  expect_true(b$checks$passed)
  expect_equal(as.numeric(logLik(b)), as.numeric(logLik(a)), tolerance = 1e-6)
  ca <- coef(a)
  cb <- coef(b)
  expect_equal(cb[["beta[front:kms]"]], ca[["beta[front:kms]"]], tolerance = 1e-6)
  expect_equal(cb[["theta[front]"]] + 300 * cb[["beta[front:kms]"]], ca[["theta[front]"]],
               tolerance = 1e-6)
  expect_equal(1000 * cb[c("beta[rear:season]", "beta[rear:law:season]")],
               ca[c("beta[rear:season]", "beta[rear:law:season]")], tolerance = 1e-6)
  expect_equal(cb[["theta[rear]"]] + 50 * ca[["beta[rear:season]"]], ca[["theta[rear]"]],
               tolerance = 1e-6)
})
