#' Fit an Ornstein-Uhlenbeck state-space model by maximum likelihood
#'
#' Maximises the exact log-likelihood of the model for a long data frame with one
#' row per observation. The optimiser (L-BFGS of \pkg{nloptr} by default) is driven
#' by the exact gradient of the likelihood, which one native pass returns with the
#' log-likelihood; standard errors come from the Hessian at the estimate.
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
#' Times may be numeric, `Date`, `POSIXct` or `difftime`. Dates and date-times
#' are counted from 1970-01-01 in the unit `time_unit` (days by default),
#' durations from zero in their own units (or `time_unit`), and every rate of
#' the model (drift, diffusion) is per that unit. Rows with a missing value in
#' any column in use are dropped with a message saying how many.
#'
#' When the data have a column named `series`, `group` or `variance` that
#' `columns` does not map, the fit takes it for that role and says so in a
#' message. Empty data, times that are all `NA`, a single observation and a
#' component whose values are all equal are errors.
#'
#' @section Exact observations:
#' Without measurement error an observation is exact: it is the state component
#' (or its average over the interval) itself. A second exact observation of the
#' same component of a series, in the same group, at the same time (or over the
#' same interval) adds nothing when its value is the same and cannot hold when it
#' differs. The fit merges equal repeats into the first, with one message naming
#' the rows (they keep `NA` residuals), and refuses differing ones with an error
#' naming them, unless the model gives them measurement error (`error = "add"` in
#' [ou_model()], or a variance covariate).
#'
#' The reason is the filter's rule for an observation whose predicted variance is
#' zero: it is scored as a penalty of minus half its squared innovation, not as a
#' density, and nothing is conditioned on it. Such a term depends on the units of
#' the values and is no likelihood, so the fit removes these cases before it
#' starts. With `start = "free"`, an exact observation at a series' first time is
#' the start itself: that start component is fixed at the observed value (a
#' message says so and `fit$known_start` holds it), and the observation carries
#' no density. A fixed start must agree with such observations. With `loadings`
#' the same holds for a variable that is one component times a fixed loading,
#' with a fixed offset and no covariate effects (the start component is the
#' value over the loading, less the offset); an exact first observation of any
#' other loaded variable (a sum of components, say) is an error. Exact
#' observations of loaded variables at one instant or over one interval must be
#' solvable together: a state (and free offsets and effects) must give them all,
#' else the rows are named in an error.
#'
#' @section Units, starting values and checks:
#' The fit runs on an internal scale where the times have unit median spacing
#' and the values of each component unit spread (one spread for all components
#' when offsets, covariates or shared parameters tie components together); a
#' random walk (a component whose drift column is fixed at zero) takes the
#' spread of its increments over the median spacing instead, and a component
#' that no observation sees but that moves an observed one at a fixed rate (a
#' trend's slope) the scale that makes that rate one per median spacing. It
#' maps the estimate, its covariance and the log-likelihood back exactly: the
#' drift scales with the unit of time, the diffusion factor with the unit of the
#' values over the square root of the unit of time, means and offsets with the
#' values, `var_add` with their square; the log-likelihood of values in other
#' units differs by the Jacobian, minus the number of observations with a density
#' (all but exact observations of a known start and, with a diffuse start, the
#' diffuse observations) times the log of the factor. So the answer does not depend on the units of the data.
#' Nor does it depend on where the covariates' zero lies: on the internal scale
#' each covariate column is centred within each component (theta, and the
#' start, take the centre times the effects) and the columns are whitened (the
#' effects become combinations with unit spread), so that a date, or any
#' covariate far from 0, leaves theta and the effects as well determined as a
#' covariate counted from its mean; the estimates and their covariance are
#' mapped back exactly. A component is centred where its theta (and start) are
#' free, without bounds and its own, a column where its effect is free, without
#' bounds and not shared with others (shared effects are centred and scaled,
#' not whitened); fixed effects and models with `loadings` keep their columns.
#' The centring applies where some such column's mean, within a component, is
#' over 3 times its spread (a date, a shifted time, the log of a large count);
#' elsewhere the fit runs in the data's own coordinates.
#'
#' The automatic starting values are moment estimates per component: the mean,
#' the variance about the group offsets, and a decay rate and a share of
#' measurement error from the correlations of neighbouring observations at their
#' spacings; a full drift starts diagonal. A walk starts from its increments at
#' lags 1 and 2 (their mean squares split into the walk's diffusion and the
#' noise), a trend's slope from the level's mean change per unit of time, and
#' loadings from a factor analysis of the observed variables (the leading
#' eigenvectors of their covariance, turned to meet the fixed loadings).
#'
#' When the optimiser stops, the fit checks that the projected gradient vanishes
#' (relative to the size of the objective), and, with one Hessian at the best
#' point, that a Newton step would gain nothing (a few Newton steps polish the
#' point otherwise) and that the Hessian of the parameters not on a bound is
#' positive definite. While the best result fails a check, a second method
#' (SLSQP, or PORT's `nlminb` after SLSQP) continues from the best
#' point, with parameters stuck on a bound moved back to their starting values
#' (and parameters that still run to a bound moved onto it), then runs start
#' from other starting values, each moved off the points already tried in the
#' directions the first run left unchanged, and last from three points spread
#' around the best so far; none of these may cost more evaluations than the
#' first run. With `starts = k`, `k - 1` further runs
#' start from points spread around the automatic starting values (and `init`),
#' the best result is kept, and a message says when they ended at distinct
#' maxima. Every attempt is recorded in `fit$attempts`; a warning (and a line
#' in [print()] and [summary()], which then shows no significance stars) says
#' which check the best result still fails.
#'
#' Weak data fail the checks too: fewer observations (with a density, see Exact
#' observations) than free parameters, or a Hessian that is singular at the
#' estimate, leave directions the data do not identify; `fit$checks$identified`
#' is then `FALSE` and the warning says why.
#'
#' The additive and multiplicative error variances are kept at least
#' \eqn{10^{-6}}{1e-6} times the spread of the data's values (squared) unless `lower`
#' says otherwise: two exact observations of one component at one time that
#' disagree make zero measurement error a degenerate point to which the filter
#' gives a finite likelihood, so an optimiser could end there; any positive
#' variance makes such data unlikely, as they are. A variance on this bound is a
#' variance the data do not distinguish from zero.
#'
#' A parameter on its bound whose gradient points out of the feasible region
#' (the Karush-Kuhn-Tucker condition: the likelihood falls into the interior)
#' is an estimate at that bound, such as a variance estimated at 0: it passes
#' the checks, and [print()] says "<parameter> is estimated at its bound <b>"
#' (`fit$checks$on_bound` holds the bounds by name). Where that gradient is
#' zero to the checks' tolerance (a diffusion's factor near 0, on which the
#' likelihood depends through its square), the curvature decides: the bound
#' passes only when the likelihood, with the other parameters re-optimised,
#' does not rise as the parameter moves off it (`fit$checks$bounds`; otherwise
#' the fit tries again and names the parameters). A component's own decay rate
#' (a free diagonal drift entry without free couplings) is bounded above at 30
#' over the shortest spacing of distinct times, where the component is white
#' noise at every spacing; a fit that ends there estimates that limit. A
#' diffusion or decay rate
#' estimated on its automatic floor gets one more run of the second method from
#' off the floor, kept when it passes the checks higher up. Standard errors come from
#' the inverse Hessian of the parameters not on a bound; parameters on a bound
#' (`fit$at_bound`) have none. When that Hessian is
#' singular, no standard errors are given and the warning names the parameters
#' with the largest weights in the direction the data do not determine
#' (`fit$null_direction`).
#'
#' @section Verbosity:
#' `verbose` is the native library's level: -1 is silent, 0 prints a mark per
#' gradient evaluation and `+` (or `-`) when the optimiser stops, 1 prints `:`
#' marks, 2 and above print lines such as `found minimum` and
#' `Computing Hessian`, higher levels print parameter records.
#'
#' @section Threads and clusters:
#' The likelihood is a sum over independent series, so every pass splits the
#' series over threads (`threads`), each block of series with its own filter;
#' the series are combined in their order, so every value is the same for any
#' number of threads. Beyond one process, `cluster` takes a cluster of R's
#' \pkg{parallel} package (`parallel::makeCluster()`, also with workers on other
#' hosts over ssh). The series are split into one share per worker, balanced by
#' the number of observations; each worker loads \pkg{velmora} and builds the
#' model of its share once, and every objective, gradient and Hessian then
#' sends only the parameter vector and adds the workers' replies in worker
#' order. A worker that fails, dies or does not answer within
#' `control$worker_timeout` stops the fit with an error naming it; fit again
#' once the cluster is repaired. Workers on other hosts work alike
#' (`parallel::makePSOCKcluster(c("host1", "host2"))`, see the README). Histories, predictions and
#' simulations of the fit are computed in this process.
#'
#' A round trip to a local worker costs about a millisecond (more over a
#' network), and a fit makes some hundreds of them; a cluster pays when one
#' evaluation of a worker's share takes much longer than that, roughly from
#' 10^4 observations per worker upwards. Native progress output (`verbose`)
#' of the workers is not shown.
#'
#' @param model an [ou_model()].
#' @param data a data frame with one row per observation (see Data), or a time
#'   series (`ts`): one column is one component observed at the series' times,
#'   several columns are components named by the columns (or taken in order).
#' @param columns named character vector mapping roles to column names, e.g.
#'   `c(value = "y", time = "day")`; the roles are `series`, `component`,
#'   `time`, `start`, `end`, `value`, `group` and `variance`. `NA` switches an
#'   optional role off.
#' @param time_unit unit of `Date`, `POSIXct` and `difftime` times: `"secs"`,
#'   `"mins"`, `"hours"`, `"days"`, `"weeks"` or `"years"` (365.25 days); by
#'   default days, or the units of `difftime` times. Numeric times are in the
#'   unit of the data, and giving `time_unit` with them is an error.
#' @param output_times times (of the same kind as the data's) at which the
#'   smoothed states are computed after the fit; see [predict.ou_fit()].
#' @param init starting values, named (all or some of the free parameters) or a
#'   full unnamed vector; the rest are chosen automatically. A positive
#'   parameter (diagonal drift or diffusion factor) started more than \eqn{10^6}{1e6}
#'   times away from the data's scale starts there, with a message; an automatic
#'   lower bound above a given starting value moves down to it.
#' @param lower,upper named bounds for parameters, replacing the defaults
#'   (diagonal of the diffusion factor and additive and multiplicative variance
#'   terms at least 0; a diagonal drift at least 0). Where the default is 0, a
#'   diagonal drift and a diagonal diffusion factor are kept at least
#'   \eqn{10^{-8}}{1e-8} times the data's scale (the rate of one over the median
#'   spacing of the times, and the spread of the values over it); a fit that ends
#'   on such a bound with the gradient pointing out of the range is an estimate
#'   there (see Units, starting values and checks). Bounds given here are never
#'   replaced.
#' @param algorithm the optimiser: `"NLOPT_LD_LBFGS"` (the default),
#'   `"NLOPT_LD_SLSQP"`, `"nlminb"` or another of [supported_algorithms()];
#'   gradient-based ones use the exact gradient.
#' @param verbose verbosity level of the native library (see Verbosity).
#' @param hessian compute the Hessian and standard errors. It comes from central
#'   differences of the exact gradient (2 gradient passes per parameter) unless
#'   the exact second-order pass, whose cost grows with the square of the number
#'   of parameters, is the cheaper one (a few parameters); with numerical
#'   derivatives (`control$deriv_step`) it is the numerical Hessian. The fit's
#'   element `hessian_method` says which (`"gradient differences"`,
#'   `"analytic"` or `"numerical differences"`).
#' @param control list of optimiser settings: `maxeval` (default 2000),
#'   `xtol_rel` (1e-10), `ftol_rel` (1e-12), `grain_size` (series per
#'   parallel task; by default chosen from the work, with passes too short to
#'   gain from threads run serially), `deriv_step` (0 for analytic derivatives,
#'   or a step from 1e-8 to 0.1 of the parameter scale, which selects
#'   Richardson-extrapolated numerical derivatives on the fit's internal scale).
#'   `worker_timeout` (with a `cluster`: the longest wait in seconds for a
#'   worker's reply; by default 10 minutes or 20 times the slowest reply so
#'   far, whichever is larger). `parallel` is deprecated and has no effect
#'   (every pass splits the series over the threads).
#' @param threads number of threads for the passes over the series (objective,
#'   gradient, Hessian, histories); `NULL` keeps the setting of
#'   [RcppParallel::setThreadOptions()] (all cores by default). The results do
#'   not depend on it. With a `cluster`, the threads of each worker.
#' @param cluster `NULL`, or a cluster of the \pkg{parallel} package (see
#'   Threads and clusters).
#' @param starts number of starting points: 1, or `k` (at most 1,000) for
#'   `k - 1` further runs from points spread around the starting values, one
#'   after another, each pass on the fit's threads or cluster.
#' @return An object of class `ou_fit` with methods for [print()],
#'   [summary()], [coef()], [vcov()], [logLik()], [nobs()], [confint()],
#'   [predict()], [simulate()] and [plot()]. Its elements include `par` (the
#'   estimate), `se`, `vcov`, `loglik`, `convergence`, `counts` (native passes:
#'   objectives, fused objective-and-gradient passes, second-order Hessians),
#'   `checks` (the convergence checks of the result, with `identified`: enough
#'   observations and a nonsingular Hessian),
#'   `attempts` (one row per optimisation: start, algorithm, status,
#'   log-likelihood, scaled gradient, Hessian definiteness, whether it passed
#'   the checks, evaluations; the attribute `starts` holds where each began),
#'   `at_bound`, `known_start` (start components taken
#'   from exact first observations), `merged` (exact repeats merged),
#'   `scaling` (the internal scale) and
#'   `model` (the model completed by the data).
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
                   verbose = -1, hessian = TRUE, control = list(), threads = NULL,
                   cluster = NULL, starts = 1) {
  call <- match.call()
  if (!inherits(model, "ou_model")) vm_stop("model must be an ou_model (see ?ou_model)")
  if (!is.numeric(verbose) || length(verbose) != 1 || is.na(verbose) ||
      verbose != round(verbose) || verbose < -1 || verbose > 10) {
    vm_stop("verbose must be a whole number from -1 (silent) to 10")
  }
  algorithm <- vm_check_algorithm(algorithm)
  vm_time_unit(time_unit)
  if (!is.logical(hessian) || length(hessian) != 1 || is.na(hessian)) {
    vm_stop("hessian must be TRUE or FALSE")
  }
  control <- vm_fit_control(control)
  if (!vm_is_count(starts, 1)) vm_stop("starts must be a positive whole number")
  if (starts > vm_max_starts) {
    vm_stop("starts is ", format(starts, big.mark = ",", scientific = FALSE), "; at most ",
            format(vm_max_starts, big.mark = ","), " starting points are run (each one a full ",
            "optimisation)")
  }
  threads <- vm_check_threads(threads)
  if (!is.null(threads)) {
    old_threads <- vm_set_threads(threads)
    on.exit(vm_set_threads(old_threads), add = TRUE)
  }
  prep <- vm_prepare(model, data, columns, time_unit, fitting = TRUE,
                     unit_given = !missing(time_unit))
  vm_collect(prep)
  model <- prep$model
  st <- model$structure
  out_t <- vm_output_times(output_times, prep$time_info)

  # Everything from here to the estimate runs on the internal scale (see vm_scaling).
  bounds <- vm_bounds(st, lower, upper)
  sc <- vm_scaling(prep)
  # The centring maps the parameters of one model; by groups, the scale stays element-wise.
  if (is.null(model$by)) sc <- vm_centre_covariates(sc, prep, bounds)
  vm_warn_free_start(prep)
  vm_collect(prep)
  iprep <- vm_scale_prep(prep, sc)
  by <- if (!is.null(model$by)) vm_by_setup(prep, data, model$by)
  if (!is.null(by)) {
    if (!is.null(cluster)) vm_stop("a cluster is not supported with parameters by group (by =)")
    st <- by$structure
    sc <- vm_by_scaling(sc, by)
    bounds <- vm_bounds(st, lower, upper)
  }
  ibounds <- lapply(bounds, vm_bounds_to_internal, sc = sc)
  auto <- vm_init(iprep)
  if (!is.null(by)) auto <- vm_by_init(auto, iprep, by)
  vm_collect(prep)
  start <- if (is.null(init)) "data" else "given"
  given <- if (is.null(init)) character(0) else names(init) %||% st$par_names
  init <- vm_user_init(init, auto, st, ibounds, sc)
  vm_far_init(init, st, sc, given)
  ibounds <- vm_positive_bounds(st, ibounds, init, names(lower), given)
  ibounds <- vm_rate_bounds(st, ibounds, init, iprep, names(upper))
  init <- pmin(pmax(init, ibounds$lower), ibounds$upper)
  # 0: the passes choose their blocks of series, and stay serial when threads would not pay
  grain <- control$grain_size %||% 0L
  # The optimiser works through a handle on the internal scale. The handle on the scale of the
  # data, for the fit's methods, is built by the first method that needs it (vm_handle), so a
  # fit builds one model. A cluster fit keeps no handle: its methods build one when they need it.
  if (is.null(by)) {
    args <- vm_fit_prepared(prep, level = verbose, grain_size = grain)
    iargs <- vm_native_args(iprep, level = verbose, deriv_step = control$deriv_step,
                            grain_size = grain)
  }
  if (!is.null(by)) {
    handle <- NULL
    levels_series <- vm_by_series(by, st$series)
    preps <- lapply(levels_series, vm_by_subset, prep = prep)
    args <- lapply(preps, vm_fit_prepared, level = verbose, grain_size = grain)
    backend <- vm_by_backend(lapply(levels_series, function(s) {
      vm_new_handle(vm_native_args(vm_by_subset(iprep, s), level = verbose,
                                   deriv_step = control$deriv_step, grain_size = grain))
    }), by$index)
  } else if (is.null(cluster)) {
    handle <- vm_handle_cache()
    backend <- vm_new_handle(iargs)
  } else {
    handle <- NULL
    backend <- vm_cluster_start(cluster, iargs, threads, control$worker_timeout)
    on.exit(vm_cluster_stop(backend), add = TRUE)
  }
  ev <- vm_evaluator(backend, numeric_derivs = control$deriv_step > 0)

  vm_check_init(ev, init, st, sc)
  restarts <- if (is.null(by)) function() vm_restart_inits(iprep, init, ibounds) else
    function() vm_by_restarts(iprep, init, ibounds, by)
  ridge <- function(x) vm_white_noise_start(st, x, ibounds)
  if (!is.null(by)) {
    stage <- vm_by_level_starts(by, backend, iprep, init, ibounds, algorithm, control, hessian)
    init <- stage$init
  }
  opt <- vm_optimise(ev, init, ibounds, algorithm, control, restarts, check_hessian = hessian,
                     ridge = ridge, data_start = if (start == "given") auto,
                     start = start, starts = vm_spread_starts(init, auto, ibounds, starts,
                                              given = start == "given"),
                     mark = verbose >= 0,
                     floors = st$positive & !(st$par_names %in% names(lower)))
  if (!is.null(by)) opt$counts <- opt$counts + stage$counts
  par <- stats::setNames(vm_from_internal(opt$par, sc), st$par_names)

  fit <- list(
    call = call, model = model, par = par, init = vm_from_internal(init, sc),
    lower = vm_bounds_from_internal(ibounds$lower, sc),
    upper = vm_bounds_from_internal(ibounds$upper, sc),
    loglik = -opt$objective - sc$log_jacobian, nobs = length(prep$value), df = st$n_par,
    convergence = opt$convergence, counts = opt$counts,
    attempts = vm_attempts_frame(opt$attempts, sc), checks = opt$checks,
    obs = prep$obs, time_info = prep$time_info, var_center = prep$var_center,
    dropped = prep$dropped, merged = prep$merged, n_rows = prep$n_rows, n_events = prep$n_events,
    known_start = prep$known_start, prepared = args, handle = handle, output_times = out_t,
    scaling = sc[intersect(c("c", "t0", "mu", "s", "a", "b", "C", "log_jacobian"), names(sc))]
  )
  names(fit$init) <- names(fit$lower) <- names(fit$upper) <- st$par_names
  if (starts > 1) vm_report_maxima(fit$attempts)
  fit$at_bound <- st$par_names[opt$at_bound]
  fit$checks$on_bound <- vm_bound_estimates(fit, opt$at_bound)
  fit <- vm_add_vcov(fit, if (hessian) opt$hessian, opt$at_bound, sc)
  fit$hessian_method <- if (hessian) ev$hessian_method(st$n_par) else NA_character_
  fit$checks <- vm_check_identified(fit$checks, sum(prep$density), st$n_par, fit$hessian_pd)
  if (!fit$checks$passed) vm_warn_checks(fit)
  # The mapping travels with the fit, so that newdata is read alike wherever the fit goes.
  fit$columns <- columns
  class(fit) <- "ou_fit"
  if (!is.null(by)) fit <- vm_by_finish(fit, by, preps, args)
  if (length(out_t)) fit$history <- vm_history(fit, out_t)
  fit
}

