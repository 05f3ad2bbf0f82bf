#' Predictions from a fit: smoothed states and observations
#'
#' With `type = "state"` and no `newdata`, the smoothed mean and standard
#' deviation of every state component of every series at chosen times, given all
#' observations of the series, on the scale of the state (offsets and covariate
#' effects not included). With `draws > 0` the bands also carry the uncertainty
#' of the estimate: the histories are recomputed at `draws` parameter vectors
#' drawn from the normal approximation (mean the estimate, covariance [vcov()])
#' and combined as \eqn{\mathrm{sd}_{total}^2 = \overline{\mathrm{sd}_d^2} +
#' \overline{(m_d - \hat m)^2}}{sd_total^2 = mean(sd_d^2) + mean((m_d - m)^2)}, the state uncertainty averaged over the draws
#' plus the spread of the draws' smoothed means around the estimate's. Where the
#' state is well determined the first term can fall short of `sd^2` by Monte
#' Carlo error. Draws that the parameter space rejects (no mean reversion) are
#' left out, with a message.
#'
#' With `newdata` (or `horizon`), one prediction per requested observation:
#' `type = "observation"` gives the mean of the observation (state or interval
#' average of the state, plus its group offset and covariate effects) and, with
#' `interval = "prediction"`, a band that includes its measurement noise (from
#' its group or component and variance covariate); `interval = "confidence"`
#' leaves the noise out. `type = "state"` gives the state (or its average over
#' the interval) alone. Every prediction is conditioned on all fitted data of its
#' series: smoothing inside the data, forecasting beyond it. Parameter
#' uncertainty is not included. Without `newdata`, `type = "observation"`
#' predicts the fitted observations themselves. With `loadings`, a row names an
#' observed variable, which is a combination of state components: `type =
#' "state"` then gives every state component at the row's instant (one row per
#' requested row and component, the observed variable in column `variable`);
#' interval averages are refused there (`type = "observation"` predicts them).
#'
#' A series of `newdata` that the fit has not seen is a new series of the
#' fitted population: the same parameters, a path of its own from the
#' model's start and (with random levels or coefficients) coefficients of
#' its own drawn from \eqn{\Psi}{Psi}. Without values, its predictions are the
#' population's: the mean is theta plus its offset, covariate effects and the
#' effects of the inputs newdata gives it, the variance that of the stationary
#' state (or of its average over the interval) plus \eqn{z' \Psi z}{z' Psi z}
#' for the row's random design \eqn{z}{z} (averaged over an interval; 1 for
#' levels) and, for `interval = "prediction"`, the noise. In a fit by groups
#' (`by =`) newdata gives a new series its level in the by column, and the
#' series takes that level's parameters. Rows of the
#' new series with a value in the value column are its own observations:
#' every row of that series is then predicted conditioned on them, as the
#' rows of fitted series are conditioned on the fitted data. A diffuse start
#' (unknown, with a flat prior) has no population prediction: a new series
#' needs as many values as the model has diffuse components. A model with
#' per-series offsets has no offset for a new series and refuses it. The
#' result then carries a column `conditioned_on`: `"fit"` (a fitted series),
#' `"own data"` or `"population"`.
#'
#' The state is the process \eqn{x(t)}{x(t)} in every form of the call. With random
#' levels (see [ou_model()]) the series' smoothed level \eqn{b_s}{b_s} is not added
#' to it but comes in columns of its own, `level` and `level_sd`, from `times`
#' and from `newdata` alike (an observation at an instant sees `mean + level`
#' plus its offset and covariate effects; `type = "observation"` predicts it,
#' with the uncertainty of both); `type = "state"` with `newdata` then takes
#' instants only.
#'
#' @param object an [ou_fit()].
#' @param newdata a data frame in the layout of the fitted data (columns
#'   `series`, `component`, `time` or `start` and `end`, `group`, `variance` and
#'   the columns the covariates read, named as in the fit's `columns`); a
#'   `value` column is ignored, except in the rows of new series, where it
#'   gives the series' own observations. A column the fit does not use, or a
#'   component, group or factor level the fit has not seen, is an error; a
#'   series the fit has not seen is a new series (see Details).
#' @param type `"state"` or `"observation"`.
#' @param interval `"prediction"` (with measurement noise), `"confidence"`
#'   (without) or `"none"`; used with `newdata`, `horizon` or
#'   `type = "observation"`.
#' @param level coverage of the bands `lower` and `upper`.
#' @param times times of the kind of the data (numeric, `Date` or `POSIXct`) for
#'   the state histories of every series; by default the fit's `output_times`,
#'   or else each series at its own observation times (the starts and ends of
#'   its observations). Give `times` to have every series on one common grid
#'   (for example `times = sort(unique(c(fit$obs$start, fit$obs$end)))` for all
#'   observation times of the panel).
#' @param series,components subsets of series and components of the state
#'   histories (all by default).
#' @param draws number of parameter draws for parameter uncertainty of the state
#'   histories (0 for none). The parameter vectors are drawn once from the
#'   fit's normal approximation (of all series' data) and each requested series
#'   is smoothed on its own data at each of them.
#' @param horizon a number of steps beyond the last observation of each series,
#'   for every component, a step being the median spacing of that series'
#'   observation times, or `by` (models without groups or covariates).
#' @param columns a column mapping for `newdata` as in [ou_fit()]; by default the
#'   mapping the fit was made with (stored in the fit).
#' @param by the step of `horizon`, on the time scale of the fit: in the units
#'   of numeric times, in `time_unit` for dates (a `difftime` is converted); by
#'   default each series' own median spacing.
#' @param ... unused.
#' @return Without `newdata` and `horizon`, for `type = "state"`: a data frame
#'   with one row per series, component and time: `series`, `component`, `time`,
#'   `mean`, `sd` (state uncertainty), `sd_total` (with parameter uncertainty,
#'   only when `draws > 0`), `lower` and `upper` (normal bands from `sd_total`
#'   when present, else from `sd`), and with random levels `level` and
#'   `level_sd`. Row names are row numbers. Otherwise a data frame with one row per
#'   requested observation: `series`, `component`, `time` (`NA` for interval
#'   averages), `start` and `end` (only when there are interval averages),
#'   `mean`, `sd` (of the band: with noise for `"prediction"`), `lower` and
#'   `upper` (not for `interval = "none"`), and with new series
#'   `conditioned_on`.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake[-(40:60), ])
#' p <- predict(fit, times = seq(1875, 1972, by = 0.5))
#' head(p)
#' # the next ten years, on the scale of the data
#' predict(fit, data.frame(time = 1973:1982), type = "observation")
#' @importFrom stats predict
#' @export
predict.ou_fit <- function(object, newdata = NULL, type = c("state", "observation"),
                           interval = c("prediction", "confidence", "none"), level = 0.95,
                           times = NULL, series = NULL, components = NULL, draws = 0,
                           horizon = NULL, columns = NULL, by = NULL, ...) {
  type <- match.arg(type)
  interval <- match.arg(interval)
  if (!is.numeric(draws) || length(draws) != 1 || is.na(draws) || draws < 0 ||
      draws != round(draws)) {
    vm_stop("draws must be a non-negative whole number (0 for no parameter uncertainty)")
  }
  if (!is.null(by) && is.null(horizon)) vm_stop("by is the step of horizon; give horizon too")
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1) {
    vm_stop("level must be a number between 0 and 1")
  }
  if (!is.null(newdata) || !is.null(horizon) || type == "observation") {
    if (draws > 0) vm_stop("draws apply to the state histories only (no newdata or horizon)")
    if (!is.null(newdata) && !is.null(horizon)) vm_stop("give newdata or horizon, not both")
    if (is.data.frame(newdata)) {
      fresh <- vm_new_series_rows(object, newdata, columns %||% object$columns)
      if (length(fresh)) {
        return(vm_predict_new_series(object, newdata, fresh, columns %||% object$columns, type,
                                     interval, level))
      }
    }
    obs <- if (!is.null(newdata)) {
      vm_newdata(object, newdata, columns %||% object$columns)
    } else if (!is.null(horizon)) {
      vm_horizon(object, horizon, by)
    } else {
      object$obs
    }
    return(vm_predict_rows(object, obs, type, interval, level))
  }
  vm_predict_states(object, times, series, components, draws, level)
}

