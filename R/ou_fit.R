#' Fit an Ornstein-Uhlenbeck state-space model by maximum likelihood
#'
#' Maximises the exact log-likelihood of the model for a long data frame with one
#' row per observation. The optimiser is \pkg{nloptr}, driven by the analytic
#' gradient of the likelihood; standard errors come from the analytic Hessian.
#'
#' @section Data:
#' One row per observation, with the columns (names as given, or mapped through
#' `columns`):
#' \describe{
#'   \item{`series`}{which series (optional with one series). Values are matched
#'     as text against the model's series.}
#'   \item{`component`}{the observed state component, by name or by index
#'     (optional with one component).}
#'   \item{`time`}{the instant of an observation of the state; or}
#'   \item{`start`, `end`}{the interval of an observation of the average of the
#'     state over the interval. A data set may mix both: a row with `time` missing
#'     uses `start` and `end`; a row with `start` equal to `end` is an instant.}
#'   \item{`value`}{the observed value.}
#'   \item{`group`}{the observation group (optional).}
#'   \item{`variance`}{the variance covariate \eqn{w} (optional, 0 by default):
#'     the observation variance, or the covariate of the extra-variance terms.}
#'   \item{covariates}{the columns named by `covariates` in [ou_model()].}
#' }
#' Times may be numeric, `Date` or `POSIXct`. Dates and date-times are counted
#' from 1970-01-01 in the unit `time_unit` (days by default), and every rate of
#' the model (drift, diffusion) is per that unit. Rows with a missing value in
#' any column in use are dropped with a message saying how many.
#'
#' @section Verbosity:
#' `verbose` is the native library's level: -1 is silent, 0 prints a mark per
#' gradient evaluation and `+` (or `-`) when the optimiser stops, 1 prints `:`
#' marks, 2 and above print lines such as `found minimum` and
#' `Computing Hessian`, higher levels print parameter records.
#'
#' @param model an [ou_model()].
#' @param data a data frame with one row per observation (see Data).
#' @param columns named character vector mapping roles to column names, e.g.
#'   `c(value = "y", time = "day")`; the roles are `series`, `component`,
#'   `time`, `start`, `end`, `value`, `group` and `variance`. `NA` switches an
#'   optional role off.
#' @param time_unit unit of `Date` and `POSIXct` times: `"secs"`, `"mins"`,
#'   `"hours"`, `"days"`, `"weeks"` or `"years"` (365.25 days).
#' @param output_times times (of the same kind as the data's) at which the
#'   smoothed states are computed after the fit; see [predict.ou_fit()].
#' @param init starting values, named (all or some of the free parameters) or a
#'   full unnamed vector; the rest are chosen automatically.
#' @param lower,upper named bounds for parameters, replacing the defaults
#'   (diagonal of the diffusion factor and additive and multiplicative variance
#'   terms at least 0; a diagonal drift at least 0).
#' @param algorithm an \pkg{nloptr} algorithm; gradient-based ones (`NLOPT_LD_*`)
#'   use the analytic gradient.
#' @param verbose verbosity level of the native library (see Verbosity).
#' @param hessian compute the Hessian and standard errors.
#' @param control list of optimiser settings: `maxeval` (default 2000),
#'   `xtol_rel` (1e-10), `ftol_rel` (1e-12), `parallel` (use the parallel gradient;
#'   by default when there are 8 or more parameters), `grain_size` (parameters
#'   per parallel block), `deriv_step` (a positive step selects numerical
#'   derivatives).
#' @return An object of class `ou_fit` with methods for [print()],
#'   [summary()], [coef()], [vcov()], [logLik()], [nobs()], [confint()],
#'   [predict()], [simulate()] and [plot()]. Its elements include `par` (the
#'   estimate), `se`, `vcov`, `loglik`, `convergence`, `counts` (objective and
#'   gradient evaluations) and `model` (the model completed by the data).
#' @seealso [ou_model()], [predict.ou_fit()], [ou_simulate()].
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake)
#' fit
#' # the annual AR(1) coefficient
#' exp(-coef(fit)[["drift[x1,x1]"]])
#' @export
ou_fit <- function(model, data, columns = NULL, time_unit = "days", output_times = NULL,
                   init = NULL, lower = NULL, upper = NULL, algorithm = "NLOPT_LD_LBFGS",
                   verbose = -1, hessian = TRUE, control = list()) {
  call <- match.call()
  if (!inherits(model, "ou_model")) vm_stop("model must be an ou_model (see ?ou_model)")
  if (!is.numeric(verbose) || length(verbose) != 1 || is.na(verbose) ||
      verbose != round(verbose) || verbose < -1 || verbose > 10) {
    vm_stop("verbose must be a whole number from -1 (silent) to 10")
  }
  if (!is.character(algorithm) || length(algorithm) != 1) {
    vm_stop("algorithm must be the name of an nloptr algorithm, e.g. \"NLOPT_LD_LBFGS\"")
  }
  control <- vm_fit_control(control)
  prep <- vm_prepare(model, data, columns, time_unit)
  model <- prep$model
  st <- model$structure
  out_t <- vm_output_times(output_times, prep$time_info)

  bounds <- vm_bounds(st, lower, upper)
  auto <- vm_init(prep)
  init <- vm_user_init(init, auto, st, bounds)
  bounds <- vm_positive_bounds(st, bounds, init)
  parallel <- control$parallel %||% (st$n_par >= 8)
  grain <- control$grain_size %||%
    max(1L, as.integer(ceiling(st$n_par / max(1L, RcppParallel::defaultNumThreads()))))
  args <- vm_native_args(prep, level = verbose, deriv_step = control$deriv_step,
                         grain_size = grain)
  handle <- vm_new_handle(args)

  vm_check_init(handle, init, st)
  opt <- vm_optimise(handle, init, bounds, algorithm, control, parallel)
  par <- stats::setNames(opt$par, st$par_names)
  loglik <- -opt$objective

  fit <- list(
    call = call, model = model, par = par, init = init, lower = bounds$lower,
    upper = bounds$upper, loglik = loglik, nobs = length(prep$value), df = st$n_par,
    convergence = opt$convergence, counts = opt$counts, parallel = parallel,
    obs = prep$obs, time_info = prep$time_info, var_center = prep$var_center,
    dropped = prep$dropped, native_args = args, handle = handle, output_times = out_t
  )
  if (!fit$convergence$converged) {
    vm_warn("the optimiser stopped without converging (", fit$convergence$message, "); ",
            "try other starting values (init), another algorithm or a larger control$maxeval")
  }
  fit <- vm_add_vcov(fit, hessian)
  class(fit) <- "ou_fit"
  if (length(out_t)) fit$history <- vm_history(fit, out_t)
  fit
}

