#' Simulate data from an Ornstein-Uhlenbeck state-space model
#'
#' Draws one path per series and the requested observations from it: states at
#' instants, averages over intervals, with group offsets, covariate effects and
#' observation noise as the model describes them (the noise of an observation
#' without a variance covariate is its additive variance term). Each series is
#' drawn exactly on its own requested instants and interval starts and ends, so
#' the cost grows linearly with the number of requests.
#'
#' A model with a diffuse start is simulated from a point start: every component
#' at its mean `theta` (0 where the mean is no parameter, as for a random walk).
#'
#' @param model an [ou_model()].
#' @param par values of the free parameters, named as in the model (for example
#'   `coef(fit)`) or in their order.
#' @param times either a vector of instants (numeric, `Date` or `POSIXct`), at
#'   which every component of every series is observed, or a data frame of
#'   requested observations in the layout of [ou_fit()] (a `value` column is not
#'   needed and is replaced).
#' @param series series to simulate when `times` is a vector: their number or
#'   names (the model's series by default, else one series).
#' @param columns,time_unit as in [ou_fit()], for a data frame `times`.
#' @param seed an optional seed for [set.seed()].
#' @return A data frame in the layout of [ou_fit()]: `series`, `component`,
#'   `time` (or `start` and `end` when some observations are interval averages),
#'   `value`, and `group`, `variance` and covariate columns where the model uses
#'   them. Attribute `"states"` holds the simulated paths at each series' grid
#'   times (a data frame with `series`, `component`, `time`, `state`).
#' @examples
#' m <- ou_model(2, series = 1, groups = character(0))
#' par <- c(0.5, -0.2, 0, 0.8, 1, 0.3, 0.5, 10, 20)
#' names(par) <- m$structure$par_names
#' sim <- ou_simulate(m, par, times = seq(0, 20, by = 0.5), seed = 1)
#' head(sim)
#' @export
ou_simulate <- function(model, par, times, series = NULL, columns = NULL, time_unit = "days",
                        seed = NULL) {
  if (!inherits(model, "ou_model")) vm_stop("model must be an ou_model (see ?ou_model)")
  if (missing(times)) vm_stop("times are needed: a vector of instants or a data frame of observations")
  if (!is.data.frame(times)) {
    times <- vm_request_grid(model, times, series)
    columns <- NULL
  }
  prep <- vm_prepare(model, times, columns, time_unit, require_value = FALSE)
  if (!is.null(seed)) set.seed(seed)
  vm_simulate(prep, par)
}

# Every component of every series at every instant.
vm_request_grid <- function(model, times, series) {
  if (length(model$inputs)) {
    vm_stop("the model has inputs (", vm_list(names(model$inputs)), "); give times as a data ",
            "frame of observations with those columns (rows with an input and no value are ",
            "its events)")
  }
  if (length(vm_covariate_vars(model))) {
    vm_stop("the model has covariates (", vm_list(vm_covariate_vars(model)), "); give times as ",
            "a data frame of observations with those columns")
  }
  if (length(times) == 0) vm_stop("times must hold at least one time")
  series <- if (!is.null(series)) vm_level_names(series, "series") else model$series %||% "1"
  if (!is.null(model$series) && !all(series %in% model$series)) {
    vm_stop("series ", vm_list(vm_quote(setdiff(series, model$series))),
            " not among the model's series")
  }
  # time fastest, then component (observed variable), then series
  observed <- vm_observed_names(model)
  n_t <- length(times)
  n_c <- length(observed)
  out <- data.frame(series = rep(series, each = n_t * n_c),
                    component = rep(rep(observed, each = n_t), length(series)),
                    stringsAsFactors = FALSE)
  out$time <- rep(times, n_c * length(series))
  if (length(model$groups)) out$group <- model$groups[1]
  out
}

