# What the methods say about a fit: autocorrelations within series, one meaning of the state
# with random levels, loaded variables on the plot, covariates missing per component, exact
# observations that contradict each other, and messages a user can act on.

test_that("the pooled autocorrelation sums each lag's products within series only", {
  # three series; their mean is 0 and their sum of squares 22.5
  e <- c(1, -1, 2, 0, 0.5, 1.5, -2, 1, -3)
  s <- rep(c("A", "B", "C"), c(4, 3, 2))
  ac <- velmora:::vm_pooled_acf(e, s, lag.max = 5)
  # lag 1: A -1 - 2 + 0, B 0.75 - 3, C -3; lag 2: A 2 + 0, B -1; lag 3: A 0; lag 4 and 5: no pair
  expect_equal(ac$lag, 1:3)
  expect_equal(ac$acf, c(-8.25, 1, 0) / 22.5)
  expect_equal(ac$pairs, c(6, 3, 1))
  # concatenated, pairs across series enter and the values differ
  expect_false(isTRUE(all.equal(ac$acf, stats::acf(e, lag.max = 3, plot = FALSE)$acf[-1])))
  # the order of the series changes nothing
  o <- order(match(s, c("C", "A", "B")))
  expect_equal(velmora:::vm_pooled_acf(e[o], s[o], 5), ac)
  lb <- velmora:::vm_pooled_ljung_box(ac, 9, fitdf = 1)
  expect_equal(lb$statistic, 9 * 11 * ((8.25 / 22.5)^2 / 6 + (1 / 22.5)^2 / 3))
  expect_equal(lb$df, 2)
  expect_equal(lb$p.value, stats::pchisq(lb$statistic, 2, lower.tail = FALSE))
  # one series: stats::acf and stats::Box.test
  x <- c(0.3, -1.2, 0.8, 2.1, -0.4, 0.9, -1.5, 0.2)
  one <- velmora:::vm_pooled_acf(x, rep("a", 8), 3)
  expect_equal(one$acf, stats::acf(x, lag.max = 3, plot = FALSE)$acf[-1])
  expect_equal(velmora:::vm_pooled_ljung_box(one, 8, 0)$statistic,
               unname(stats::Box.test(x, lag = 3, type = "Ljung-Box")$statistic))
})

test_that("diagnose tests whiteness within the series of a panel, in any order of the series", {
  m <- ou_model(1, series = paste0("p", 1:8), groups = character(0))
  sim <- ou_simulate(m, c(0.6, 1, 2), times = c(0, 1, 2.5, 3, 4.2), seed = 4)
  fit <- ou_fit(ou_model(1), sim)
  dg <- diagnose(fit, lag.max = 10, fitdf = 2, plot = FALSE)
  # by hand from the standardized innovations, series by series
  r <- dg$residuals
  e <- r$std_resid - mean(r$std_resid)
  by <- split(e, r$series)
  hand <- vapply(1:4, function(k) sum(vapply(by, function(x) sum(x[-(1:k)] * x[seq_len(5 - k)]),
                                             numeric(1))) / sum(e^2), numeric(1))
  expect_equal(dg$acf$acf, hand)
  expect_equal(dg$acf$pairs, 8 * (4:1))
  # only the four lags that a series of five reaches are tested
  expect_equal(dg$ljung_box$df, 4 - 2)
  renamed <- sim
  renamed$series <- paste0("q", 9 - as.integer(sub("p", "", sim$series)))
  again <- diagnose(ou_fit(ou_model(1), renamed), lag.max = 10, fitdf = 2, plot = FALSE)
  expect_equal(again$ljung_box$statistic, dg$ljung_box$statistic, tolerance = 1e-6)
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 900, height = 300)
  expect_identical(plot(fit, which = "residuals", lag.max = 10, fitdf = 2)$ljung_box,
                   dg$ljung_box)
  grDevices::dev.off()
})

test_that("a component that is never observed is skipped by diagnose with a note", {
  set.seed(3)
  tr <- data.frame(time = 1:40, component = "level",
                   value = cumsum(cumsum(rnorm(40, 0, 0.1))) + rnorm(40, 0, 0.5))
  fit <- suppressWarnings(ou_fit(ou_model(c("level", "slope"), drift = matrix(c(0, 0, -1, 0), 2),
                                          start = "free", theta = c(0, 0), error = "add",
                                          diffusion = "diagonal"), tr))
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit(grDevices::dev.off())
  expect_message(dg <- diagnose(fit), "no innovations of component 'slope'.*skipped")
  expect_identical(dg$ljung_box$component, "level")
  expect_true(is.finite(dg$ljung_box$statistic))
})

