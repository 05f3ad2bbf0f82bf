#' Smoothed state histories of a fit
#'
#' The smoothed mean and standard deviation of every state component of every
#' series at chosen times, given all observations of the series, on the scale of
#' the state (offsets and covariate effects not included). With `draws > 0` the
#' bands also carry the uncertainty of the estimate: the histories are
#' recomputed at `draws` parameter vectors drawn from the normal approximation
#' (mean the estimate, covariance [vcov()]) and combined as
#' \eqn{\mathrm{sd}_{total}^2 = \overline{\mathrm{sd}_d^2} +
#' \overline{(m_d - \hat m)^2}}, the state uncertainty averaged over the
#' draws plus the spread of the draws' smoothed means around the estimate's.
#' Where the state is well determined the first term can fall short of
#' `sd^2` by Monte Carlo error. Draws that the parameter space rejects (no mean
#' reversion) are left out, with a message.
#'
#' @param object an [ou_fit()].
#' @param times times of the kind of the data (numeric, `Date` or `POSIXct`); by
#'   default the fit's `output_times`, or else every observation time.
#' @param series,components subsets of series and components to return (all by
#'   default).
#' @param draws number of parameter draws for parameter uncertainty (0 for
#'   none).
#' @param level coverage of the bands `lower` and `upper`.
#' @param ... unused.
#' @return A data frame with one row per series, component and time: `series`,
#'   `component`, `time`, `mean`, `sd` (state uncertainty), `sd_total` (with
#'   parameter uncertainty, only when `draws > 0`), `lower` and `upper` (normal
#'   bands from `sd_total` when present, else from `sd`).
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake[-(40:60), ])
#' p <- predict(fit, times = seq(1875, 1972, by = 0.5))
#' head(p)
#' @importFrom stats predict
#' @export
predict.ou_fit <- function(object, times = NULL, series = NULL, components = NULL, draws = 0,
                           level = 0.95, ...) {
  if (!is.numeric(draws) || length(draws) != 1 || is.na(draws) || draws < 0 ||
      draws != round(draws)) {
    vm_stop("draws must be a non-negative whole number (0 for no parameter uncertainty)")
  }
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1) {
    vm_stop("level must be a number between 0 and 1")
  }
  out_t <- if (is.null(times)) {
    if (length(object$output_times)) object$output_times
    else sort(unique(c(object$obs$start, object$obs$end)))
  } else {
    vm_output_times(times, object$time_info, "times")
  }
  if (length(out_t) == 0) vm_stop("times must hold at least one time")
  st <- object$model$structure
  if (!is.null(series)) {
    bad <- setdiff(as.character(series), st$series)
    if (length(bad)) {
      vm_stop("unknown series ", vm_list(vm_quote(bad)), "; the fit's series are ",
              vm_list(vm_quote(st$series)))
    }
  }
  if (!is.null(components)) {
    bad <- setdiff(as.character(components), object$model$components)
    if (length(bad)) {
      vm_stop("unknown component ", vm_list(vm_quote(bad)), "; the model's components are ",
              vm_list(vm_quote(object$model$components)))
    }
  }
  out <- vm_history(object, out_t, draws = as.integer(draws), level = level)
  keep <- rep(TRUE, nrow(out))
  if (!is.null(series)) keep <- keep & out$series %in% as.character(series)
  if (!is.null(components)) keep <- keep & out$component %in% as.character(components)
  out <- out[keep, , drop = FALSE]
  rownames(out) <- NULL
  out
}
