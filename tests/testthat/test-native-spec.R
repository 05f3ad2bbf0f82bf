# The model specification read by name (velmora__model) against the positional constructor,
# and the handles of fits rebuilt from their prepared models or from the native arguments that
# fits of older releases kept.

native_fits <- local({
  set.seed(7)
  d_in <- data.frame(series = rep(c("a", "b", "c", "d"), each = 10), time = rep(0:9, 4),
                     dose = NA_real_, heat = NA_real_)
  d_in$dose[c(2, 14, 27)] <- c(3, 5, 4)
  d_in$heat[c(1, 6, 11, 21, 31, 36)] <- c(0, 1, 1, 0.5, 0, 2)
  m_in <- ou_model(1, inputs = c(dose = "impulse", heat = "hold"), random = "level",
                   error = "add")
  p_in <- c("drift[x1,x1]" = 0.6, "sigma[x1,x1]" = 0.5, "theta[x1]" = 1, "var_add[x1]" = 0.1,
            "input[x1,dose]" = 1.5, "input[x1,heat]" = 0.8, "psi[x1,x1]" = 0.4)
  inputs <- ou_fit(m_in, ou_simulate(m_in, p_in, d_in, seed = 2), hessian = FALSE)

  d_rs <- data.frame(series = rep(paste0("s", 1:6), each = 8))
  d_rs$end <- ave(runif(nrow(d_rs), 0.3, 1.5), d_rs$series, FUN = cumsum)
  d_rs$start <- ifelse(seq_len(nrow(d_rs)) %% 3 == 0, d_rs$end - 0.7, d_rs$end)
  m_rs <- ou_model(1, random = ~ 1 + time, series = unique(d_rs$series), groups = character(0))
  p_rs <- setNames(c(0.8, 1, 2, 0.7, -0.1, 0.6), m_rs$structure$par_names)
  d_rs$value <- ou_simulate(m_rs, p_rs, d_rs, seed = 5)$value
  slopes <- ou_fit(ou_model(1, random = ~ 1 + time), d_rs, hessian = FALSE)

  L <- matrix(c(1, 0.8, -0.4), 3, dimnames = list(c("a", "b", "c"), "f"))
  x <- cumsum(rnorm(30)) * 0.3
  d_ld <- data.frame(time = rep(1:30, 3), component = rep(c("a", "b", "c"), each = 30),
                     value = c(x, 0.8 * x, -0.4 * x) + rnorm(90, 0, 0.1))
  loadings <- ou_fit(ou_model("f", loadings = L, error = "add"), d_ld, hessian = FALSE)

  d_by <- data.frame(series = rep(sprintf("%s%d", rep(c("F", "M"), each = 3), 1:3), each = 8),
                     time = rep(c(0, 1, 2, 4, 5, 7, 8, 10), 6))
  d_by$Sex <- substr(d_by$series, 1, 1)
  m_by <- ou_model(1, random = "level", error = "add")
  d_by$value <- ou_simulate(m_by, c("drift[x1,x1]" = 0.8, "sigma[x1,x1]" = 1, "theta[x1]" = 2,
                                    "var_add[x1]" = 0.2, "psi[x1,x1]" = 0.5), d_by,
                            seed = 4)$value + ifelse(d_by$Sex == "M", 3, 0)
  by <- ou_fit(ou_model(1, random = "level", error = "add", by = list(Sex = c("theta", "drift"))),
               d_by, hessian = FALSE)
  list(inputs = inputs, slopes = slopes, loadings = loadings, by = by)
})

# the plain fits of each case: a fit by groups through its levels' fits
native_levels <- function(fit) if (is.null(fit$by)) list(fit) else fit$by$groups

test_that("the named specification builds the model quorlet__new builds", {
  for (case in names(native_fits)) {
    fit <- native_fits[[case]]
    total <- 0
    for (f in native_levels(fit)) {
      spec <- vm_fit_spec(f)
      named <- vm_new_handle(spec)
      positional <- vm_legacy_handle(spec)
      par <- unname(f$par)
      expect_identical(vm_call("quorlet__fun", named, par),
                       vm_call("quorlet__fun", positional, par), info = case)
      g <- vm_call("quorlet__grad", named, par)
      expect_identical(g, vm_call("quorlet__grad", positional, par), info = case)
      # the analytic gradient is the objective's, so the model read is the one evaluated
      fd <- numDeriv::grad(function(p) vm_call("quorlet__fun", named, p), par)
      expect_near(as.vector(g), fd, 1e-5, label = case)
      total <- total - vm_call("quorlet__fun", named, par)
    }
    # the fit's own log-likelihood (a fit by groups: the sum over its levels)
    expect_near(total, as.numeric(logLik(fit)), 1e-10)
  }
})