test_that("with random levels the state is x(t) from times and newdata, the level beside it", {
  m <- ou_model(1, random = "level", error = "add", series = paste0("s", 1:10),
                groups = character(0))
  par <- c("drift[x1,x1]" = 0.8, "sigma[x1,x1]" = 1, "theta[x1]" = 2, "var_add[x1]" = 0.1,
           "psi[x1,x1]" = 2)
  d <- ou_simulate(m, par, times = c(0, 0.7, 1.5, 3, 4), seed = 3)
  fit <- ou_fit(ou_model(1, random = "level", error = "add"), d)
  at <- c(0.7, 2.2)
  from_times <- predict(fit, times = at, series = "s2")
  new <- data.frame(series = "s2", time = at)
  from_new <- predict(fit, new, type = "state")
  expect_identical(from_times$component, c("x1", "x1"))
  cols <- c("mean", "sd", "level", "level_sd")
  expect_equal(from_new[cols], from_times[cols], tolerance = 1e-10)
  # the observation's signal is the state plus the level: its mean is the sum
  obs <- predict(fit, new, type = "observation", interval = "confidence")
  expect_equal(obs$mean, from_new$mean + from_new$level, tolerance = 1e-6)
  expect_gt(min(abs(from_new$level)), 0.1)
  expect_error(predict(fit, data.frame(series = "s2", start = 1, end = 2), type = "state"),
               "gives the state at instants")
  # the plot draws the observations around the state plus the level
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  drawn <- plot(fit, series = "s2")
  grDevices::dev.off()
  expect_true(all(c("level", "level_sd") %in% names(drawn)))
  h <- velmora:::vm_plot_signal(drawn)
  expect_equal(h$mean, drawn$mean + drawn$level)
})

test_that("a loaded variable is drawn on its component's panel only with a loading away from 0", {
  set.seed(2)
  L <- matrix(c(1, 0.8, -0.04), 3, dimnames = list(c("a", "b", "c"), "f"))
  x <- cumsum(rnorm(30)) * 0.3
  d <- data.frame(time = rep(1:30, 3), component = rep(c("a", "b", "c"), each = 30),
                  value = c(x, 0.8 * x, -0.04 * x) + rnorm(90, 0, 0.1))
  fit <- ou_fit(ou_model("f", loadings = L, error = "add"), d)
  pan <- velmora:::vm_plot_panels(fit, data.frame(component = c("a", "b", "c")))
  expect_identical(pan$panel, c("f", "f", NA))
  expect_equal(pan$scale, c(1, 1 / 0.8, NA))
  p <- predict(fit, data.frame(time = c(2.5, 40), component = c("b", "c")), type = "observation")
  expect_identical(rownames(p), c("1", "2"))
  expect_identical(rownames(predict(fit, data.frame(time = 3, component = "c"))), "1")
})

test_that("a missing covariate drops only the rows of the components that use it", {
  set.seed(5)
  n <- 30
  d <- data.frame(time = rep(1:n, 2), component = rep(c("a", "b"), each = n),
                  z = c(rnorm(n), rep(NA, n)))
  d$value <- rnorm(2 * n) + ifelse(d$component == "a", 0.5 * d$z, 0)
  d$z[3] <- NA
  m <- ou_model(c("a", "b"), drift = "diagonal", diffusion = "diagonal",
                covariates = list(a = "z"), error = "add")
  expect_message(fit <- suppressWarnings(ou_fit(m, d)), "dropped 1 of 60 rows")
  expect_identical(fit$obs$row, setdiff(seq_len(2 * n), 3))
  expect_equal(nobs(fit), 59)
  # the covariate column of the other component's rows is never read
  p <- predict(fit, data.frame(time = 31, component = "b", z = NA), type = "observation")
  expect_true(is.finite(p$mean))
  expect_error(predict(fit, data.frame(time = 31, component = "a", z = NA)),
               "covariate column 'z' holds no values \\(all NA\\)")
  # a covariate all NA is named as such, not as a column of the wrong type
  expect_error(ou_fit(ou_model(1, covariates = "z"),
                      data.frame(time = 1:10, value = rnorm(10), z = NA)),
               "covariate column 'z' holds no values \\(all NA\\)")
})