vm_fit_control <- function(control) {
  if (!is.list(control)) vm_stop("control must be a list")
  known <- c("maxeval", "xtol_rel", "ftol_rel", "parallel", "grain_size", "deriv_step")
  bad <- setdiff(names(control), known)
  if (length(bad)) {
    vm_stop("unknown control setting ", vm_list(vm_quote(bad)), "; the settings are ",
            vm_list(known))
  }
  out <- list(maxeval = 2000, xtol_rel = 1e-10, ftol_rel = 1e-12, parallel = NULL,
              grain_size = NULL, deriv_step = 0)
  out[names(control)] <- control
  if (!vm_is_count(out$maxeval, 1)) vm_stop("control$maxeval must be a positive whole number")
  if (!is.null(out$parallel) &&
      !(is.logical(out$parallel) && length(out$parallel) == 1 && !is.na(out$parallel))) {
    vm_stop("control$parallel must be TRUE, FALSE or NULL (automatic)")
  }
  if (!is.null(out$grain_size) && !vm_is_count(out$grain_size, 1)) {
    vm_stop("control$grain_size must be a positive whole number")
  }
  if (!is.numeric(out$deriv_step) || length(out$deriv_step) != 1 || !is.finite(out$deriv_step)) {
    vm_stop("control$deriv_step must be a number (0 for analytic derivatives)")
  }
  out
}

vm_output_times <- function(times, info, what = "output_times") {
  if (is.null(times) || length(times) == 0) return(numeric(0))
  t <- vm_to_model_time(times, info, what)
  if (anyNA(t) || any(!is.finite(t))) vm_stop(what, " must be finite times without NA")
  sort(unique(t))
}