test_that("an element the specification lacks or does not know is refused by name", {
  spec <- vm_fit_spec(native_fits$slopes)
  cases <- list(
    list(within(spec, rm(value)), "model specification: element \"value\" is missing"),
    list(within(spec, rm(n_series)), "model specification: element \"n_series\" is missing"),
    list(c(spec, list(values = 1)),
         "model specification: unknown element \"values\"; the elements are level, "),
    list(c(spec, list(2)), "model specification: element 32 has no name"),
    list(c(spec, spec["level"]), "model specification: element \"level\" is given twice"),
    list(replace(spec, "drift_spec", list(as.vector(spec$drift_spec))),
         "model specification: element \"drift_spec\" must be a numeric matrix"),
    list(replace(spec, "design", list("z")),
         "model specification: element \"design\" must be a numeric matrix or NULL"),
    list(replace(spec, "value", list(letters)),
         "model specification: element \"value\" must be a numeric vector"),
    list(replace(spec, "deriv_step", list(NaN)), "element \"deriv_step\" is nan; it must be"),
    list(replace(spec, "n_series", list(-1)),
         "element \"n_series\" must be a non-negative integer"),
    list(replace(spec, "drift_spec", list(replace(spec$drift_spec, 1, Inf))),
         "element \"drift_spec\": entry 1 is inf"),
    list(unname(spec), "model specification: element 1 has no name")
  )
  for (case in cases) {
    expect_error(vm_new_handle(case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
  # optional elements may be left out: no design is no random coefficients
  plain <- vm_fit_spec(native_fits$loadings)
  expect_true(is.null(plain$design) && is.null(plain$inputs))
  par <- unname(native_fits$loadings$par)
  short <- plain[setdiff(names(plain), c("design", "inputs"))]
  expect_identical(vm_call("quorlet__fun", vm_new_handle(short), par),
                   vm_call("quorlet__fun", vm_new_handle(plain), par))
})

test_that("a fit keeps its data once and rebuilds its handles from its prepared model", {
  fit <- native_fits$inputs
  expect_null(fit$native_args)
  # the per-observation vectors come from fit$obs, the fit holds no second copy
  kept <- unlist(lapply(fit$prepared, function(x) if (is.numeric(x)) length(x) else 0))
  expect_lt(sum(kept), nrow(fit$obs))
  spec <- vm_fit_spec(fit)
  expect_identical(spec$value, fit$obs$value)
  expect_identical(spec$series, match(fit$obs$series, fit$model$structure$series) - 1L)
})

test_that("a fit saved by an older release, with native arguments, predicts and simulates", {
  for (case in c("inputs", "slopes", "by")) {
    fit <- native_fits[[case]]
    old <- fit
    to_old <- function(f, named) {
      args <- vm_legacy_args(vm_fit_spec(f))
      f$native_args <- if (named) args else unname(args)
      f$prepared <- NULL
      f$handle <- vm_handle_cache()
      f
    }
    if (is.null(fit$by)) {
      old <- to_old(fit, named = case == "inputs")
    } else {
      old$by$groups <- lapply(fit$by$groups, to_old, named = FALSE)
      old$by$cache <- new.env(parent = emptyenv())
    }
    times <- c(0.5, 3, 7)
    expect_equal(predict(old, times = times), predict(fit, times = times), tolerance = 1e-12,
                 info = case)
    expect_equal(fitted(old), fitted(fit), tolerance = 1e-12, info = case)
    expect_equal(as.numeric(logLik(old)), as.numeric(logLik(fit)), tolerance = 1e-12)
    if (case != "slopes") {
      expect_identical(simulate(old, seed = 3), simulate(fit, seed = 3), info = case)
    }
  }
  # a new series of an old fit with inputs: its events come from newdata alone
  fit <- native_fits$inputs
  old <- fit
  old$native_args <- unname(vm_legacy_args(vm_fit_spec(fit)))
  old$prepared <- NULL
  old$handle <- vm_handle_cache()
  nd <- data.frame(series = "n", time = c(1, 2, 4.5), dose = c(NA, 3, NA), heat = c(1, NA, 0))
  expect_equal(predict(old, nd, type = "observation"), predict(fit, nd, type = "observation"),
               tolerance = 1e-12)
})

test_that("a model of some series alone carries their input events, renumbered with them", {
  fit <- native_fits$inputs
  spec <- vm_fit_spec(fit)
  par <- unname(fit$par)
  # the shares of a cluster add up to the whole model
  shares <- list(0L, c(3L, 1L), 2L)
  parts <- vapply(shares, function(s) {
    vm_call("quorlet__fun", vm_new_handle(vm_share_args(spec, s)), par)
  }, numeric(1))
  expect_near(sum(parts), vm_call("quorlet__fun", vm_new_handle(spec), par), 1e-12)
  # states at rows of newdata come from models of one series each: the smoothed histories
  nd <- data.frame(series = c("b", "b", "d"), time = c(2.5, 3.5, 5), dose = NA, heat = NA)
  at_rows <- predict(fit, nd, type = "state")
  all_times <- predict(fit, times = c(2.5, 3.5, 5))
  ref <- all_times[match(paste(nd$series, nd$time), paste(all_times$series, all_times$time)), ]
  expect_equal(at_rows$mean, ref$mean, tolerance = 1e-10)
  expect_equal(at_rows$sd, ref$sd, tolerance = 1e-10)
})
