#' Simulate data from an Ornstein-Uhlenbeck state-space model
#'
#' Draws one path per series and the requested observations from it: states at
#' instants, averages over intervals, with group offsets, covariate effects and
#' observation noise as the model describes them. The paths are drawn exactly on
#' the grid of every requested instant and interval start and end.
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
#'   them. Attribute `"states"` holds the simulated paths at the grid times (a data
#'   frame with `series`, `component`, `time`, `state`).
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
  if (length(model$covariates)) {
    vm_stop("the model has covariates (", vm_list(model$covariates), "); give times as a data ",
            "frame of observations with those columns")
  }
  if (length(times) == 0) vm_stop("times must hold at least one time")
  series <- if (!is.null(series)) vm_level_names(series, "series") else model$series %||% "1"
  if (!is.null(model$series) && !all(series %in% model$series)) {
    vm_stop("series ", vm_list(vm_quote(setdiff(series, model$series))),
            " not among the model's series")
  }
  grid <- expand.grid(time = seq_along(times), component = vm_observed_names(model),
                      series = series,
                      stringsAsFactors = FALSE)
  out <- data.frame(series = grid$series, component = grid$component, stringsAsFactors = FALSE)
  out$time <- times[grid$time]
  if (length(model$groups)) out$group <- model$groups[1]
  out
}

vm_simulate <- function(prep, par) {
  model <- prep$model
  st <- model$structure
  par <- vm_match_par(par, st$par_names, "par")
  nat <- vm_natural(st, par)
  if (!nat$valid) {
    vm_stop("par gives a drift with eigenvalues ",
            vm_list(format(signif(eigen(nat$drift, only.values = TRUE)$values, 4))),
            "; simulation needs mean reversion (non-negative real parts)")
  }
  grid <- sort(unique(c(prep$start, prep$end)))
  sp <- vm_specs(st)
  exo <- if (st$has_exo) unname(prep$exo) else NULL
  settings <- as.numeric(vm_settings(st, length(st$series)))
  # the sampler takes the loadings specification after the settings
  if (!is.null(sp$loadings)) settings <- c(settings, nrow(sp$loadings), as.vector(sp$loadings))
  res <- vm_call("ousim", unname(par), sp$start, sp$theta, sp$offset, sp$drift, sp$lhs,
            sp$diffusion, sp$var_add, sp$var_mult, sp$var_pow, sp$beta, grid,
            as.integer(prep$series), as.integer(prep$variable), as.integer(prep$group),
            as.numeric(prep$start), as.numeric(prep$end), exo, as.numeric(prep$variance),
            as.numeric(prep$var_center), settings, vm_screen_width())
  if (is.null(res[["obs"]])) {
    vm_stop("the simulation failed numerically at these parameter values")
  }
  # The sampler leaves observations without a positive variance covariate noise-free, while the
  # likelihood gives them the additive extra variance: draw that noise here.
  quiet <- prep$variance <= 0
  if (any(quiet)) {
    index <- if (st$error_by == "group") prep$group else prep$variable
    v_add <- nat$var_add[index[quiet] + 1L]
    res[["obs"]][quiet] <- res[["obs"]][quiet] + stats::rnorm(sum(quiet)) * sqrt(pmax(v_add, 0))
  }
  vm_sim_frame(prep, res, grid)
}

vm_sim_frame <- function(prep, res, grid) {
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
  for (z in model$covariates) out[[z]] <- obs[[z]]
  paths <- res[["instantaneous.sample"]]
  d <- st$d
  n_t <- length(grid)
  states <- do.call(rbind, lapply(seq_along(st$series), function(s) {
    data.frame(series = st$series[s], component = rep(model$components, times = n_t),
               time = rep(grid, each = d),
               state = as.vector(array(paths, c(d, n_t, length(st$series)))[, , s]),
               stringsAsFactors = FALSE)
  }))
  states$time <- vm_from_model_time(states$time, info)
  attr(out, "states") <- states
  out
}