vm_bounds <- function(st, lower, upper) {
  lo <- st$lower
  up <- stats::setNames(rep(Inf, st$n_par), st$par_names)
  set <- function(target, given, what) {
    if (is.null(given)) return(target)
    if (!is.numeric(given) || is.null(names(given)) || anyNA(given)) {
      vm_stop(what, " must be a named numeric vector, e.g. c(\"theta[x1]\" = 0)")
    }
    bad <- setdiff(names(given), st$par_names)
    if (length(bad)) {
      vm_stop(what, " names ", vm_list(vm_quote(bad)), " that are not free parameters; ",
              "they are ", vm_list(st$par_names, 12))
    }
    target[names(given)] <- given
    target
  }
  lo <- set(lo, lower, "lower")
  up <- set(up, upper, "upper")
  if (any(lo >= up)) {
    vm_stop("lower bound not below upper bound for ", vm_list(vm_quote(st$par_names[lo >= up])))
  }
  list(lower = lo, upper = up)
}

# A positive parameter stays a tiny fraction of its starting value away from 0.
vm_positive_bounds <- function(st, bounds, init) {
  k <- st$positive & bounds$lower == 0
  if (any(init[k] <= 0)) {
    vm_stop("starting values of ", vm_list(vm_quote(st$par_names[k & init <= 0])),
            " must be positive")
  }
  bounds$lower[k] <- 1e-8 * init[k]
  bounds
}

# Automatic values are moved inside the bounds; values the user gives must lie inside them.
vm_user_init <- function(init, auto, st, bounds) {
  lo <- bounds$lower
  up <- bounds$upper
  inside <- function(x) {
    span <- ifelse(is.finite(up - lo), up - lo, pmax(abs(x), 1))
    pmin(pmax(x, lo + 1e-3 * span), up - 1e-3 * span)
  }
  auto <- ifelse(auto > lo & auto < up, auto, inside(auto))
  if (is.null(init)) return(stats::setNames(auto, st$par_names))
  if (!is.numeric(init) || anyNA(init) || any(!is.finite(init))) {
    vm_stop("init must be a vector of finite numbers")
  }
  if (is.null(names(init))) {
    init <- vm_match_par(init, st$par_names, "init")
  } else {
    bad <- setdiff(names(init), st$par_names)
    if (length(bad)) {
      vm_stop("init names ", vm_list(vm_quote(bad)), " that are not free parameters; they are ",
              vm_list(st$par_names, 12))
    }
    auto[names(init)] <- init
    init <- stats::setNames(auto, st$par_names)
  }
  out <- init < lo | init > up
  if (any(out)) {
    vm_stop("starting values outside their bounds: ", vm_list(vm_quote(st$par_names[out])),
            "; give values within lower and upper")
  }
  init
}

vm_check_init <- function(handle, init, st) {
  f <- vm_call("quorlet__fun", handle, unname(init))
  if (is.finite(f)) return(invisible(f))
  nat <- vm_natural(st, init)
  why <- if (!nat$valid) {
    paste0("the drift has eigenvalues ", vm_list(format(signif(eigen(nat$drift,
                                                                      only.values = TRUE)$values, 4))),
           ", but mean reversion needs non-negative real parts")
  } else if (abs(det(nat$drift)) == 0) {
    "the drift is singular"
  } else {
    "the likelihood cannot be evaluated there"
  }
  vm_stop("the starting values are rejected by the parameter space: ", why,
          "; give other values with init = c(...)")
}

