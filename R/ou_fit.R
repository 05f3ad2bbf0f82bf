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