vm_predict_rows <- function(object, obs, type, interval, level) {
  if (type == "state" && !is.null(object$model$loadings)) {
    return(vm_predict_loaded_states(object, obs, interval, level))
  }
  if (type == "state" && isTRUE(object$model$structure$has_levels)) {
    return(vm_predict_level_states(object, obs, interval, level))
  }
  vm_predict_obs(object, obs, type, interval, level)
}

# newdata with series the fit has not seen: the rows of fitted series as always, those of each
# new series from a model of it alone, in the order of newdata, and a column saying what each
# prediction is conditioned on.
vm_predict_new_series <- function(object, newdata, fresh, columns, type, interval, level) {
  known <- setdiff(seq_len(nrow(newdata)), fresh)
  per <- if (type == "state" && !is.null(object$model$loadings)) {
    length(object$model$components)
  } else {
    1L
  }
  parts <- keys <- basis <- list()
  if (length(known)) {
    obs <- vm_newdata(object, newdata[known, , drop = FALSE], columns)
    parts$known <- vm_predict_rows(object, obs, type, interval, level)
    keys$known <- rep(known[obs$row], each = per)
    basis$known <- rep("fit", length(keys$known))
  }
  targets <- if (is.null(object$by)) list(list(fit = object, rows = fresh, drop = NULL)) else
    vm_by_new_series(object, newdata, fresh, columns)
  for (j in seq_along(targets)) {
    tg <- targets[[j]]
    nd <- newdata[tg$rows, setdiff(names(newdata), tg$drop), drop = FALSE]
    nf <- vm_new_series_fit(tg$fit, nd, columns)
    parts[[paste0("new", j)]] <- vm_predict_rows(nf$fit, nf$obs, type, interval, level)
    keys[[paste0("new", j)]] <- rep(tg$rows[nf$obs$row], each = per)
    own <- as.vector(nf$n_own[nf$obs$series]) > 0
    basis[[paste0("new", j)]] <- rep(ifelse(own, "own data", "population"), each = per)
  }
  out <- vm_bind_predictions(parts, keys)
  out$conditioned_on <- unlist(basis, use.names = FALSE)[order(unlist(keys, use.names = FALSE))]
  out
}