vm_simulate <- function(prep, par, start_at = NULL) {
  model <- prep$model
  st <- model$structure
  par <- vm_match_par(par, st$par_names, "par")
  nat <- vm_natural(st, par)
  if (!nat$valid) {
    vm_stop("par gives a drift with eigenvalues ",
            vm_list(format(signif(eigen(nat$drift, only.values = TRUE)$values, 4))),
            "; simulation needs mean reversion (non-negative real parts)")
  }
  grids <- vm_series_grids(prep, length(st$series))
  sp <- vm_specs(st)
  if (!is.null(st$start_kind)) sp$start <- vm_simulation_start_spec(sp, st$start_kind, start_at)
  exo <- if (st$has_exo) unname(prep$exo) else NULL
  settings <- as.numeric(vm_settings(st, length(st$series)))
  # the sampler takes the loadings specification after the settings, and the random-level
  # specification after that (behind an empty loadings specification when there are none)
  if (!is.null(sp$loadings) || !is.null(sp$levels)) {
    settings <- c(settings, NROW(sp$loadings), as.vector(sp$loadings))
  }
  # random coefficients beyond levels: the process alone here, their effects drawn after it
  coefs <- !is.null(st$random_terms)
  if (coefs) sp$levels <- NULL
  if (!is.null(sp$levels)) settings <- c(settings, nrow(sp$levels), as.vector(sp$levels))
  # ousim's arguments and the inputs that drive the state (NULL: none), whose mean the paths
  # and observations carry
  res <- .Call(velmora__ousiminputs, unname(par), sp$start, sp$theta, sp$offset, sp$drift,
            sp$lhs, sp$diffusion, sp$var_add, sp$var_mult, sp$var_pow, sp$beta, grids,
            as.integer(prep$series), as.integer(prep$variable), as.integer(prep$group),
            as.numeric(prep$start), as.numeric(prep$end), exo, as.numeric(prep$variance),
            as.numeric(prep$var_center), settings, vm_screen_width(),
            vm_input_list(sp, prep$inputs, st$inputs))
  warned <- attr(res, "warnings")
  if (is.null(res[["obs"]])) {
    vm_stop("the simulation failed numerically at these parameter values",
            if (!is.null(warned)) paste0(" (", warned, ")"))
  }
  if (!is.null(warned)) {
    warning("the simulation met a nearly singular system: ", warned, call. = FALSE)
  }
  if (coefs) res[["obs"]] <- vm_add_coef_draws(prep, par, res[["obs"]])
  out <- vm_sim_frame(prep, res, grids)
  if (isTRUE(st$has_inputs)) out <- vm_input_event_rows(prep, out)
  out
}

# Each series is drawn on its own times (its requested instants and interval ends), so the cost
# of a series does not depend on the others. A series without requests is drawn at one time only.
vm_series_grids <- function(prep, n_series) {
  s <- factor(c(prep$series, prep$series), levels = seq_len(n_series) - 1L)
  grids <- lapply(split(c(prep$start, prep$end), s), function(t) sort(unique(t)))
  first <- min(prep$start)
  grids[lengths(grids) == 0] <- list(first)
  unname(grids)
}

vm_sim_frame <- function(prep, res, grids) {
  model <- prep$model
  st <- model$structure
  obs <- prep$obs
  info <- prep$time_info
  out <- data.frame(series = obs$series, component = obs$component, stringsAsFactors = FALSE)
  if (all(obs$start == obs$end)) {
    out$time <- vm_from_model_time(obs$end, info)
  } else {
    out$start <- vm_from_model_time(obs$start, info)
    out$end <- vm_from_model_time(obs$end, info)
  }
  out$value <- as.numeric(res[["obs"]])
  if (st$has_groups) out$group <- obs$group
  if (any(obs$variance != 0)) out$variance <- obs$variance
  if (is.null(prep$covariate_data)) {
    for (z in model$covariates) out[[z]] <- obs[[z]]
  } else {
    # the columns the formulas read (the time column among them is there already)
    raw <- prep$covariate_data
    for (z in setdiff(names(raw), names(out))) out[[z]] <- raw[[z]]
  }
  paths <- res[["instantaneous.sample"]]
  requested <- seq_along(st$series) %in% (prep$series + 1L)
  d <- st$d
  n_t <- lengths(grids)
  keep <- rep(requested, n_t * d)
  states <- data.frame(
    series = rep(st$series, n_t * d)[keep],
    component = unlist(lapply(n_t, function(n) rep(model$components, times = n)))[keep],
    time = unlist(lapply(grids, rep, each = d))[keep],
    state = unlist(paths)[keep],
    stringsAsFactors = FALSE
  )
  states$time <- vm_from_model_time(states$time, info)
  attr(out, "states") <- states
  out
}