# Each start is a whole optimisation; more than this is a slip, not a search.
vm_max_starts <- 1000

# The peak memory of a large fit is its data plus the garbage of the steps over all observations
# (preparation, scaling, starting values): collected before the next one allocates beside it.
vm_collect <- function(prep) if (length(prep$value) >= 1e5) invisible(gc(FALSE))

vm_fit_control <- function(control) {
  if (!is.list(control)) vm_stop("control must be a list")
  known <- c("maxeval", "xtol_rel", "ftol_rel", "parallel", "grain_size", "deriv_step",
             "worker_timeout")
  bad <- setdiff(names(control), known)
  if (length(bad)) {
    vm_stop("unknown control setting ", vm_list(vm_quote(bad)), "; the settings are ",
            vm_list(known))
  }
  out <- list(maxeval = 2000, xtol_rel = 1e-10, ftol_rel = 1e-12, grain_size = NULL,
              deriv_step = 0)
  if ("parallel" %in% names(control)) {
    vm_warn("control$parallel is deprecated and has no effect: every pass splits the series ",
            "over the threads (see threads and control$grain_size)")
    control$parallel <- NULL
  }
  out[names(control)] <- control
  if (!vm_is_count(out$maxeval, 1)) vm_stop("control$maxeval must be a positive whole number")
  for (tol in c("xtol_rel", "ftol_rel")) {
    x <- out[[tol]]
    if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x < 0 || x >= 1) {
      vm_stop("control$", tol, " must be one number from 0 to below 1 (a relative tolerance)")
    }
  }
  if (!is.null(out$grain_size) && !vm_is_count(out$grain_size, 1)) {
    vm_stop("control$grain_size must be a positive whole number")
  }
  wt <- out$worker_timeout
  if (!is.null(wt) && (!is.numeric(wt) || length(wt) != 1 || !is.finite(wt) || wt <= 0)) {
    vm_stop("control$worker_timeout must be one positive number of seconds (the longest wait ",
            "for a cluster worker's reply)")
  }
  # Richardson extrapolation needs a step well above round-off and well below the scale on
  # which the likelihood bends; parameters are of order 1 on the internal scale of the fit.
  step <- out$deriv_step
  if (!is.numeric(step) || length(step) != 1 || !is.finite(step) ||
      !(step == 0 || (step >= 1e-8 && step <= 1e-1))) {
    vm_stop("control$deriv_step must be 0 (analytic derivatives) or a step from 1e-8 to 0.1 ",
            "of the parameter scale, where Richardson-extrapolated differences are accurate ",
            "(the fit's parameters are of order 1 on its internal scale)")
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
    vm_check_empty(st$elements, names(given), what)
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

# Positive parameters a user starts far from the data's scale (on the internal scale, where that
# scale is 1) may make the optimiser crawl: a message says so, and the fit starts there.
vm_far_init <- function(init, st, sc, given, far = 1e6) {
  k <- st$positive & (init > far | init < 1 / far) & st$par_names %in% given
  if (any(k)) {
    message("velmora: starting value", if (sum(k) > 1) "s", " of ",
            vm_list(vm_quote(st$par_names[k])), " (",
            vm_list(format(signif(vm_from_internal(init, sc)[k], 3))), ") ",
            if (sum(k) > 1) "are" else "is", " far from the scale of the data; the fit starts ",
            "there, but may need many steps")
  }
  invisible(init)
}

# Parameters on a bound where the gradient points out of the feasible region (the checks'
# projected gradient, the Karush-Kuhn-Tucker condition) are estimates at that bound: their
# bounds by name, on the scale of the data.
vm_bound_estimates <- function(fit, at_bound) {
  b <- ifelse(abs(fit$par - fit$lower) <= abs(fit$par - fit$upper), fit$lower, fit$upper)
  stats::setNames(b[at_bound], names(fit$par)[at_bound])
}

# "<par> is estimated at its bound <b>", one line per parameter.
vm_bound_lines <- function(fit) {
  b <- fit$checks$on_bound
  if (!length(b)) return(character(0))
  paste0(names(b), " is estimated at its bound ", format(signif(b, 3)), " (no standard error)")
}

# On the internal scale, where the data's time and value scales are 1. A positive parameter whose
# bound is 0 stays 1e-8 of that scale away from it. Variance terms stay at least 1e-6 of the
# spread of the data: a zero measurement-error variance makes two exact observations of one
# component at one time that disagree a degenerate point that the filter scores as finite, so
# the likelihood would reward running to 0; any positive variance scores the contradiction as
# it deserves. Neither bound replaces a bound the user gives, and neither excludes a starting
# value the user gives: the bound then lies at that value.
vm_positive_bounds <- function(st, bounds, init, user_lower = NULL, given = character(0)) {
  mine <- !(st$par_names %in% user_lower)
  k <- st$positive & bounds$lower == 0 & mine
  if (any(init[k] <= 0)) {
    vm_stop("starting values of ", vm_list(vm_quote(st$par_names[k & init <= 0])),
            " must be positive")
  }
  user <- st$par_names %in% given
  floor_at <- function(b, v) ifelse(user[v], pmin(b, pmax(init[v], 0)), b)
  bounds$lower[k] <- floor_at(1e-8, k)
  member <- st$elements$member[match(seq_len(st$n_par), st$elements$param)]
  v <- member %in% c("var_add", "var_mult") & bounds$lower <= 1e-6 & mine
  bounds$lower[v] <- floor_at(1e-6, v)
  bounds
}

# A component's own decay rate (a free diagonal drift entry with no free coupling in its row or
# column) beyond 30 over the shortest spacing of distinct times leaves it uncorrelated between
# any two of them (below 1e-13): it is white noise there, and the likelihood is flat in the
# rate. A factor that the data see as white noise has its supremum at an infinite rate with the
# stationary variance fixed; the bound turns that into an estimate on the bound. A user's upper
# bound is not overridden, and a start beyond the bound leaves the rate unbounded.
vm_rate_bounds <- function(st, bounds, init, prep, user_upper = NULL) {
  k <- vm_own_rates(st) & !(st$par_names %in% user_upper)
  if (!any(k)) return(bounds)
  gaps <- unlist(lapply(split(c(prep$start, prep$end), c(prep$series, prep$series)),
                        function(t) diff(sort(unique(t)))))
  gaps <- gaps[gaps > 0]
  if (!length(gaps)) return(bounds)
  cap <- 30 / min(gaps)
  # a start beyond it (a user's) keeps the rate unbounded: the plateau there is no estimate
  k <- k & init <= cap
  bounds$upper[k] <- pmin(bounds$upper[k], cap)
  bounds
}

# The parameters that are a component's own decay rate and nothing else (see vm_rate_bounds).
vm_own_rates <- function(st) {
  out <- stats::setNames(rep(FALSE, st$n_par), st$par_names)
  A0 <- vm_fixed_drift(st)
  if (is.null(A0)) return(out)
  el <- st$elements
  p <- matrix(el$param[el$member == "drift"], st$d)
  for (j in seq_len(st$d)) {
    i <- p[j, j]
    coupled <- is.na(A0[j, -j]) | A0[j, -j] != 0 | is.na(A0[-j, j]) | A0[-j, j] != 0
    if (is.na(i) || any(coupled) || sum(el$param == i, na.rm = TRUE) != 1) next
    out[i] <- TRUE
  }
  out
}

# A start along the white-noise ridge of a failed fit: the components whose own rate is fast
# (above 10 per typical spacing, the internal unit) move to their bound on the rate, and their
# noise (a diagonal diffusion factor) grows with the root of the rate, so that the stationary
# variance stays.
# NULL when no such component exists (or the diffusion is not diagonal).
vm_white_noise_start <- function(st, x, bounds) {
  rates <- which(vm_own_rates(st) & is.finite(bounds$upper) & x > 10 & x < bounds$upper)
  if (!length(rates)) return(NULL)
  el <- st$elements
  p <- matrix(el$param[el$member == "drift"], st$d)
  rows_L <- unlist(lapply(seq_len(st$d), function(r) rep(r, r)))
  cols_L <- unlist(lapply(seq_len(st$d), function(r) seq_len(r)))
  sig <- el$param[el$member == "sigma"]
  for (i in rates) {
    k <- which(diag(p) == i)
    s_kk <- sig[rows_L == k & cols_L == k]
    off <- sig[rows_L == k & cols_L != k]
    if (is.na(s_kk) || any(!is.na(off)) || sum(el$param == s_kk, na.rm = TRUE) != 1) next
    f <- bounds$upper[i] / x[i]
    x[i] <- bounds$upper[i]
    x[s_kk] <- min(x[s_kk] * sqrt(f), bounds$upper[s_kk])
  }
  x
}

# Automatic values are moved inside the bounds; values the user gives (on the scale of the data)
# must lie inside them. The result is on the internal scale.
vm_user_init <- function(init, auto, st, bounds, sc) {
  lo <- bounds$lower
  up <- bounds$upper
  inside <- function(x) {
    span <- ifelse(is.finite(up - lo), up - lo, pmax(abs(x), 1))
    pmin(pmax(x, lo + 1e-3 * span), up - 1e-3 * span)
  }
  auto <- ifelse(auto > lo & auto < up, auto, inside(auto))
  auto <- stats::setNames(auto, st$par_names)
  if (is.null(init)) return(auto)
  if (!is.numeric(init) || anyNA(init) || any(!is.finite(init))) {
    vm_stop("init must be a vector of finite numbers")
  }
  if (is.null(names(init))) {
    init <- vm_to_internal(vm_match_par(init, st$par_names, "init"), sc)
  } else {
    vm_check_empty(st$elements, names(init), "init")
    bad <- setdiff(names(init), st$par_names)
    if (length(bad)) {
      vm_stop("init names ", vm_list(vm_quote(bad)), " that are not free parameters; they are ",
              vm_list(st$par_names, 12))
    }
    k <- match(names(init), st$par_names)
    init <- vm_set_internal(auto, k, init, sc)
  }
  out <- init < lo | init > up
  if (any(out)) {
    vm_stop("starting values outside their bounds: ", vm_list(vm_quote(st$par_names[out])),
            "; give values within lower and upper")
  }
  stats::setNames(init, st$par_names)
}

vm_check_init <- function(ev, init, st, sc) {
  # the fused pass: the optimiser's first point is this one
  f <- ev$fungrad(init)$objective
  if (is.finite(f)) return(invisible(f))
  x <- vm_from_internal(init, sc)
  # with parameters by group, the first level's (the message names the kind of failure)
  if (!is.null(st$by)) x <- x[st$by$index[1, ]]
  nat <- vm_natural(st$by$base %||% st, x)
  why <- if (!nat$valid) {
    paste0("the drift has eigenvalues ", vm_list(format(signif(eigen(nat$drift,
                                                                      only.values = TRUE)$values, 4))),
           ", but mean reversion needs non-negative real parts")
  } else if (abs(det(nat$drift)) == 0 && !st$has_start) {
    "the drift is singular, and a stationary start needs eigenvalues with positive real parts"
  } else if (!is.null(st$start_kind)) {
    paste0("the likelihood cannot be evaluated there (or the observations of a series do not ",
           "identify its diffuse start: each diffuse component needs observations that ",
           "pin it down)")
  } else {
    "the likelihood cannot be evaluated there"
  }
  vm_stop("the starting values are rejected by the parameter space: ", why,
          "; give other values with init = c(...)")
}

# Standard errors from the Hessian (given on the internal scale, mapped back): of the interior
# block when parameters sit on a bound, none when that block is singular, with the direction
# named.
vm_add_vcov <- function(fit, H, at_bound, sc) {
  n <- length(fit$par)
  nm <- names(fit$par)
  fit$hessian <- NULL
  fit$vcov <- matrix(NA_real_, n, n, dimnames = list(nm, nm))
  fit$hessian_pd <- NA
  if (!is.null(H) && n > 0) {
    a <- sc$a
    fit$hessian <- if (is.null(sc$C)) H * outer(a, a) else vm_data_hessian(H, sc)
    dimnames(fit$hessian) <- list(nm, nm)
    int <- !at_bound
    Hi <- H[int, int, drop = FALSE]
    e <- if (all(is.finite(Hi))) eigen(Hi, symmetric = TRUE) else NULL
    xi <- (a * fit$par + sc$b)[int]
    pd <- !is.null(e) && vm_definite(Hi, xi, e$values)
    fit$hessian_pd <- pd
    if (pd) {
      if (length(e$values) && min(e$values) <= 1e-10 * max(abs(e$values))) {
        # definite only relative to the parameters' sizes: inverted in those units
        D <- pmax(1, abs(xi))
        e <- eigen(Hi * outer(D, D), symmetric = TRUE)
        e$vectors <- e$vectors * D
      }
      Vi <- e$vectors %*% (t(e$vectors) / e$values)
      fit$vcov[int, int] <- if (is.null(sc$C)) Vi / outer(a[int], a[int]) else
        vm_data_vcov(Vi, sc, int)
    } else {
      if (!is.null(e) && !is.null(sc$C)) e <- vm_uncentred_direction(e, sc, int)
      fit$null_direction <- if (!is.null(e)) vm_null_direction(e, nm[int])
      vm_warn("the Hessian of minus the log-likelihood is not positive definite at the ",
              "estimate",
              if (length(fit$null_direction)) paste0(" (singular in the direction of ",
                                                     vm_list(names(fit$null_direction)), ")"),
              ", so standard errors are not available (NA); the model may have more ",
              "parameters than the data identify, or the optimiser may not have converged")
    }
  }
  fit$se <- stats::setNames(sqrt(pmax(diag(fit$vcov), 0)), nm)
  if (n == 0) fit$se <- stats::setNames(numeric(0), character(0))
  fit
}

# The parameters with the largest weights in the eigenvector of the smallest eigenvalue.
vm_null_direction <- function(e, nm) {
  v <- e$vectors[, length(e$values)]
  v <- v * sign(v[which.max(abs(v))])
  keep <- order(-abs(v))[seq_len(min(4, length(v)))]
  keep <- keep[abs(v[keep]) >= 0.25 * max(abs(v))]
  stats::setNames(round(v[keep], 3), nm[keep])
}

vm_warn_checks <- function(fit) {
  what <- vm_failed_checks(fit)
  if (!length(what)) return(invisible())
  vm_warn("the fit failed its convergence checks after ", nrow(fit$attempts), " attempt",
          if (nrow(fit$attempts) > 1) "s", ": ", paste(what, collapse = "; "),
          "; the estimate may not be the maximum (see fit$attempts); try other starting values ",
          "(init), another algorithm or a larger control$maxeval")
}

# Observations with a density bound what the data can identify; a singular Hessian shows a
# direction they leave open.
vm_check_identified <- function(checks, n_obs, n_par, hessian_pd) {
  checks$n_obs <- n_obs
  checks$identified <- n_obs >= n_par && !isFALSE(hessian_pd)
  if (!checks$identified) checks$passed <- FALSE
  checks
}

# The checks the result fails, in words.
vm_failed_checks <- function(fit) {
  ch <- fit$checks
  c(
    if (!ch$finite) "the log-likelihood is not finite",
    if (isFALSE(ch$gradient)) paste0("the gradient in the free directions is not zero (largest ",
                                     "component ", format(signif(ch$max_gradient, 3)),
                                     " relative to the objective)"),
    if (isFALSE(ch$newton)) paste0("a Newton step would still raise the log-likelihood by ",
                                   format(signif(ch$decrement, 3))),
    # a Hessian that is not positive definite had its warning with the standard errors
    if (isFALSE(ch$bounds)) {
      paste0("the log-likelihood rises as ", vm_list(vm_quote(names(fit$par)[ch$off_bound])),
             " move", if (length(ch$off_bound) == 1) "s", " off ",
             if (length(ch$off_bound) == 1) "its bound" else "their bounds")
    },
    if (isFALSE(ch$hessian) && !isFALSE(fit$hessian_pd)) {
      "the Hessian is not positive definite on the free parameters"
    },
    if (isFALSE(ch$identified) && ch$n_obs < length(fit$par)) {
      paste0("the data have ", ch$n_obs, " observation", if (ch$n_obs != 1) "s", " for ",
             length(fit$par), " free parameters, too few to identify them")
    }
  )
}