vm_predict_states <- function(object, times, series, components, draws, level) {
  out_t <- if (is.null(times)) {
    object$output_times
  } else {
    vm_output_times(times, object$time_info, "times")
  }
  if (!is.null(times) && length(out_t) == 0) vm_stop("times must hold at least one time")
  st <- object$model$structure
  if (!is.null(series)) {
    bad <- setdiff(as.character(series), st$series)
    if (length(bad)) {
      vm_stop("unknown series ", vm_list(vm_quote(bad)), "; the fit's series are ",
              vm_list(vm_quote(st$series)))
    }
  }
  if (!is.null(components)) {
    known <- object$model$components
    bad <- setdiff(as.character(components), known)
    if (length(bad)) {
      vm_stop("unknown component ", vm_list(vm_quote(bad)), "; the model's components are ",
              vm_list(vm_quote(known)))
    }
  }
  out_t <- vm_series_times(object, out_t, series)
  vm_check_size(as.numeric(draws) * sum(lengths(out_t)) * st$d * 2, "draws",
                "the smoothed means and deviations of every draw at every time and series")
  if (length(out_t) == 1) out_t <- out_t[[1]]  # one series: a model with these output times
  out <- vm_history(object, out_t, draws = as.integer(draws), level = level)
  keep <- rep(TRUE, nrow(out))
  if (!is.null(components)) keep <- keep & out$component %in% as.character(components)
  if (!is.null(series)) keep <- keep & out$series %in% as.character(series)
  out <- out[keep, , drop = FALSE]
  rownames(out) <- NULL
  out
}

vm_predict_obs <- function(object, obs, type, interval, level) {
  pr <- vm_obs_predictive(object, obs)
  mean <- pr$signal
  var <- pr$signal_var
  if (type == "state") {
    mean <- mean - pr$shift
  } else if (interval == "prediction") {
    var <- var + pr$noise_var
  }
  inst <- obs$start == obs$end
  to_time <- function(t) vm_from_model_time(t, object$time_info)
  out <- data.frame(series = obs$series, component = obs$component,
                    time = to_time(ifelse(inst, obs$end, NA_real_)), stringsAsFactors = FALSE)
  if (any(!inst)) {
    out$start <- to_time(ifelse(inst, NA_real_, obs$start))
    out$end <- to_time(ifelse(inst, NA_real_, obs$end))
  }
  out$mean <- mean
  out$sd <- sqrt(var)
  if (interval != "none") {
    q <- stats::qnorm((1 + level) / 2)
    out$lower <- mean - q * out$sd
    out$upper <- mean + q * out$sd
  }
  rownames(out) <- NULL
  out
}