vm_optimise <- function(handle, init, bounds, algorithm, control, parallel) {
  counts <- c(objective = 0, gradient = 0)
  n_par <- length(init)
  if (n_par == 0) {
    f <- vm_call("quorlet__fun", handle, numeric(0))
    return(list(par = numeric(0), objective = f, counts = counts + c(1, 0),
                convergence = list(status = 0L, message = "no free parameters", iterations = 0L,
                                   algorithm = "none", converged = TRUE)))
  }
  grad_name <- if (parallel) "quorlet__parallelgrad" else "quorlet__grad"
  best <- list(f = Inf, x = init)
  eval_f <- function(x) {
    counts[["objective"]] <<- counts[["objective"]] + 1
    f <- vm_call("quorlet__fun", handle, x)
    if (is.finite(f) && f < best$f) best <<- list(f = f, x = x)
    # A rejected vector is worse than anything seen, but finite so line searches can back off.
    if (!is.finite(f)) f <- vm_penalty(best$f)
    f
  }
  eval_g <- function(x) {
    counts[["gradient"]] <<- counts[["gradient"]] + 1
    g <- as.vector(vm_call(grad_name, handle, x))
    g[!is.finite(g)] <- 0
    g
  }
  uses_grad <- grepl("^NLOPT_[GL]D_", algorithm)
  opts <- list(algorithm = algorithm, maxeval = control$maxeval, xtol_rel = control$xtol_rel,
               ftol_rel = control$ftol_rel, print_level = 0, check_derivatives = FALSE)
  run <- function(x0) {
    res <- tryCatch(
      nloptr::nloptr(x0 = unname(x0), eval_f = eval_f,
                     eval_grad_f = if (uses_grad) eval_g else NULL,
                     lb = unname(bounds$lower), ub = unname(bounds$upper), opts = opts),
      error = function(e) vm_stop("the optimiser failed: ", conditionMessage(e)))
    res
  }
  res <- run(init)
  # A line search that stopped on a rejected vector or on round-off gets one more start from
  # the best point seen.
  if (res$status < 0 && is.finite(best$f)) res <- run(best$x)
  par <- if (is.finite(best$f) && (best$f <= res$objective || !is.finite(res$objective))) best$x
  else res$solution
  objective <- vm_call("quorlet__fun", handle, par)
  status <- as.integer(res$status)
  converged <- status > 0 && status != 5L && status != 6L
  if (status == -4L && is.finite(objective)) {
    # Round-off limited line searches are common at the optimum: accept a stationary point
    # (gradient projected on the bounds).
    g <- as.vector(vm_call(grad_name, handle, par))
    g[(par <= bounds$lower & g > 0) | (par >= bounds$upper & g < 0)] <- 0
    converged <- all(is.finite(g)) && max(abs(g)) < 1e-3
  }
  invisible(vm_call("quorlet__endopt", if (converged) max(status, 1L) else min(status, 0L)))
  list(par = par, objective = objective, counts = counts,
       convergence = list(status = status, message = res$message,
                          iterations = as.integer(res$iterations), algorithm = algorithm,
                          converged = converged))
}

vm_penalty <- function(best) {
  if (is.finite(best)) best + 1e6 * (1 + abs(best)) else .Machine$double.xmax / 4
}

vm_add_vcov <- function(fit, hessian) {
  n <- length(fit$par)
  nm <- names(fit$par)
  fit$hessian <- NULL
  fit$vcov <- matrix(NA_real_, n, n, dimnames = list(nm, nm))
  fit$hessian_pd <- NA
  if (hessian && n > 0) {
    H <- vm_call("quorlet__hess", fit$handle, unname(fit$par))
    H <- (H + t(H)) / 2
    dimnames(H) <- list(nm, nm)
    fit$hessian <- H
    # Judged on the scale-free (correlation-scaled) matrix: one that is singular to rounding is
    # not positive definite, whatever a Cholesky factorisation makes of its last pivot.
    d <- diag(H)
    pd <- all(is.finite(H)) && all(d > 0) &&
      min(eigen(H / sqrt(outer(d, d)), symmetric = TRUE, only.values = TRUE)$values) > 1e-10
    R <- if (pd) tryCatch(chol(H), error = function(e) NULL) else NULL
    fit$hessian_pd <- !is.null(R)
    if (fit$hessian_pd) {
      V <- chol2inv(R)
      dimnames(V) <- list(nm, nm)
      fit$vcov <- V
    } else {
      vm_warn("the Hessian of minus the log-likelihood is not positive definite at the ",
              "estimate, so standard errors are not available (NA); the model may have more ",
              "parameters than the data identify, or the optimiser may not have converged")
    }
  }
  fit$se <- stats::setNames(sqrt(pmax(diag(fit$vcov), 0)), nm)
  if (n == 0) fit$se <- stats::setNames(numeric(0), character(0))
  fit
}
