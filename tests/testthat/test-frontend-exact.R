# Exact observations of a state that is already known exactly: repeats, contradictions and an
# exact first observation of a free start. The reference is the exact likelihood of a
# one-component OU process observed without error: a product of Gaussian transition densities
# (and the stationary density of the first value when the process starts stationary).
lk <- data.frame(time = as.numeric(time(lynx)), value = log10(as.numeric(lynx)))

ou1_loglik <- function(par, t, y, stationary = TRUE) {
  a <- par[["drift[x1,x1]"]]
  s2 <- par[["sigma[x1,x1]"]]^2
  th <- par[["theta[x1]"]]
  v_inf <- s2 / (2 * a)
  phi <- exp(-a * diff(t))
  ll <- sum(stats::dnorm(y[-1], th + phi * (y[-length(y)] - th), sqrt(v_inf * (1 - phi^2)),
                         log = TRUE))
  if (stationary) ll <- ll + stats::dnorm(y[1], th, sqrt(v_inf), log = TRUE)
  ll
}

handle_loglik <- function(fit) {
  -.Call("quorlet__fun", velmora:::vm_handle(fit), unname(fit$par), PACKAGE = "velmora")
}

fit_quietly <- function(...) suppressMessages(ou_fit(...))

test_that("exact repeats are merged with one message; logLik is that of the data once", {
  once <- ou_fit(ou_model(1), lk)
  expect_message(twice <- ou_fit(ou_model(1), rbind(lk, lk)),
                 "114 rows repeat an exact observation.*rows 115, 116, 117, 118, 119")
  expect_equal(twice$loglik, once$loglik, tolerance = 1e-6)
  expect_equal(coef(twice), coef(once), tolerance = 1e-4)
  expect_equal(twice$loglik, ou1_loglik(twice$par, lk$time, lk$value), tolerance = 1e-6)
  expect_equal(twice$loglik, handle_loglik(twice), tolerance = 1e-6)
  expect_equal(nobs(twice), nrow(lk))
  # the merged rows have no residual of their own; the data keep their row count
  r <- residuals(twice)
  expect_length(r, 2 * nrow(lk))
  expect_true(all(is.na(r[-seq_len(nrow(lk))])))
  expect_equal(nrow(generics::augment(twice, data = rbind(lk, lk))), 2 * nrow(lk))
})

test_that("an exact first observation is the free start: known, reported, no density", {
  expect_message(fit <- ou_fit(ou_model(1, start = "free"), lk),
                 "start\\[x1\\] = 2.4297.* taken as known")
  expect_equal(fit$known_start, c("start[x1]" = lk$value[1]))
  expect_false("start[x1]" %in% names(coef(fit)))
  expect_output(print(summary(fit)), "Known from exact first observations \\(not estimated\\): start\\[x1\\] = 2.4297")
  expect_equal(ou_matrices(fit)$start, lk$value[1], ignore_attr = TRUE)
  expect_equal(fit$loglik, ou1_loglik(fit$par, lk$time, lk$value, stationary = FALSE),
               tolerance = 1e-6)
  expect_equal(fit$loglik, handle_loglik(fit), tolerance = 1e-6)
  # the conditional likelihood of the rest is maximised: nothing gains from moving the start
  expect_lt(abs(fit$checks$max_gradient), 1e-4)
})

test_that("logLik and estimates follow exact unit changes with repeats and a free start", {
  cases <- list(
    list(data = rbind(lk, lk), model = ou_model(1), n_density = nrow(lk)),
    list(data = lk, model = ou_model(1, start = "free"), n_density = nrow(lk) - 1)
  )
  for (case in cases) {
    base <- fit_quietly(case$model, case$data)
    # values in other units (times 10, shifted) and time in other units (per week of years)
    moved <- transform(case$data, value = 10 * value + 3, time = time * 52)
    f <- fit_quietly(case$model, moved)
    expect_equal(f$loglik, base$loglik - case$n_density * log(10), tolerance = 1e-5)
    expect_equal(f$loglik, handle_loglik(f), tolerance = 1e-5)
    expect_equal(coef(f)[["drift[x1,x1]"]], coef(base)[["drift[x1,x1]"]] / 52,
                 tolerance = 1e-3)
    expect_equal(coef(f)[["theta[x1]"]], 10 * coef(base)[["theta[x1]"]] + 3, tolerance = 1e-4)
    expect_equal(coef(f)[["sigma[x1,x1]"]], 10 * coef(base)[["sigma[x1,x1]"]] / sqrt(52),
                 tolerance = 1e-3)
  }
})

test_that("contradicting exact observations are refused unless they have measurement error", {
  y <- lk[1:30, ]
  same_time <- rbind(y, data.frame(time = y$time[10], value = y$value[10] + 1))
  # an interval of zero length is an instant: [t, t] against the instant at t
  interval <- transform(y, start = NA_real_, end = NA_real_)
  interval <- rbind(interval, data.frame(time = NA, value = y$value[5] - 0.5,
                                         start = y$time[5], end = y$time[5]))
  both <- rbind(transform(y, start = time, end = time + 2, time = NA), 
                transform(y[7, ], start = time, end = time + 2, time = NA, value = value + 1))
  cases <- list(list(same_time, "rows 10 and 31"), list(interval, "rows 5 and 31"),
                list(both, "rows 7 and 31 .*interval \\["))
  for (case in cases) {
    expect_error(ou_fit(ou_model(1), case[[1]]),
                 paste0("contradicts another.*", case[[2]], ".*error = \"add\""))
    # with measurement error the two are two noisy looks at one state
    f <- ou_fit(ou_model(1, error = "add"), case[[1]])
    expect_true(is.finite(f$loglik))
  }
  # a variance covariate gives the repeat its own noise: no merge, no error
  noisy <- transform(same_time, variance = 0.01)
  expect_no_error(suppressWarnings(ou_fit(ou_model(1), noisy, columns = c(variance = "variance"))))
  # a free start shared by series that begin at different exact values, and a fixed start
  two <- rbind(transform(y, series = "a"), transform(y, series = "b", value = value + 0.1))
  expect_error(ou_fit(ou_model(1, start = "free"), two, columns = c(series = "series")),
               "rows 1, 31.*every series starts at one state.*error = \"add\"")
  expect_error(ou_fit(ou_model(1, start = 2), y), "differ from the fixed start 2")
})

test_that("exact repeats are found within a series only, in rows of any order", {
  # two series at the same times with the same values repeat nothing; one row of "b" given
  # twice is merged with its first row in the data (row 22 repeats row 1)
  panel <- rbind(cbind(lk[1:30, ], id = "a"), cbind(lk[1:30, ], id = "b"))
  expect_silent(two <- ou_fit(ou_model(1), panel, columns = c(series = "id")))
  expect_equal(two$merged, 0L)
  again <- rbind(panel, panel[40, ])[c(61, 60:1), ]
  expect_message(merged <- ou_fit(ou_model(1), again, columns = c(series = "id")),
                 "1 row repeats an exact observation.*: row 22\\s*$")
  expect_equal(merged$merged, 1L)
  expect_equal(merged$loglik, two$loglik, tolerance = 1e-8)
})