# New observations in the layout of the fitted data, on the fit's time scale and levels.
vm_newdata <- function(object, newdata, columns) {
  if (!is.data.frame(newdata)) vm_stop("newdata must be a data frame")
  cols <- vm_columns(columns)
  used <- c(unlist(cols[names(cols) != "value"]), vm_covariate_vars(object$model),
            vm_random_columns(object$model), object$by$column, names(object$model$inputs))
  extra <- setdiff(names(newdata), c(used[!is.na(used)], cols$value))
  if (length(extra)) {
    vm_stop("newdata has column ", vm_list(vm_quote(extra)), " that the fit does not use; ",
            "the fit uses ", vm_list(vm_quote(used[!is.na(used)]), 12))
  }
  if (!is.null(object$by)) vm_by_check_newdata(object, newdata, cols)
  nd <- newdata
  nd[[cols$value]] <- NULL
  # The values are not read: a mapped value column must not be looked for.
  if (!is.null(columns)) columns <- columns[names(columns) != "value"]
  prep <- withCallingHandlers(
    tryCatch(vm_prepare(object$model, nd, columns, time_info = object$time_info,
                        require_value = FALSE, quiet = TRUE),
             error = function(e) vm_stop("in newdata: ", conditionMessage(e))))
  if (prep$dropped > 0) {
    vm_stop("newdata has ", prep$dropped, " row(s) with missing values; complete or drop them")
  }
  # the inputs newdata gives act at their rows' times, after those of the fitted data
  out <- vm_with_random_design(prep$obs, prep$random_design)
  if (length(prep$inputs$time)) attr(out, "input_events") <- prep$inputs
  out
}

vm_horizon <- function(object, horizon, by = NULL) {
  if (!vm_is_count(horizon, 1)) vm_stop("horizon must be a positive whole number of steps")
  st <- object$model$structure
  observed <- vm_observed_names(object$model)
  # loaded variables that are their own groups take their group from their name
  own_groups <- isTRUE(st$has_loadings) && identical(st$group_names, observed)
  if ((st$has_groups && !own_groups) || st$has_exo) {
    vm_stop("horizon needs a model without groups and covariates; give newdata with the ",
            "group and covariate values of the future observations")
  }
  if (!is.null(by)) by <- vm_horizon_step(by, object$time_info)
  vm_check_size(as.numeric(horizon) * length(st$series) * length(observed), "horizon",
                "forecast rows")
  obs <- object$obs
  ends <- split(obs$end, factor(obs$series, levels = st$series))
  parts <- lapply(st$series, function(s) {
    t <- sort(unique(ends[[s]]))
    step <- by %||% if (length(t) > 1) stats::median(diff(t)) else 1
    tt <- max(t) + step * seq_len(horizon)
    comp <- rep(observed, each = horizon)
    data.frame(series = s, component = comp, start = tt, end = tt, value = NA_real_,
               group = if (own_groups) comp else NA_character_, variance = 0,
               stringsAsFactors = FALSE)
  })
  do.call(rbind, parts)
}

# A step of horizon on the model's time scale.
vm_horizon_step <- function(by, info) {
  if (inherits(by, "difftime")) {
    if (info$kind == "numeric") vm_stop("by is a difftime but the fit's times are numeric")
    by <- as.numeric(by, units = "secs") / vm_unit_seconds[[info$unit]]
  }
  if (!is.numeric(by) || length(by) != 1 || !is.finite(by) || by <= 0) {
    vm_stop("by must be one positive number, the step between forecast times")
  }
  by
}

# The times of the state histories, one vector per series: `out_t` for each when given (the fit's
# output times, or the caller's), else each series' own observation times; none for series
# that were not asked for.
vm_series_times <- function(object, out_t, series = NULL) {
  st <- object$model$structure
  wanted <- if (is.null(series)) st$series else as.character(series)
  obs <- object$obs
  own <- split(c(obs$start, obs$end), factor(c(obs$series, obs$series), levels = st$series))
  lapply(seq_along(st$series), function(s) {
    if (!st$series[s] %in% wanted) return(numeric(0))
    if (length(out_t)) out_t else sort(unique(own[[s]]))
  })
}

# Refuses, before anything is allocated, a request whose result would not fit in memory: `n` is
# the number of doubles it needs.
vm_check_size <- function(n, what, of) {
  limit <- 2^30  # 8 GiB
  if (is.finite(n) && n > limit) {
    vm_stop(what, " asks for ", format(n, big.mark = ",", scientific = FALSE), " numbers (",
            of, ", ", format(structure(8 * n, class = "object_size"), units = "auto"),
            "), more than ", format(limit, big.mark = ",", scientific = FALSE), "; ask for less")
  }
  invisible(n)
}