test_that("exact loaded observations at one time must solve the loadings' linear system", {
  L <- matrix(c(1, 2, 0, 0, 1, 1), 3, dimnames = list(c("a", "b", "c"), c("f", "g")))
  set.seed(7)
  base <- data.frame(time = rep(1:12, each = 3), component = rep(c("a", "b", "c"), 12))
  x <- cbind(cumsum(rnorm(12)), cumsum(rnorm(12)))[base$time, ]
  base$value <- rowSums(L[base$component, ] * x)
  cases <- list(
    # a = f and b = 2 f + g, c = g: a value of b that no f, g give together with a and c
    list(offsets = "none", change = c(b = 5), error = "rows 1, 2, 3 \\(series '1', time 1"),
    # the values of the model itself
    list(offsets = "none", change = NULL, error = NA),
    # free offsets of b and c absorb any values at one time
    list(offsets = "reference", change = c(b = 5), error = NA)
  )
  for (cs in cases) {
    d <- base
    for (k in names(cs$change)) d$value[d$time == 1 & d$component == k] <- cs$change[[k]]
    m <- ou_model(c("f", "g"), drift = "diagonal", diffusion = "diagonal", loadings = L,
                  offsets = cs$offsets)
    if (is.na(cs$error)) {
      expect_no_error(suppressWarnings(suppressMessages(ou_fit(m, d, hessian = FALSE))))
    } else {
      expect_error(ou_fit(m, d, hessian = FALSE), paste0(cs$error, ".*contradict the loadings"))
    }
  }
  # one variable: a = 50, b = -80 against loadings 1 and 2
  one <- matrix(c(1, 2), 2, dimnames = list(c("a", "b"), "f"))
  d <- data.frame(time = rep(1:10, 2), component = rep(c("a", "b"), each = 10),
                  value = c(1:10, 2 * (1:10)))
  d$value[c(1, 11)] <- c(50, -80)
  expect_error(ou_fit(ou_model("f", loadings = one, offsets = "none"), d),
               "rows 1, 11 .*a = 50, b = -80\\) contradict the loadings")
})

test_that("an exact first observation of a loaded variable fixes a start only when it is one", {
  set.seed(1)
  L <- matrix(c(2, 1, 0, 1), 2, dimnames = list(c("a", "ab"), c("f", "g")))
  x <- cbind(cumsum(rnorm(30)), cumsum(rnorm(30)))
  d <- data.frame(time = rep(1:30, 2), component = rep(c("a", "ab"), each = 30),
                  value = c(2 * x[, 1], x[, 1] + x[, 2]))
  m <- ou_model(c("f", "g"), drift = "diagonal", loadings = L, start = "free", offsets = "none")
  # a = 2 f: the first a fixes start[f] at a / 2; ab = f + g fixes nothing
  expect_message(fit <- ou_fit(m, d[d$component == "a" | d$time > 1, ]),
                 "start\\[f\\] = .* is taken as known")
  expect_equal(fit$known_start, c("start[f]" = x[1, 1]))
  expect_error(ou_fit(m, d[d$component == "ab" | d$time > 1, ]),
               "row 30 \\(ab = .*\\) at the first time of its series sees a combination of start")
})

test_that("a random walk with random levels and no measurement error fits", {
  m <- ou_model(1, drift = matrix(0), start = "free", random = "level",
                series = paste0("s", 1:10), groups = character(0))
  par <- c("sigma[x1,x1]" = 1, "start[x1]" = 0.5, "psi[x1,x1]" = 2)
  expect_identical(m$structure$par_names, names(par))
  d <- ou_simulate(m, par, times = 1:8, seed = 2)
  fit <- ou_fit(ou_model(1, drift = matrix(0), start = "free", random = "level"), d)
  expect_identical(names(coef(fit)), names(par))
  expect_true(fit$checks$passed)
  # the first observations differ by their levels
  expect_gt(stats::sd(d$value[d$time == 1]), 0.5)
})

