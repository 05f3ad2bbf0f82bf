#' Simulate new data sets from a fit
#'
#' Draws data sets with the design of the fitted data (the same series,
#' components, times, groups, variance covariates and covariates) from the
#' fitted model, by default at the estimate.
#'
#' A fit with a diffuse start is simulated from a point start: each diffuse
#' component at its first observed value in the fitted data (the earliest
#' observation of it), the other components at their mean `theta`.
#'
#' @param object an [ou_fit()].
#' @param nsim number of data sets.
#' @param seed an optional seed for [set.seed()].
#' @param par parameter values (the estimate by default).
#' @param ... unused.
#' @return With `nsim = 1` a data frame in the layout of [ou_fit()] (see
#'   [ou_simulate()]), which can be refitted directly; otherwise a list of `nsim`
#'   such data frames. Attribute `"seed"` holds the generator state before the
#'   draws, as for [stats::simulate()].
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake)
#' sim <- simulate(fit, seed = 1)
#' coef(ou_fit(ou_model(1), sim))
#' @importFrom stats simulate
#' @export
simulate.ou_fit <- function(object, nsim = 1, seed = NULL, par = object$par, ...) {
  if (!vm_is_count(nsim, 1)) vm_stop("nsim must be a positive whole number")
  if (!is.null(seed)) set.seed(seed)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  rng <- get(".Random.seed", envir = globalenv())
  prep <- vm_prep_from_fit(object)
  at <- if (!is.null(object$model$structure$start_kind)) vm_first_values(object)
  sims <- lapply(seq_len(nsim), function(i) vm_simulate(prep, par, start_at = at))
  out <- if (nsim == 1) sims[[1]] else sims
  attr(out, "seed") <- rng
  out
}

# The prepared design of the fitted data, without going back through the user's columns.
vm_prep_from_fit <- function(fit) {
  model <- fit$model
  st <- model$structure
  obs <- fit$obs
  list(
    model = model,
    obs = obs,
    series = match(obs$series, st$series) - 1L,
    variable = match(obs$component, vm_observed_names(model)) - 1L,
    group = if (st$has_groups) match(obs$group, st$group_names) - 1L else rep(0L, nrow(obs)),
    start = obs$start,
    end = obs$end,
    value = obs$value,
    variance = obs$variance,
    exo = if (st$has_exo) vm_exo_design(model, as.matrix(obs[model$covariates]),
                                         match(obs$component, vm_observed_names(model)) - 1L),
    var_center = fit$var_center,
    time_info = fit$time_info,
    inputs = vm_fit_input_events(fit),
    random_design = vm_prepared_of(fit)$random_design,
    covariate_data = attr(obs, "covariate_data")
  )
}

# The input events of the fitted data (series 0-based, time, events x inputs).
vm_fit_input_events <- function(fit) {
  vm_prepared_of(fit)$inputs
}