test_that("anova judges nesting from the parameter structures", {
  set.seed(11)
  n <- 40
  d <- data.frame(time = rep(1:n, 2), component = rep(c("a", "b"), each = n), z = rnorm(2 * n))
  d$value <- rnorm(2 * n) + 0.5 * d$z
  fit <- function(...) suppressWarnings(ou_fit(ou_model(c("a", "b"), drift = "diagonal",
                                                        diffusion = "diagonal", ...),
                                               d, hessian = FALSE))
  shared <- fit(covariates = "z")
  own <- fit(covariates = list(a = "z", b = "z"))
  none <- fit()
  expect_no_warning(anova(shared, own))
  expect_no_warning(anova(none, shared, own))
  expect_length(velmora:::vm_not_nested(shared, own), 0)
  # an effect on a alone and one on b alone: neither holds the other
  only_a <- fit(covariates = list(a = "z"))
  expect_identical(velmora:::vm_not_nested(only_a, own), character(0))
  expect_identical(velmora:::vm_not_nested(only_a, shared), c("beta[a:z]", "beta[b:z]"))
  expect_identical(velmora:::vm_not_nested(own, shared), c("beta[a:z]", "beta[b:z]"))
  err <- fit(error = "add")
  said <- character(0)
  withCallingHandlers(anova(only_a, err), warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_match(said, "model 1 may not be nested in model 2: .*'beta\\[a:z\\]'", all = FALSE)
})

test_that("messages name what is wrong: parameters, psi without levels, too many starts", {
  lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
  fit <- ou_fit(ou_model(1), lake)
  expect_identical(rownames(confint(fit, 2:3)), c("sigma[x1,x1]", "theta[x1]"))
  expect_identical(rownames(confint(fit, "theta[x1]")), "theta[x1]")
  bad <- list(list(99, "parameter index 99 is out of range; the fit has 3 parameters"),
              list(0.5, "parameter index 0.5 is out of range"),
              list("drift", "unknown parameter 'drift'; the parameters are drift\\[x1,x1\\]"),
              list(TRUE, "parm must be parameter names or indices \\(found logical\\)"))
  for (b in bad) expect_error(confint(fit, b[[1]]), b[[2]])
  expect_error(ou_model(1, psi = "diagonal"), "psi is the covariance pattern of random levels")
  expect_error(ou_fit(ou_model(1), lake, starts = 1e6),
               "starts is 1,000,000; at most 1,000 starting points")
})

test_that("the routines answer by their registered names too", {
  lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
  fit <- ou_fit(ou_model(1), lake, hessian = FALSE)
  h <- velmora:::vm_handle(fit)
  expect_equal(-.Call("quorlet__fun", h, unname(fit$par), PACKAGE = "velmora"), fit$loglik)
  expect_equal(velmora:::vm_call("quorlet__fun", h, unname(fit$par)),
               .Call("quorlet__fun", h, unname(fit$par), PACKAGE = "velmora"))
})

test_that("the check target fails on a WARNING and on a vignette with raw maths", {
  script <- testthat::test_path("..", "..", "tools", "check-verdict.sh")
  skip_if_not(file.exists(script), "the source tree's tools are not here")
  skip_if(Sys.which("bash") == "" || Sys.which("tar") == "")
  dir <- tempfile("verdict")
  dir.create(file.path(dir, "velmora", "inst", "doc"), recursive = TRUE)
  tarball <- function(html) {
    writeLines(html, file.path(dir, "velmora", "inst", "doc", "velmora.html"))
    out <- file.path(dir, paste0("pkg", length(list.files(dir)), ".tar.gz"))
    old <- setwd(dir)
    on.exit(setwd(old))
    utils::tar(out, "velmora", compression = "gzip", tar = Sys.which("tar"))
    out
  }
  verdict <- function(status, log_lines, tb) {
    log <- tempfile(fileext = ".log")
    writeLines(log_lines, log)
    suppressWarnings(system2("bash", c(script, status, log, tb), stdout = TRUE, stderr = TRUE))
  }
  clean <- tarball("<p><math><mi>x</mi></math></p>")
  raw <- tarball("<p><span class=\"math inline\">\\(x\\)</span></p>")
  cases <- list(
    list(0, "Status: OK", clean, TRUE),
    list(0, "Status: 2 NOTEs", clean, TRUE),
    list(0, "Status: 1 WARNING, 2 NOTEs", clean, FALSE),
    list(1, "Status: 1 ERROR", clean, FALSE),
    list(0, "* checking tests ...", clean, FALSE),
    list(0, "Status: OK", raw, FALSE)
  )
  for (cs in cases) {
    out <- verdict(cs[[1]], cs[[2]], cs[[3]])
    expect_identical(is.null(attr(out, "status")), cs[[4]], label = paste(cs[[2]], basename(cs[[3]])))
  }
  expect_match(paste(verdict(0, "Status: OK", raw), collapse = "\n"), "raw \\\\\\( delimiters")
})

test_that("parameter draws for one series of a panel are that series' rows of the panel's", {
  m <- ou_model(1, series = paste0("p", 1:8), groups = character(0))
  sim <- ou_simulate(m, c(0.6, 1, 2), times = c(0, 1, 2.5, 3, 4.2), seed = 4)
  fit <- ou_fit(ou_model(1), sim)
  one <- vm_with_seed(5, suppressMessages(predict(fit, times = c(1.7, 5), series = "p2",
                                                  draws = 20)))
  all <- vm_with_seed(5, suppressMessages(predict(fit, times = c(1.7, 5), draws = 20)))
  expect_identical(one$series, c("p2", "p2"))
  expect_equal(one, all[all$series == "p2", ], ignore_attr = TRUE)
  expect_true(all(one$sd_total > 0))
})
